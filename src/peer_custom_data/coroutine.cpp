// Coroutine objects and their await iterators.
//
// The state machine, in one place:
//
//   Created   --send(None)/throw-->  Running   (the body runs from its start)
//   Running   --body awaits X and X yields-->  Suspended (X is `awaiting`)
//   Suspended --send/throw/close-->  Running   (delegated to X first, by the
//                                               rules of PEP 380)
//   Running   --body returns or raises-->       Finished
//   Created   --close-->                        Finished
//
// run() drives a body until it suspends or ends.  am_send (coro_send) is the
// entry for send(); throw and close reuse run() after doing their part of the
// delegation.  Every public entry point (send, throw, close, __next__ and
// send of the await iterator, am_send of both types) goes through these.
#include "coroutine.hpp"

#include "calls.hpp"
#include "introspection.hpp"
#include "messages.hpp"

#include <cassert>
#include <cstring>
#include <utility>

namespace velnor {

namespace {

struct Wrapper {
    PyObject_HEAD
    Coroutine* coro;  // strong
};

// Objects of this file kept for reuse instead of freed: every notification
// makes two coroutines, and every `await` of one from Python code an await
// iterator.  Reuse skips the allocator and the collector's allocation count.
// Only untracked objects that never had a finaliser run are kept, so a reused
// one is indistinguishable from a new one (PyObject_Init resets the header).
// Coroutines come in as many sizes as bodies have slot counts; each size has
// its own list.
template <typename T>
class FreeList {
public:
    T* take(PyTypeObject* type, Py_ssize_t size) noexcept
    {
        if (count_ == 0) {
            return size < 0 ? PyObject_GC_New(T, type) : PyObject_GC_NewVar(T, type, size);
        }
        T* item = items_[--count_];
        auto* obj = reinterpret_cast<PyObject*>(item);
        if (size < 0) {
            PyObject_Init(obj, type);
        }
        else {
            PyObject_InitVar(reinterpret_cast<PyVarObject*>(obj), type, size);
        }
        return item;
    }
    // Keeps `item` (untracked, cleared) or frees it.
    void give(T* item) noexcept
    {
        auto* obj = reinterpret_cast<PyObject*>(item);
        if (kReuse && count_ < kCapacity && !PyObject_GC_IsFinalized(obj)) {
            items_[count_++] = item;
        }
        else {
            PyObject_GC_Del(obj);
        }
    }

private:
#ifdef VELNOR_NO_FREELIST
    static constexpr bool kReuse = false;
#else
    static constexpr bool kReuse = true;
#endif
    static constexpr int kCapacity = 16;
    T* items_[kCapacity] = {};
    int count_ = 0;
};

constexpr int kMostSlots = kSenderSlots > kNotifySlots ? kSenderSlots : kNotifySlots;
FreeList<Coroutine> g_free_coroutines[kMostSlots + 1];  // by slot count
FreeList<Wrapper> g_free_wrappers;

Coroutine* as_coro(PyObject* o) noexcept { return reinterpret_cast<Coroutine*>(o); }
bool is_coro(PyObject* o) noexcept { return Py_IS_TYPE(o, rt.coroutine_type); }
bool is_wrapper(PyObject* o) noexcept { return Py_IS_TYPE(o, rt.wrapper_type); }
const MethodObjects& objects_of(const Coroutine* c) noexcept { return *c->func->desc->objects; }

// The cr_await getter of the interpreter's own coroutines, called directly:
// awaiting one (the usual websocket.send) checks that nobody awaits it yet.
getter g_native_cr_await = nullptr;

// A generator made by @types.coroutine: awaitable as it is.
bool is_iterable_coroutine(PyObject* o) noexcept
{
    if (!PyGen_CheckExact(o)) {
        return false;
    }
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool result = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return result;
}

// The awaited object as cr_await and the `await` expression see it: set
// while the coroutine is suspended on it or passes a throw() or close() on,
// not while the body runs or a send() is passed on.
PyObject* visible_await(const Coroutine* c) noexcept
{
    return c->state == CoroState::Suspended || c->state == CoroState::Delegating ? c->awaiting : nullptr;
}

// ---- Ending ----------------------------------------------------------------

void clear_locals(Coroutine* c) noexcept
{
    PyObject** slot = slots(c);
    for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i) {
        Py_CLEAR(slot[i]);
    }
}

void finish(Coroutine* c) noexcept
{
    c->state = CoroState::Finished;
    clear_locals(c);
    c->frame = nullptr;
    Py_CLEAR(c->frame_owner);
}

// The body left with the exception that is set: give it the body's traceback
// entry, and turn a StopIteration into RuntimeError so that it cannot pose as
// the coroutine's return.
void body_raised(Coroutine* c) noexcept
{
    add_traceback(objects_of(c).tb_body, coro_globals(c));
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return;
    }
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, msg::kRaisedStopIteration);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetContext(error, Py_NewRef(cause));
    PyException_SetCause(error, cause);  // steals `cause`
    PyErr_SetRaisedException(error);
}

