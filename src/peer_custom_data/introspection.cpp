// cr_frame, cr_origin and the never-awaited warning; see introspection.hpp.
#include "introspection.hpp"

#include "messages.hpp"
#include "methods.hpp"

#include <frameobject.h>

namespace velnor {

namespace {

const MethodObjects& objects_of(const Coroutine* c) noexcept { return *c->func->desc->objects; }

// The slots that hold a local of the method's code, each at its position in
// co_varnames: the arguments, and a notification's text where its code names
// it (`marker`, `text`).  The sender's data length has no name of its own.
int named_slots(const Coroutine* c) noexcept
{
    const MethodDesc& desc = *c->func->desc;
    return desc.notify != nullptr && desc.nlocals > 0 ? desc.nparams + 1 : desc.nparams;
}

constexpr int kMostNamed = kMaxParams + 1;

// The coroutine's named locals as they are now, each owned: writing them
// into a frame can run Python code that moves the coroutine on and clears
// its slots.
struct Snapshot {
    Ref values[kMostNamed];
    int count = 0;
};

Snapshot snapshot(Coroutine* c) noexcept
{
    Snapshot out;
    PyObject* const* slot = slots(c);
    out.count = named_slots(c) < kMostNamed ? named_slots(c) : kMostNamed;
    for (int i = 0; i < out.count; ++i) {
        out.values[i] = Ref::borrow(slot[i]);
    }
    return out;
}

// Writes `shown` into the fast locals of `frame` (owned by the caller),
// where f_locals (and so inspect.getcoroutinelocals) reads them: through the
// frame's locals mapping, then PyFrame_LocalsToFast.  0, or -1.  CAUTION:
// every step can drop a value a caller stored in f_locals and so run its
// finaliser; nothing here reads the coroutine.
int write_locals(PyObject* frame, PyObject* code, const Snapshot& shown) noexcept
{
    auto* f = reinterpret_cast<PyFrameObject*>(frame);
    const Ref locals = Ref::steal(PyFrame_GetLocals(f));
    const Ref names = Ref::steal(PyCode_GetVarnames(reinterpret_cast<PyCodeObject*>(code)));
    if (!locals || !names) {
        return -1;
    }
    for (int i = 0; i < shown.count && i < PyTuple_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        if (shown.values[i]) {
            if (PyObject_SetItem(locals.get(), name, shown.values[i].get()) < 0) {
                return -1;
            }
        }
        else if (PyObject_DelItem(locals.get(), name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                return -1;
            }
            PyErr_Clear();
        }
    }
    PyFrame_LocalsToFast(f, 1);
    return 0;
}

// Makes what cr_frame shows: a coroutine of the interpreter from the
// method's code, called with the coroutine's arguments, and closed at once
// (it never runs, and it is not "never awaited"); its frame, taken before
// the close, keeps the arguments.  0, or -1 with an exception.  Runs no
// Python code: a coroutine's frame starts only on its first resumption.
int make_frame(Coroutine* c) noexcept
{
    const Ref function = Ref::steal(PyFunction_New(objects_of(c).code, coro_globals(c)));
    if (!function) {
        return -1;
    }
    Ref owner =
        Ref::steal(PyObject_Vectorcall(function.get(), slots(c), static_cast<size_t>(c->func->desc->nparams), nullptr));
    if (!owner) {
        return -1;
    }
    const Ref frame = Ref::steal(PyObject_GetAttrString(owner.get(), "cr_frame"));
    if (!frame || !PyFrame_Check(frame.get()) || !Ref::steal(PyObject_CallMethod(owner.get(), "close", nullptr))) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "no frame for cr_frame");
        }
        return -1;
    }
    c->frame_owner = owner.release();
    c->frame = frame.get();  // its owner keeps it
    return 0;
}

}  // namespace

// A frame for introspection (inspect.getcoroutinestate and
// getcoroutinelocals, asyncio's reprs): made on the first read, its locals
// brought up to date on every read.  It is the frame of a coroutine of the
// interpreter that the coroutine keeps, so clearing it clears nothing, and,
// as with the interpreter's own frames, holding it keeps neither that
// coroutine nor the locals it shows alive: when the coroutine finishes, the
// frame keeps what it last showed.
//
// Writing the locals can run Python code that finishes the coroutine or
// reads cr_frame again.  The getter holds its own reference to the frame it
// writes, and reads the coroutine again only after the writing.
PyObject* coro_get_frame(PyObject* self, void*)
{
    auto* c = reinterpret_cast<Coroutine*>(self);
    if (c->state == CoroState::Finished) {
        Py_RETURN_NONE;
    }
    if (c->frame == nullptr && make_frame(c) < 0) {
        return nullptr;
    }
    Ref frame = Ref::borrow(c->frame);
    const Ref owner = Ref::borrow(c->frame_owner);
    const Snapshot shown = snapshot(c);
    if (write_locals(frame.get(), objects_of(c).code, shown) < 0) {  // CAUTION: arbitrary Python code
        return nullptr;
    }
    return frame.release();
}

