// The interned names, the shared constants and the object types, made once.
#include "names.hpp"

#include "coroutine.hpp"
#include "function.hpp"
#include "messages.hpp"
#include "methods.hpp"

#include <initializer_list>

namespace velnor {

Runtime rt;

namespace {

constexpr auto kInitEntry = join("init ", kModuleName);

int make_tuple_of_names(PyObject** slot, std::initializer_list<const char*> items) noexcept
{
    if (*slot != nullptr) {
        return 0;
    }
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (const char* item : items) {
        PyObject* s = PyUnicode_InternFromString(item);
        if (s == nullptr) {
            return -1;
        }
        PyTuple_SET_ITEM(tuple.get(), i++, s);
    }
    *slot = tuple.release();
    return 0;
}

}  // namespace

int intern(PyObject** slot, const char* text) noexcept
{
    if (*slot == nullptr) {
        *slot = PyUnicode_InternFromString(text);
    }
    return *slot ? 0 : -1;
}

int make_entry_code(PyObject** slot, const char* funcname) noexcept
{
    if (*slot == nullptr) {
        *slot = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, funcname, 1));
    }
    return *slot ? 0 : -1;
}

int runtime_init() noexcept
{
    struct NameEntry {
        PyObject** slot;
        const char* text;
    };
    const NameEntry names[] = {
        {&rt.is_connected, "is_connected"},
        {&rt.websocket, "websocket"},
        {&rt.send, "send"},
        {&rt.encode, "encode"},
        {&rt.debug, "debug"},
        {&rt.info, "info"},
        {&rt.warning, "warning"},
        {&rt.error, "error"},
        {&rt.logger, "logger"},
        {&rt.json, "json"},
        {&rt.time, "time"},
        {&rt.dumps, "dumps"},
        {&rt.log_module, "_log"},
        {&rt.send_peer_binary_text, "_send_peer_binary_text"},
        {&rt.cr_await, "cr_await"},
        {&rt.close, "close"},
        {&rt.throw_, "throw"},
        {&rt.module_name, kModuleName},
        {&rt.utf_8, "utf-8"},
        {&rt.fmt_skipped, msg::kLogSkipped},
        {&rt.fmt_truncating, msg::kLogTruncating},
        {&rt.fmt_sent, msg::kLogSent},
        {&rt.fmt_failed, msg::kLogFailed},
        {&rt.key_event, "event"},
        {&rt.key_frame_count, "frame_count"},
        {&rt.key_timestamp_ms, "timestamp_ms"},
    };
    for (const NameEntry& entry : names) {
        if (intern(entry.slot, entry.text) < 0) {
            return -1;
        }
    }
    if (make_tuple_of_names(&rt.separators, {",", ":"}) < 0 ||
        make_tuple_of_names(&rt.kw_separators, {"separators"}) < 0 ||
        make_tuple_of_names(&rt.kw_separators_sort_keys, {"separators", "sort_keys"}) < 0 ||
        make_entry_code(&rt.tb_init, kInitEntry.text) < 0) {
        return -1;
    }
    if (rt.int_1000 == nullptr && (rt.int_1000 = PyLong_FromLong(1000)) == nullptr) {
        return -1;
    }
    if (rt.builtins == nullptr) {
        Ref module = Ref::steal(PyImport_ImportModule("builtins"));
        if (!module) {
            return -1;
        }
        rt.builtins = Py_NewRef(PyModule_GetDict(module.get()));
    }
    if (method_objects_init() < 0 || function_type_init() < 0 || coroutine_types_init() < 0) {
        return -1;
    }
    return 0;
}

}  // namespace velnor