// Sets StopIteration(value) as a return from send() or __next__.
void set_stop_iteration(PyObject* value) noexcept
{
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // PyErr_SetObject would unpack a tuple or reuse an exception instance.
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// Turns a pending StopIteration into its value (PYGEN_RETURN); anything else
// stays raised (PYGEN_ERROR).
PySendResult take_stop_iteration(PyObject** result) noexcept
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(exc)->value;
    *result = Py_NewRef(value ? value : Py_None);
    Py_DECREF(exc);
    return PYGEN_RETURN;
}

PySendResult fail(PyObject* type, const char* message, PyObject** result) noexcept
{
    PyErr_SetString(type, message);
    *result = nullptr;
    return PYGEN_ERROR;
}

// ---- Awaiting --------------------------------------------------------------

// What `await obj` iterates, as the interpreter's GET_AWAITABLE finds it.
Ref awaitable_iter(Ref obj) noexcept
{
    PyObject* o = obj.get();
    if (is_coro(o)) {
        if (visible_await(as_coro(o)) != nullptr) {
            PyErr_SetString(PyExc_RuntimeError, msg::kBeingAwaited);
            return {};
        }
        return obj;
    }
    if (PyCoro_CheckExact(o)) {
        Ref inner = Ref::steal(g_native_cr_await ? g_native_cr_await(o, nullptr) : PyObject_GetAttr(o, rt.cr_await));
        if (!inner) {
            return {};
        }
        if (inner.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, msg::kBeingAwaited);
            return {};
        }
        return obj;
    }
    if (is_iterable_coroutine(o)) {
        return obj;
    }
    unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (getter == nullptr) {
        PyErr_Format(PyExc_TypeError, msg::kNotAwaitable, Py_TYPE(o)->tp_name);
        return {};
    }
    Ref iter = Ref::steal(getter(o));  // CAUTION: may run arbitrary Python code
    if (!iter) {
        return {};
    }
    PyObject* it = iter.get();
    if (PyCoro_CheckExact(it) || is_coro(it) || is_iterable_coroutine(it)) {
        PyErr_SetString(PyExc_TypeError, msg::kAwaitReturnedCoroutine);
        return {};
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, msg::kAwaitReturnedNonIterator, Py_TYPE(it)->tp_name);
        return {};
    }
    return iter;
}

// PyIter_Send under the interpreter's recursion check.  The awaited object
// can be a coroutine of this module that starts at once and awaits another,
// all nested in C (a send() that returns a new notification does this), and
// nothing else would stop such a chain before the C stack runs out.  The
// interpreter's own coroutines and generators are left out: entering their
// frame makes the same check, and they are the usual case (websocket.send).
PySendResult coro_send(Coroutine* c, PyObject* arg, PyObject** result) noexcept;

PySendResult send_to_awaited(PyObject* iter, PyObject* arg, PyObject** value) noexcept
{
    if (PyCoro_CheckExact(iter) || PyGen_CheckExact(iter)) {
        return PyIter_Send(iter, arg, value);
    }
    // The mixin's own sender, awaited by a notification, is left out too: it
    // makes the check itself before it awaits anything that is not the
    // interpreter's, so a chain through it is still stopped, one level later.
    if (is_coro(iter) && as_coro(iter)->func->desc->body == send_binary_text_body) {
        return coro_send(as_coro(iter), arg, value);
    }
    if (Py_EnterRecursiveCall(msg::kWhileAwaiting) != 0) {
        *value = nullptr;
        return PYGEN_ERROR;
    }
    const PySendResult status = PyIter_Send(iter, arg, value);
    Py_LeaveRecursiveCall();
    return status;
}