PyObject* coro_get_origin(PyObject* self, void*)
{
    PyObject* origin = reinterpret_cast<Coroutine*>(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

// What sys.set_coroutine_origin_tracking_depth() set, read from the thread
// state; see README.md.
int origin_tracking_depth() noexcept { return PyThreadState_Get()->coroutine_origin_tracking_depth; }

[[gnu::cold]] PyObject* make_origin(int depth) noexcept
{
    Ref entries = Ref::steal(PyList_New(0));
    if (!entries) {
        return nullptr;
    }
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; i < depth && frame; ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        const Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        const auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        const Ref entry = Ref::steal(Py_BuildValue("(OiO)", co->co_filename, PyFrame_GetLineNumber(f), co->co_name));
        if (!entry || PyList_Append(entries.get(), entry.get()) < 0) {
            return nullptr;
        }
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return PyList_AsTuple(entries.get());
}

namespace {

// "<warning>\nCoroutine created at (most recent call last)\n<frames>": the
// lines traceback.format_list makes of (filename, line, function, source
// line) for each frame of `origin`, the outermost first, with the trailing
// newline stripped.  CAUTION: linecache and traceback run Python code.
Ref with_origin(PyObject* text, PyObject* origin) noexcept
{
    const Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
    const Ref linecache = Ref::steal(PyImport_ImportModule("linecache"));
    Ref frames = Ref::steal(PyList_New(0));
    if (!traceback || !linecache || !frames) {
        return {};
    }
    for (Py_ssize_t i = PyTuple_GET_SIZE(origin); i-- > 0;) {
        PyObject* where = PyTuple_GET_ITEM(origin, i);
        const Ref line = Ref::steal(PyObject_CallMethod(linecache.get(), "getline", "OO", PyTuple_GET_ITEM(where, 0),
                                                        PyTuple_GET_ITEM(where, 1)));
        const Ref entry =
            line ? Ref::steal(Py_BuildValue("(OOOO)", PyTuple_GET_ITEM(where, 0), PyTuple_GET_ITEM(where, 1),
                                            PyTuple_GET_ITEM(where, 2), line.get()))
                 : Ref();
        if (!entry || PyList_Append(frames.get(), entry.get()) < 0) {
            return {};
        }
    }
    const Ref lines = Ref::steal(PyObject_CallMethod(traceback.get(), "format_list", "O", frames.get()));
    const Ref empty = Ref::steal(PyUnicode_FromString(""));
    const Ref joined = lines && empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    const Ref full =
        joined ? Ref::steal(PyUnicode_FromFormat("%U\n%s\n%U", text, msg::kCreatedAt, joined.get())) : Ref();
    return full ? Ref::steal(PyObject_CallMethod(full.get(), "rstrip", "s", "\n")) : Ref();
}

}  // namespace

int warn_never_awaited(Coroutine* c) noexcept
{
    auto* self = reinterpret_cast<PyObject*>(c);
    Ref text = Ref::steal(PyUnicode_FromFormat(msg::kNeverAwaited, objects_of(c).qualname));
    if (!text) {
        return -1;
    }
    if (c->origin != nullptr) {
        Ref full = with_origin(text.get(), c->origin);
        if (!full) {
            // The interpreter reports what went wrong and gives the bare
            // warning, unless what went wrong is a RuntimeWarning itself.
            const bool warned = PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            PyErr_WriteUnraisable(self);
            if (warned) {
                return 0;
            }
        }
        else {
            text = std::move(full);
        }
    }
    const Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    if (!warnings) {
        return -1;
    }
    // CAUTION: warning filters and handlers run arbitrary Python code.  The
    // coroutine is the warning's source, as with the interpreter's own.
    const Ref done =
        Ref::steal(PyObject_CallMethod(warnings.get(), "warn", "OOiO", text.get(), PyExc_RuntimeWarning, 1, self));
    return done ? 0 : -1;
}

}  // namespace velnor
