// The method objects: attributes, descriptor binding, argument binding.
#include "function.hpp"

#include "calls.hpp"
#include "coroutine.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cstddef>

namespace velnor {

namespace {

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

// ---- Argument binding ----------------------------------------------------

// Raises the positional-count TypeError.  `expected` is the count the message
// names; `given` is what the caller passed (or, for a missing parameter, the
// position of the first one missing).
void raise_arg_count(const MethodDesc& desc, const char* which, Py_ssize_t expected, Py_ssize_t given) noexcept
{
    PyErr_Format(PyExc_TypeError, msg::kArgCount, desc.name, which, expected, expected == 1 ? "" : "s", given);
}

int find_param(const MethodObjects& objs, int nparams, PyObject* key) noexcept
{
    // Keyword names are nearly always the interned strings the compiler made.
    for (int i = 0; i < nparams; ++i) {
        if (objs.params[i] == key) {
            return i;
        }
    }
    for (int i = 0; i < nparams; ++i) {
        if (PyUnicode_Compare(objs.params[i], key) == 0) {
            return i;
        }
    }
    return -1;
}

// Fills `bound` (borrowed references) from a vectorcall.  0, or -1 with the
// TypeError that the method's binding rules give.
int bind_arguments(const Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** bound) noexcept
{
    const MethodDesc& desc = *f->desc;
    const MethodObjects& objs = *desc.objects;
    const int nrequired = desc.nrequired();
    const bool exact = desc.nparams == nrequired;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    // Too many positional arguments is reported before any keyword is read.
    if (nargs > desc.nparams) {
        raise_arg_count(desc, exact ? msg::kArgExactly : msg::kArgAtMost, desc.nparams, nargs);
        return -1;
    }
    if (nkw == 0 && nargs < nrequired) {
        raise_arg_count(desc, exact ? msg::kArgExactly : msg::kArgAtLeast, nrequired, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    // Keywords in the order given; the first that fails decides the message.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, msg::kKeywordsMustBeStrings, desc.name);
            return -1;
        }
        const int index = find_param(objs, desc.nparams, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, desc.name, key);
            return -1;
        }
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, msg::kMultipleValues, desc.name, key);
            return -1;
        }
        bound[index] = args[nargs + k];
    }
    for (int i = 0; i < nrequired; ++i) {
        if (bound[i] == nullptr) {
            raise_arg_count(desc, exact ? msg::kArgExactly : msg::kArgAtLeast, nrequired, i);
            return -1;
        }
    }
    // The literal default, whatever __defaults__ says now.
    for (int i = nrequired; i < desc.nparams; ++i) {
        if (bound[i] == nullptr) {
            bound[i] = PyTuple_GET_ITEM(objs.defaults, i - nrequired);
        }
    }
    return 0;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    Function* f = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* coro = nullptr;
    const MethodDesc& desc = *f->desc;
    if (kwnames == nullptr && nargs == desc.nparams) {
        coro = coroutine_new(f, args);  // every argument by position
    }
    else if (kwnames == nullptr && nargs == desc.nparams - 1 && desc.default_source != nullptr) {
        // The usual notification call: all but `source`, which takes its
        // literal default.
        PyObject* bound[kMaxParams] = {};
        std::copy_n(args, nargs, bound);
        bound[nargs] = PyTuple_GET_ITEM(desc.objects->defaults, 0);
        coro = coroutine_new(f, bound);
    }
    else {
        PyObject* bound[kMaxParams] = {};
        if (bind_arguments(f, args, nargs, kwnames, bound) == 0) {
            coro = coroutine_new(f, bound);
        }
    }
    if (coro == nullptr) {
        add_traceback(f->desc->objects->tb_call, f->globals);
    }
    return coro;
}

// ---- Type slots ------------------------------------------------------------

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat(msg::kFunctionRepr, (*as_function(self)->desc->objects).qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    return 0;
}