// Drops `obj` while an exception may be set: Python code run by its
// finaliser sees no pending error, and the error is still set afterwards.
void drop_keeping_error(Ref& obj) noexcept
{
    if (!obj) {
        return;
    }
    if (!PyErr_Occurred()) {
        obj.reset();  // CAUTION: may run arbitrary Python code
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    obj.reset();  // CAUTION: may run arbitrary Python code
    PyErr_SetRaisedException(pending);
}

void check_invariant([[maybe_unused]] const Coroutine* c) noexcept
{
    assert(c->func != nullptr);
    assert(c->state != CoroState::Suspended || c->awaiting != nullptr);
    assert(c->state != CoroState::Delegating || c->awaiting != nullptr);
    assert(c->state != CoroState::Created || c->awaiting == nullptr);
    assert(c->state != CoroState::Finished || c->awaiting == nullptr);
}

// Runs the body from its resume point until it suspends, returns or raises.
// `sent` (borrowed) is the value to resume with; nullptr means the exception
// that is set is raised where the body resumes.  The object awaited until
// now, if any, is let go here, with the coroutine already running.
PySendResult run(Coroutine* c, PyObject* sent, PyObject** result) noexcept
{
    const BodyFn body = c->func->desc->body;
    c->state = CoroState::Running;
    Ref done = Ref::steal(std::exchange(c->awaiting, nullptr));
    drop_keeping_error(done);
    Ref held;  // owns `sent` when it came from an await inside this loop
    for (;;) {
        Step step = body(c, sent);
        held.reset();
        switch (step.kind) {
            case StepKind::Return:
                finish(c);
                *result = step.obj.release();
                return PYGEN_RETURN;
            case StepKind::Raise:
                body_raised(c);
                finish(c);
                *result = nullptr;
                return PYGEN_ERROR;
            case StepKind::Await:
                break;
        }
        Ref iter = awaitable_iter(std::move(step.obj));
        if (!iter) {
            sent = nullptr;
            continue;
        }
        PyObject* value = nullptr;
        // The first send to the awaited object happens now, as with `await`.
        const PySendResult status = send_to_awaited(iter.get(), Py_None, &value);
        if (status == PYGEN_NEXT) {
            c->awaiting = iter.release();
            c->state = CoroState::Suspended;
            *result = value;
            return PYGEN_NEXT;
        }
        held.reset(value);  // nullptr on error
        sent = value;
        drop_keeping_error(iter);
    }
}

// ---- The entry points ------------------------------------------------------

PySendResult coro_send(Coroutine* c, PyObject* arg, PyObject** result) noexcept
{
    check_invariant(c);
    switch (c->state) {
        case CoroState::Created:
            if (arg != Py_None) {
                return fail(PyExc_TypeError, msg::kSendNonNoneToNew, result);
            }
            return run(c, Py_None, result);
        case CoroState::Running:
        case CoroState::Delegating:
            return fail(PyExc_ValueError, msg::kAlreadyExecuting, result);
        case CoroState::Finished:
            return fail(PyExc_RuntimeError, msg::kReuseAwaited, result);
        case CoroState::Suspended:
            break;
    }
    // Passed on to the awaited object, which the coroutine keeps holding.
    c->state = CoroState::Running;
    PyObject* value = nullptr;
    const PySendResult status = send_to_awaited(c->awaiting, arg, &value);
    if (status == PYGEN_NEXT) {
        c->state = CoroState::Suspended;
        *result = value;
        return PYGEN_NEXT;
    }
    Ref received = Ref::steal(value);  // nullptr on error
    return run(c, received.get(), result);
}

int coro_close(Coroutine* c) noexcept;

// ---- Raising where the body stands -----------------------------------------

// The exception that is set, raised where the coroutine stands now, as the
// interpreter raises what a throw() or close() brings back into its own
// frame.  At an await a StopIteration is the awaited object's result (the
// body goes on with its value), as its clean-up of a throw into an await
// takes it.  A coroutine that never started fails before its first step:
// the exception leaves as it is, outside the body's StopIteration rule.  One
// that runs refuses, and one that finished refuses too unless `closing`
// (close() is always quiet there).
PySendResult raise_in_body(Coroutine* c, bool closing, PyObject** result) noexcept
{
    switch (c->state) {
        case CoroState::Running:
        case CoroState::Delegating:
            return fail(PyExc_ValueError, msg::kAlreadyExecuting, result);
        case CoroState::Finished:
            if (closing) {
                *result = nullptr;
                return PYGEN_ERROR;
            }
            return fail(PyExc_RuntimeError, msg::kReuseAwaited, result);
        case CoroState::Created:
            add_traceback(objects_of(c).tb_body, coro_globals(c));
            finish(c);
            *result = nullptr;
            return PYGEN_ERROR;
        case CoroState::Suspended:
            break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* value = nullptr;
        take_stop_iteration(&value);
        const Ref received = Ref::steal(value);
        return run(c, received.get(), result);
    }
    return run(c, nullptr, result);
}

// ---- Passing throw() and close() on ----------------------------------------

// The coroutine runs while `call` passes something on to the object it
// awaits (re-entry is refused), and is suspended again afterwards unless the
// collector finished it meanwhile.
template <typename Call>
auto while_delegating(Coroutine* c, Call call) noexcept
{
    c->state = CoroState::Delegating;
    auto outcome = call();
    if (c->state == CoroState::Delegating) {
        c->state = CoroState::Suspended;
    }
    return outcome;
}

// Closes an awaited object on the way out: 0, or -1 with its error set.
int close_delegate(PyObject* delegate) noexcept
{
    if (is_coro(delegate)) {
        return coro_close(as_coro(delegate));
    }
    if (is_wrapper(delegate)) {
        return coro_close(reinterpret_cast<Wrapper*>(delegate)->coro);
    }
    Ref close = Ref::steal(PyObject_GetAttr(delegate, rt.close));  // CAUTION: may run arbitrary Python code
    if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        }
        else {
            PyErr_WriteUnraisable(delegate);
        }
        return 0;
    }
    return Ref::steal(PyObject_CallNoArgs(close.get())) ? 0 : -1;  // CAUTION: runs arbitrary Python code
}

