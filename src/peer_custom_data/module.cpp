// The module definition and its loading rules: one interpreter per process,
// one run of the module body per process, and the import-time steps that
// bind the globals and build PeerCustomDataMixin.
#include "calls.hpp"
#include "function.hpp"
#include "messages.hpp"
#include "methods.hpp"
#include "names.hpp"

#include <atomic>
#include <iterator>
#include <span>

namespace velnor {

namespace {

constexpr const char* kCommandsModule = "velnor.peer_commands";

// Process-wide, written only by the two slots.  Only interpreters that
// share the main interpreter's GIL get as far as create_module (the module
// does not declare per-interpreter GIL support, so CPython refuses the others
// first); the first interpreter's ID is atomic all the same, at no cost.
std::atomic<std::int64_t> g_interpreter_id{-1};  // -1: none recorded yet
PyObject* g_module = nullptr;                    // strong: the module whose body ran or runs

// ---- Create slot -------------------------------------------------------------

// module.<to> = spec.<from>; a missing spec attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyObject_SetAttrString(module, to, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef*)
{
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    std::int64_t first = -1;
    if (!g_interpreter_id.compare_exchange_strong(first, id) && first != id) {
        PyErr_SetString(PyExc_ImportError, msg::kInterpreterChange);
        return nullptr;
    }
    if (g_module != nullptr) {
        return Py_NewRef(g_module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
    if (!module || copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, module.get(), "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, module.get(), "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- Exec slot ---------------------------------------------------------------

// The running interpreter's major.minor, as sys.version_info reports it:
// 0, or -1 with an exception.  The tuple is held while its items are
// converted (__index__ can run Python code that rebinds sys.version_info),
// and the first failure ends the reading.
int runtime_version(int* major, int* minor) noexcept
{
    *major = static_cast<int>((Py_Version >> 24) & 0xff);
    *minor = static_cast<int>((Py_Version >> 16) & 0xff);
    Ref info = Ref::borrow(PySys_GetObject("version_info"));
    if (!info || !PyTuple_Check(info.get()) || PyTuple_GET_SIZE(info.get()) < 2) {
        return 0;
    }
    int* const fields[] = {major, minor};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        Ref item = Ref::borrow(PyTuple_GET_ITEM(info.get(), i));
        const long value = PyLong_AsLong(item.get());  // CAUTION: may call __index__
        if (value == -1 && PyErr_Occurred()) {
            return -1;
        }
        *fields[i] = static_cast<int>(value);
    }
    return 0;
}

int check_version() noexcept
{
    int major = 0;
    int minor = 0;
    if (runtime_version(&major, &minor) < 0) {
        return -1;
    }
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::kVersionMismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                            kModuleName, msg::kVersionDoesNotMatch, major, minor);
}

// sys.modules[name] as a new reference, or null with no error
// when it is not there (null with an error when the lookup failed).
Ref sys_module(PyObject* name) noexcept
{
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref found = Ref::steal(PyObject_GetItem(modules, name));
    if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    }
    return found;
}

// `from <module> import <name>`: the attribute, else the submodule found in
// sys.modules, else ImportError.
Ref from_import(PyObject* module, PyObject* name) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref package = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    Ref full = package ? Ref::steal(PyUnicode_FromFormat("%S.%U", package.get(), name)) : Ref();
    if (full) {
        value = sys_module(full.get());
        if (value || PyErr_Occurred()) {
            return value;
        }
    }
    else {
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ImportError, msg::kCannotImportName, name);
    return {};
}

int bind(PyObject* globals, PyObject* name, const Ref& value) noexcept
{
    return value ? PyDict_SetItem(globals, name, value.get()) : -1;
}

Ref import_absolute(PyObject* name, PyObject* globals) noexcept
{
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

// from .peer_commands import the codes of the notifications, in class-body order
int import_codes(PyObject* globals) noexcept
{
    PyObject* names[std::size(kMethodTable)] = {};
    Py_ssize_t count = 0;
    for (const MethodDesc* desc : kMethodTable) {
        if (desc->notify != nullptr) {
            names[count++] = desc->objects->subcmd_global;
        }
    }
    const std::span<PyObject*> codes(names, static_cast<size_t>(count));
    Ref cached_name = Ref::steal(PyUnicode_FromString(kCommandsModule));
    if (!cached_name) {
        return -1;
    }
    Ref module = sys_module(cached_name.get());
    if (!module && PyErr_Occurred()) {
        return -1;
    }
    bool complete = static_cast<bool>(module);
    for (PyObject* name : codes) {
        complete = complete && PyObject_HasAttr(module.get(), name);
    }
    if (!complete) {
        Ref relative = Ref::steal(PyUnicode_FromString("peer_commands"));
        Ref fromlist = Ref::steal(PyTuple_New(count));
        if (!relative || !fromlist) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(names[i]));
        }
        module = Ref::steal(PyImport_ImportModuleLevelObject(relative.get(), globals, nullptr, fromlist.get(), 1));
        if (!module) {
            return -1;
        }
    }
    for (PyObject* name : codes) {
        if (bind(globals, name, from_import(module.get(), name)) < 0) {
            return -1;
        }
    }
    return 0;
}

// The class body: the namespace dict, then type(name, (), namespace).
int build_class(PyObject* globals) noexcept
{
    Ref ns = Ref::steal(PyDict_New());
    Ref qualname = Ref::steal(PyUnicode_InternFromString(kClassName));
    Ref doc = Ref::steal(PyUnicode_FromString(msg::kClassDoc));
    if (!ns || !qualname || !doc || PyDict_SetItemString(ns.get(), "__module__", rt.module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return -1;
    }
    for (const MethodDesc* desc : kMethodTable) {
        Ref method = Ref::steal(function_new(*desc, globals));
        if (!method || PyDict_SetItem(ns.get(), desc->objects->name, method.get()) < 0) {
            return -1;
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return -1;
    }
    PyObject* args[] = {qualname.get(), bases.get(), ns.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
    return bind(globals, qualname.get(), cls);
}

// Exec steps 4 to 11, each only if the one before succeeded.
int run_module_body(PyObject* module) noexcept
{
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (runtime_init() < 0 || bind(globals, rt.json, import_absolute(rt.json, globals)) < 0 ||
        bind(globals, rt.time, import_absolute(rt.time, globals)) < 0) {
        return -1;
    }
    // from . import _log
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref fromlist = Ref::steal(PyTuple_Pack(1, rt.log_module));
    Ref package = empty && fromlist
                      ? Ref::steal(PyImport_ImportModuleLevelObject(empty.get(), globals, nullptr, fromlist.get(), 1))
                      : Ref();
    if (!package || bind(globals, rt.log_module, from_import(package.get(), rt.log_module)) < 0 ||
        import_codes(globals) < 0) {
        return -1;
    }
    // logger = _log.logger
    Ref log = lookup_global(globals, rt.log_module);
    if (!log || bind(globals, rt.logger, Ref::steal(PyObject_GetAttr(log.get(), rt.logger))) < 0) {
        return -1;
    }
    return build_class(globals);
}

int exec_module(PyObject* module)
{
    if (g_module != nullptr) {
        if (g_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, msg::kReinitialisation);
        return -1;
    }
    g_module = Py_NewRef(module);
    int result = check_version();
    if (result == 0) {
        result = run_module_body(module);
        if (result < 0 && rt.tb_init != nullptr) {
            add_traceback(rt.tb_init, PyModule_GetDict(module));
        }
    }
    if (result < 0) {
        Py_CLEAR(g_module);
    }
    return result;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef module_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = kModuleShortName,
    .m_doc = msg::kModuleDoc,
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace velnor

PyMODINIT_FUNC PyInit_peer_custom_data(void) { return PyModuleDef_Init(&velnor::module_def); }