// Breaks a cycle through what a caller may have put in __defaults__ or the
// annotations dict.  The namespace stays until dealloc, as every call needs
// it (a cycle through it is broken by the dict's own clear step); the
// getters make do with None and a new dict.
int function_clear(PyObject* self)
{
    Function* f = as_function(self);
    Py_SETREF(f->defaults, Py_NewRef(Py_None));
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(as_function(self)->globals);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- Attributes --------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef((*as_function(self)->desc->objects).name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef((*as_function(self)->desc->objects).qualname); }
PyObject* get_module(PyObject*, void*) { return Py_NewRef(rt.module_name); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef((*as_function(self)->desc->objects).doc); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef((*as_function(self)->desc->objects).code); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
PyObject* get_annotations(PyObject* self, void*)
{
    Function* f = as_function(self);
    if (f->annotations == nullptr && (f->annotations = PyDict_New()) == nullptr) {
        return nullptr;
    }
    return Py_NewRef(f->annotations);
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }

// Assigning __defaults__ changes what the attribute reports and nothing else:
// binding keeps the method's literal default, so the assignment warns.
int set_defaults(PyObject* self, PyObject* value, void*)
{
    Function* f = as_function(self);
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, msg::kDefaultsNotTuple);
        return -1;
    }
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::kDefaultsReportOnly, f->desc->objects->qualname) < 0) {
        return -1;
    }
    Py_SETREF(f->defaults, Py_NewRef(value));
    return 0;
}

// asyncio.coroutines._is_coroutine, imported on the first read and kept.
PyObject* get_is_coroutine(PyObject*, void*)
{
    if (rt.is_coroutine_marker == nullptr) {
        Ref module = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
        Ref marker = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_is_coroutine")) : Ref();
        if (!marker) {
            PyErr_Clear();
            Py_RETURN_TRUE;
        }
        // The import can let another thread run this too; the first one to
        // get here keeps its marker.
        if (rt.is_coroutine_marker == nullptr) {
            rt.is_coroutine_marker = marker.release();
        }
    }
    return Py_NewRef(rt.is_coroutine_marker);
}

// Pickled by reference, as plain functions are: the string return value makes
// pickle look the qualified name up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef((*as_function(self)->desc->objects).qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

constexpr auto kFunctionTypeName = join(kModuleName, ".coroutine_function");

PyType_Spec function_spec = {
    .name = kFunctionTypeName.text,
    .basicsize = sizeof(Function),
    .itemsize = 0,
    // METHOD_DESCRIPTOR: `host.method(...)` calls us with self prepended and
    // never makes a bound method object.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

Ref make_annotations(const MethodDesc& desc) noexcept
{
    Ref dict = Ref::steal(PyDict_New());
    Ref return_key = Ref::steal(PyUnicode_InternFromString("return"));
    if (!dict || !return_key) {
        return {};
    }
    // Parameters after self, in order, then "return"; every value a str.
    for (int i = 1; i <= desc.nparams; ++i) {
        const bool ret = i == desc.nparams;
        PyObject* key = ret ? return_key.get() : desc.objects->params[i];
        Ref value = Ref::steal(PyUnicode_InternFromString(ret ? desc.returns : desc.params[i].annotation));
        if (!value || PyDict_SetItem(dict.get(), key, value.get()) < 0) {
            return {};
        }
    }
    return dict;
}

}  // namespace

int function_type_init() noexcept
{
    if (rt.function_type == nullptr) {
        rt.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    }
    return rt.function_type ? 0 : -1;
}

PyObject* function_new(const MethodDesc& desc, PyObject* globals) noexcept
{
    Ref annotations = make_annotations(desc);
    if (!annotations) {
        return nullptr;
    }
    Function* f = PyObject_GC_New(Function, rt.function_type);
    if (f == nullptr) {
        return nullptr;
    }
    f->vectorcall = function_vectorcall;
    f->desc = &desc;
    f->globals = Py_NewRef(globals);
    f->defaults = Py_NewRef(desc.objects->defaults ? desc.objects->defaults : Py_None);
    f->annotations = annotations.release();
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace velnor