// What throw(typ, val, tb) raises, made as `raise` would make it.
struct Thrown {
    Ref exc;               // the exception to raise where the coroutine stands
    bool refused = false;  // the arguments cannot be raised: TypeError is set, exc is null
};

// type(val) when val is an instance of it, else type(*val), type(val) or
// type().  The instance, or null with the constructor's error set.
Ref instantiate(PyObject* type, PyObject* val) noexcept
{
    if (val != nullptr && PyExceptionInstance_Check(val)) {
        const int sub = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), type);  // CAUTION
        if (sub != 0) {
            return sub > 0 ? Ref::borrow(val) : Ref();
        }
    }
    Ref exc;
    if (val == nullptr || val == Py_None) {
        exc = Ref::steal(PyObject_CallNoArgs(type));  // CAUTION: constructors run arbitrary Python code
    }
    else if (PyTuple_Check(val)) {
        exc = Ref::steal(PyObject_Call(type, val, nullptr));
    }
    else {
        exc = Ref::steal(PyObject_CallOneArg(type, val));
    }
    if (exc && !PyExceptionInstance_Check(exc.get())) {
        PyErr_Format(PyExc_TypeError, msg::kThrowCtorNotException, type, Py_TYPE(exc.get())->tp_name);
        return {};
    }
    return exc;
}

// Checks the arguments and makes the exception.  Only the checks refuse; a
// constructor that fails makes its own error the exception to raise, as the
// interpreter's coroutines do.  Nothing of the coroutine is touched here.
Thrown make_thrown(PyObject* typ, PyObject* val, PyObject* tb) noexcept
{
    Thrown out;
    if (tb == Py_None) {
        tb = nullptr;
    }
    else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, msg::kThrowBadTraceback);
        out.refused = true;
        return out;
    }
    if (PyExceptionClass_Check(typ)) {
        out.exc = instantiate(typ, val);
        if (!out.exc) {
            out.exc = Ref::steal(PyErr_GetRaisedException());
            const Ref own = Ref::steal(PyException_GetTraceback(out.exc.get()));
            if (tb != nullptr && !own) {
                PyException_SetTraceback(out.exc.get(), tb);
            }
            return out;
        }
    }
    else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, msg::kThrowInstanceWithValue);
            out.refused = true;
            return out;
        }
        out.exc = Ref::borrow(typ);
    }
    else {
        PyErr_Format(PyExc_TypeError, msg::kThrowNotException, Py_TYPE(typ)->tp_name);
        out.refused = true;
        return out;
    }
    if (tb != nullptr && PyException_SetTraceback(out.exc.get(), tb) < 0) {
        out.exc = Ref::steal(PyErr_GetRaisedException());
    }
    return out;
}

PySendResult coro_throw(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb, PyObject** result) noexcept;

// A coroutine or generator of the interpreter, whose throw() warns about a
// deprecated signature itself.
bool interpreters_own(PyObject* o) noexcept { return PyGen_CheckExact(o) || PyCoro_CheckExact(o); }

// Where a throw() offered to `delegate` first meets the interpreter: the
// delegate itself when it is one of its coroutines or generators, the one at
// the end of a chain of this module's suspended coroutines (and their await
// iterators) that pass a throw() on, or null when the chain ends elsewhere.
// Borrowed.
PyObject* interpreters_end_of(PyObject* delegate) noexcept
{
    for (;;) {
        if (interpreters_own(delegate)) {
            return delegate;
        }
        Coroutine* inner = is_coro(delegate)      ? as_coro(delegate)
                           : is_wrapper(delegate) ? reinterpret_cast<Wrapper*>(delegate)->coro
                                                  : nullptr;
        if (inner == nullptr || inner->state != CoroState::Suspended) {
            return nullptr;
        }
        delegate = inner->awaiting;
    }
}

// True when a deprecated throw() reaches the interpreter's coroutine or
// generator at the end of what the coroutine awaits, and so warns there, not
// here: the interpreter passes such a call down its own chain without a
// second warning, and the throw() of the first of its objects gives the one
// warning, with the same text at the same place (the Python frame that
// called this throw()).  GeneratorExit closes the delegates instead.
bool warns_in_delegate(const Coroutine* c, PyObject* typ) noexcept
{
    return c->state == CoroState::Suspended && !PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit) &&
           interpreters_end_of(c->awaiting) != nullptr;
}

// After a deprecated throw() passed on to `end` (the interpreter's object
// that warns for it, owned by the caller) failed: true when the failure is
// the warning made an error by a filter, which comes before anything reaches
// `end`: it is still suspended then, and the error goes to whoever called
// throw(), as the warning's error would.
bool warning_refused(PyObject* end) noexcept
{
    if (end == nullptr || !PyErr_ExceptionMatches(PyExc_DeprecationWarning)) {
        return false;
    }
    PyObject* pending = PyErr_GetRaisedException();
    const Ref suspended =
        Ref::steal(PyObject_GetAttrString(end, PyCoro_CheckExact(end) ? "cr_suspended" : "gi_suspended"));
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return suspended.get() == Py_True;
}

enum class Offer { Yielded, Raised, NoThrowMethod, Failed };

// Offers the exception to the awaited object (PEP 380, as the interpreter
// does it).  Yielded: *result holds what the delegate yielded.  Raised: what
// came back (its error, or StopIteration with its return value) is set, to
// be raised where the body awaits.  NoThrowMethod: the delegate has no
// throw(); the exception is raised where the body awaits.  Failed: looking
// up its throw() failed, and that error goes to the caller.
//
// The coroutine stays suspended while throw() is looked up (a __getattr__
// that drives the coroutine is served) and runs only around the call.
Offer offer_throw(Coroutine* c, PyObject* delegate, PyObject* typ, PyObject* val, PyObject* tb,
                  PyObject** result) noexcept
{
    // The interpreter's object that warns for a deprecated throw(), if any.
    const Ref warner = Ref::borrow(val != nullptr ? interpreters_end_of(delegate) : nullptr);
    if (is_coro(delegate) || is_wrapper(delegate)) {
        Coroutine* inner = is_coro(delegate) ? as_coro(delegate) : reinterpret_cast<Wrapper*>(delegate)->coro;
        const PySendResult status = while_delegating(c, [&] { return coro_throw(inner, typ, val, tb, result); });
        if (status == PYGEN_NEXT) {
            return Offer::Yielded;
        }
        if (status == PYGEN_ERROR && warning_refused(warner.get())) {
            return Offer::Failed;
        }
        if (status == PYGEN_RETURN) {
            set_stop_iteration(*result);
            Py_DECREF(*result);
            *result = nullptr;
        }
        return Offer::Raised;
    }
    Ref method = Ref::steal(PyObject_GetAttr(delegate, rt.throw_));  // CAUTION: may run arbitrary Python code
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return Offer::Failed;
        }
        PyErr_Clear();
        return Offer::NoThrowMethod;
    }
    // Passed on with as many arguments as we were given, so that the end of
    // the chain sees them as they came and the last generator of it checks
    // them, as with the interpreter's own coroutines.
    PyObject* args[] = {typ, val, tb};
    const size_t nargs = tb ? 3 : val ? 2 : 1;
    auto call = [&] {
        return Ref::steal(PyObject_Vectorcall(method.get(), args, nargs, nullptr));  // CAUTION: arbitrary code
    };
    // The lookup may have moved the coroutine on; it runs around the call
    // only if it still waits.
    Ref value = c->state == CoroState::Suspended ? while_delegating(c, call) : call();
    if (value) {
        *result = value.release();
        return Offer::Yielded;
    }
    if (warning_refused(warner.get())) {
        return Offer::Failed;
    }
    return Offer::Raised;
}

PySendResult coro_throw(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb, PyObject** result) noexcept
{
    check_invariant(c);
    if (c->state == CoroState::Suspended) {
        // Held while it is offered the exception (Python code run then can
        // move the coroutine on), and no longer: the body lets it go.
        Ref delegate = Ref::borrow(c->awaiting);
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // GeneratorExit closes the delegate; an error from that is what
            // the body gets instead.  Then it is raised here, as below.
            const int closed = while_delegating(c, [&] { return close_delegate(delegate.get()); });
            drop_keeping_error(delegate);
            if (closed < 0) {
                return raise_in_body(c, false, result);
            }
        }
        else {
            const Offer offer = offer_throw(c, delegate.get(), typ, val, tb, result);
            drop_keeping_error(delegate);
            switch (offer) {
                case Offer::Yielded:
                    return PYGEN_NEXT;
                case Offer::Raised:
                    return raise_in_body(c, false, result);
                case Offer::Failed:
                    *result = nullptr;
                    return PYGEN_ERROR;
                case Offer::NoThrowMethod:
                    break;  // raised where the body awaits, as below
            }
        }
    }
    // The arguments are checked before the state: a refused throw() leaves
    // the coroutine as it was, awaited object and all.
    Thrown thrown = make_thrown(typ, val, tb);
    if (thrown.refused) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PyErr_SetRaisedException(thrown.exc.release());
    return raise_in_body(c, false, result);
}

int coro_close(Coroutine* c) noexcept
{
    check_invariant(c);
    switch (c->state) {
        case CoroState::Created:
            finish(c);
            return 0;
        case CoroState::Finished:
            return 0;
        case CoroState::Running:
        case CoroState::Delegating:
            PyErr_SetString(PyExc_ValueError, msg::kAlreadyExecuting);
            return -1;
        case CoroState::Suspended:
            break;
    }
    // The delegate is closed first, while the coroutine runs and holds it;
    // run() lets it go as the body resumes with GeneratorExit (or with the
    // delegate's own error).
    Ref delegate = Ref::borrow(c->awaiting);
    const int closed = while_delegating(c, [&] { return close_delegate(delegate.get()); });
    drop_keeping_error(delegate);
    if (closed == 0) {
        PyErr_SetNone(PyExc_GeneratorExit);
    }
    PyObject* value = nullptr;
    const PySendResult status = raise_in_body(c, true, &value);
    if (status == PYGEN_ERROR) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    const bool returned_none = status == PYGEN_RETURN && value == Py_None;
    Py_DECREF(value);
    if (returned_none) {
        return 0;
    }
    PyErr_SetString(PyExc_RuntimeError, msg::kIgnoredGeneratorExit);
    return -1;
}

// ---- Python-facing methods, shared by the coroutine and its await iterator --

PyObject* send_result(PySendResult status, PyObject* value) noexcept
{
    if (status == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
        return nullptr;
    }
    return value;  // the yielded value, or nullptr on error
}

PyObject* do_send(Coroutine* c, PyObject* arg) noexcept
{
    PyObject* value = nullptr;
    const PySendResult status = coro_send(c, arg, &value);
    return send_result(status, value);
}

// The deprecated signature warns first, before anything else happens, as
// with the interpreter's coroutines; or in the interpreter's coroutine or
// generator it is passed on to (warns_in_delegate).
PyObject* do_throw(Coroutine* c, PyObject* args) noexcept
{
    PyObject* typ = nullptr;
    PyObject* val = nullptr;
    PyObject* tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) {
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) > 1 && !warns_in_delegate(c, typ) &&
        PyErr_WarnEx(PyExc_DeprecationWarning, msg::kThrowSignatureDeprecated, 1) < 0) {
        return nullptr;
    }
    PyObject* value = nullptr;
    const PySendResult status = coro_throw(c, typ, val, tb, &value);
    return send_result(status, value);
}

PyObject* do_close(Coroutine* c) noexcept
{
    if (coro_close(c) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* cannot_pickle(PyObject* self) noexcept
{
    PyErr_Format(PyExc_TypeError, msg::kCannotPickle, Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---- The coroutine type ----------------------------------------------------

// __await__(): an await iterator in every state, as the interpreter's own
// coroutines hand out; what it can do is decided when it is driven.
PyObject* new_await_iterator(PyObject* self) noexcept
{
    Wrapper* w = g_free_wrappers.take(rt.wrapper_type, -1);
    if (w == nullptr) {
        return nullptr;
    }
    w->coro = reinterpret_cast<Coroutine*>(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// The am_await slot is what an `await` expression in Python code calls, so
// it makes the check the interpreter's `await` makes for its own coroutines.
PyObject* coro_am_await(PyObject* self)
{
    if (visible_await(as_coro(self)) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, msg::kBeingAwaited);
        return nullptr;
    }
    return new_await_iterator(self);
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result)
{
    return coro_send(as_coro(self), arg, result);
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) { return do_send(as_coro(self), arg); }
PyObject* coro_throw_method(PyObject* self, PyObject* args) { return do_throw(as_coro(self), args); }
PyObject* coro_close_method(PyObject* self, PyObject*) { return do_close(as_coro(self)); }
PyObject* coro_await_method(PyObject* self, PyObject*) { return new_await_iterator(self); }
PyObject* coro_reduce(PyObject* self, PyObject*) { return cannot_pickle(self); }

PyObject* coro_repr(PyObject* self)
{
    return PyUnicode_FromFormat(msg::kCoroutineRepr, objects_of(as_coro(self)).qualname, self);
}

PyObject* coro_get_name(PyObject* self, void*) { return Py_NewRef(objects_of(as_coro(self)).name); }
PyObject* coro_get_qualname(PyObject* self, void*) { return Py_NewRef(objects_of(as_coro(self)).qualname); }
PyObject* coro_get_code(PyObject* self, void*) { return Py_NewRef(objects_of(as_coro(self)).code); }
PyObject* coro_get_running(PyObject* self, void*)
{
    const CoroState state = as_coro(self)->state;
    return PyBool_FromLong(state == CoroState::Running || state == CoroState::Delegating);
}
PyObject* coro_get_suspended(PyObject* self, void*)
{
    return PyBool_FromLong(as_coro(self)->state == CoroState::Suspended);
}
PyObject* coro_get_await(PyObject* self, void*)
{
    PyObject* awaiting = visible_await(as_coro(self));
    return Py_NewRef(awaiting ? awaiting : Py_None);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg)
{
    Coroutine* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->func);
    Py_VISIT(c->awaiting);
    Py_VISIT(c->frame_owner);
    PyObject** slot = slots(c);
    for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i) {
        Py_VISIT(slot[i]);
    }
    return 0;
}

// Breaks a cycle the collector found, after the finaliser has closed the
// coroutine.  What it drops are the fields no slot depends on; `func` stays
// until dealloc, and the coroutine is finished from here on.
int coro_clear(PyObject* self)
{
    Coroutine* c = as_coro(self);
    c->state = CoroState::Finished;
    Py_CLEAR(c->awaiting);
    c->frame = nullptr;
    Py_CLEAR(c->frame_owner);
    clear_locals(c);
    return 0;
}

// A coroutine that never ran warns; one left suspended is closed, and what
// goes wrong then has nobody to raise to.
void coro_finalize(PyObject* self)
{
    Coroutine* c = as_coro(self);
    if (c->state != CoroState::Created && c->state != CoroState::Suspended) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    if (c->state == CoroState::Created) {
        if (warn_never_awaited(c) < 0) {
            PyErr_WriteUnraisable(self);
        }
    }
    else if (coro_close(c) < 0) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(pending);
}

void coro_dealloc(PyObject* self)
{
    Coroutine* c = as_coro(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Weak references go first, so that their callbacks run before the
    // finaliser and see the coroutine as gone, as with the interpreter's own.
    PyObject_ClearWeakRefs(self);
    // Only a coroutine that never ran or was left suspended has finalising to do.
    if (c->state == CoroState::Created || c->state == CoroState::Suspended) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) {
            return;  // resurrected
        }
        PyObject_GC_UnTrack(self);
    }
    // A finished coroutine let go of its slots, frame and awaited object when
    // it finished; only the others have anything left to clear.
    if (c->state != CoroState::Finished) {
        coro_clear(self);
    }
    Py_CLEAR(c->func);
    Py_CLEAR(c->origin);
    g_free_coroutines[Py_SIZE(c)].give(c);
    Py_DECREF(type);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", coro_throw_method, METH_VARARGS, nullptr},
    {"close", coro_close_method, METH_NOARGS, nullptr},
    // COEXIST: the method stays beside the am_await slot's own __await__.
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, nullptr},
    {"__reduce__", coro_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", coro_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_code, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_am_await, reinterpret_cast<void*>(coro_am_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {0, nullptr},
};

constexpr auto kCoroutineTypeName = join(kModuleName, ".coroutine");

PyType_Spec coro_spec = {
    .name = kCoroutineTypeName.text,
    .basicsize = sizeof(Coroutine),
    .itemsize = sizeof(PyObject*),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = coro_slots,
};

// ---- The await iterator ----------------------------------------------------

Coroutine* wrapped(PyObject* self) noexcept { return reinterpret_cast<Wrapper*>(self)->coro; }

PyObject* wrapper_iternext(PyObject* self) { return do_send(wrapped(self), Py_None); }
PyObject* wrapper_send(PyObject* self, PyObject* arg) { return do_send(wrapped(self), arg); }
// The interpreter's coroutine that awaits the iterator passes a deprecated
// throw() on with the arguments it was given, after warning; the iterator
// cannot tell that call from a caller's own and warns too (under the default
// filters the two are one: same text, same place).  Telling them apart would
// mean keeping the awaiting frame, and a frame object made for every await.
PyObject* wrapper_throw(PyObject* self, PyObject* args) { return do_throw(wrapped(self), args); }
PyObject* wrapper_close(PyObject* self, PyObject*) { return do_close(wrapped(self)); }
PyObject* wrapper_reduce(PyObject* self, PyObject*) { return cannot_pickle(self); }

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result)
{
    return coro_send(wrapped(self), arg, result);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}

// No clear step: a cycle through an await iterator runs through its
// coroutine too, and the coroutine's clear step breaks it.
void wrapper_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coro);
    g_free_wrappers.give(reinterpret_cast<Wrapper*>(self));
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {"__reduce__", wrapper_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", wrapper_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_tp_methods, wrapper_methods},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {0, nullptr},
};

constexpr auto kWrapperTypeName = join(kModuleName, ".coroutine_wrapper");

PyType_Spec wrapper_spec = {
    .name = kWrapperTypeName.text,
    .basicsize = sizeof(Wrapper),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = wrapper_slots,
};

}  // namespace

int coroutine_types_init() noexcept
{
    for (PyGetSetDef* def = PyCoro_Type.tp_getset; def && def->name; ++def) {
        if (std::strcmp(def->name, "cr_await") == 0) {
            g_native_cr_await = def->get;
        }
    }
    if (rt.coroutine_type == nullptr) {
        rt.coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
    }
    if (rt.wrapper_type == nullptr && rt.coroutine_type != nullptr) {
        rt.wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
    }
    return rt.coroutine_type && rt.wrapper_type ? 0 : -1;
}

PyObject* coroutine_new(Function* func, PyObject* const* args) noexcept
{
    const MethodDesc& desc = *func->desc;
    Coroutine* c = g_free_coroutines[desc.nslots].take(rt.coroutine_type, desc.nslots);
    if (c == nullptr) {
        return nullptr;
    }
    c->func = reinterpret_cast<Function*>(Py_NewRef(func));
    c->awaiting = nullptr;
    c->frame_owner = nullptr;
    c->frame = nullptr;
    c->origin = nullptr;
    c->state = CoroState::Created;
    c->resume_point = 0;
    PyObject** slot = slots(c);
    for (int i = 0; i < desc.nslots; ++i) {
        slot[i] = i < desc.nparams ? Py_NewRef(args[i]) : nullptr;
    }
    if (origin_tracking_depth() > 0) [[unlikely]] {
        c->origin = make_origin(origin_tracking_depth());
        if (c->origin == nullptr) {
            finish(c);  // finished and untracked: letting go runs no finaliser
            Py_DECREF(reinterpret_cast<PyObject*>(c));
            return nullptr;
        }
    }
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace velnor
