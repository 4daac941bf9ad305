// Process-wide state: the method tables, the interned names and constants,
// and the shared helpers declared in runtime.hpp.
#include "runtime.hpp"

#include "bodies.hpp"
#include "coroutine.hpp"
#include "function.hpp"
#include "messages.hpp"

#include <frameobject.h>

#include <algorithm>
#include <initializer_list>

namespace velnor {

Runtime rt;

namespace {

// The file name that code objects and traceback entries carry.
constexpr const char* kSourcePath = "velnor/peer_custom_data";
constexpr const char* kModuleName = "velnor.peer_custom_data";
constexpr const char* kInitEntry = "init velnor.peer_custom_data";

// CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE, as a compiled `async def` has.
constexpr int kCoroutineCodeFlags = 0x83;

constexpr const char* kSendParams[] = {"self", "subcmd", "text", "log_name", "source"};
constexpr const char* kSendVarnames[] = {"self",       "subcmd",  "text",   "log_name", "source",
                                         "data_bytes", "payload", "header", "packet",   "e"};
constexpr const char* kSendAnnotations[] = {"int", "str", "str", "str", "bool"};

constexpr const char* kCustomParams[] = {"self", "text", "source"};
constexpr const char* kCustomAnnotations[] = {"str", "str", "bool"};

constexpr const char* kDelayParams[] = {"self", "frame_count", "source"};
constexpr const char* kDelayVarnames[] = {"self", "frame_count", "source", "marker"};
constexpr const char* kDelayAnnotations[] = {"int", "str", "bool"};

constexpr const char* kStatsParams[] = {"self", "payload", "source"};
constexpr const char* kStatsVarnames[] = {"self", "payload", "source", "text"};
constexpr const char* kStatsAnnotations[] = {"dict", "str", "bool"};

// In class-body order.
constexpr MethodSpec kMethods[kMethodCount] = {
    {
        .name = "_send_peer_binary_text",
        .qualname = "PeerCustomDataMixin._send_peer_binary_text",
        .dotted = "velnor.peer_custom_data.PeerCustomDataMixin._send_peer_binary_text",
        .doc = nullptr,
        .params = kSendParams,
        .nparams = 5,
        .nrequired = 5,
        .varnames = kSendVarnames,
        .nvarnames = 10,
        .annotations = kSendAnnotations,
        .default_source = nullptr,
        .body = send_binary_text_body,
        .nslots = kSenderSlots,
    },
    {
        .name = "notify_peer_custom_data",
        .qualname = "PeerCustomDataMixin.notify_peer_custom_data",
        .dotted = "velnor.peer_custom_data.PeerCustomDataMixin.notify_peer_custom_data",
        .doc = msg::kCustomDataDoc,
        .params = kCustomParams,
        .nparams = 3,
        .nrequired = 2,
        .varnames = kCustomParams,
        .nvarnames = 3,
        .annotations = kCustomAnnotations,
        .default_source = "browser_page",
        .body = custom_data_body,
        .nslots = kNotifySlots,
    },
    {
        .name = "notify_peer_delay_metric",
        .qualname = "PeerCustomDataMixin.notify_peer_delay_metric",
        .dotted = "velnor.peer_custom_data.PeerCustomDataMixin.notify_peer_delay_metric",
        .doc = msg::kDelayMetricDoc,
        .params = kDelayParams,
        .nparams = 3,
        .nrequired = 2,
        .varnames = kDelayVarnames,
        .nvarnames = 4,
        .annotations = kDelayAnnotations,
        .default_source = "screencast",
        .body = delay_metric_body,
        .nslots = kNotifySlots,
    },
    {
        .name = "notify_peer_performance_stats",
        .qualname = "PeerCustomDataMixin.notify_peer_performance_stats",
        .dotted = "velnor.peer_custom_data.PeerCustomDataMixin.notify_peer_performance_stats",
        .doc = msg::kPerformanceStatsDoc,
        .params = kStatsParams,
        .nparams = 3,
        .nrequired = 2,
        .varnames = kStatsVarnames,
        .nvarnames = 4,
        .annotations = kStatsAnnotations,
        .default_source = "stats",
        .body = performance_stats_body,
        .nslots = kNotifySlots,
    },
};

// Every body's slots fit in a coroutine, and the arguments come first.
constexpr bool slots_fit() noexcept
{
    return std::ranges::all_of(
        kMethods, [](const MethodSpec& spec) { return spec.nslots <= kMaxFast && spec.nslots >= spec.nparams; });
}
static_assert(slots_fit(), "a method body uses more slots than a coroutine has");

// Interns `text` into `*slot` unless that is done already.
int intern(PyObject** slot, const char* text) noexcept
{
    if (*slot == nullptr) {
        *slot = PyUnicode_InternFromString(text);
    }
    return *slot ? 0 : -1;
}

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

// A code object for traceback entries: it names `funcname` in the module's
// source file.
int make_entry_code(PyObject** slot, const char* funcname) noexcept
{
    if (*slot == nullptr) {
        *slot = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, funcname, 1));
    }
    return *slot ? 0 : -1;
}

// The method's __code__: argument counts, local names and flags as a compiled
// `async def` would have them.  It is never executed.
Ref make_method_code(const MethodSpec& spec, PyObject* qualname) noexcept
{
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, spec.name, 1)));
    if (!empty) {
        return {};
    }
    Ref varnames = Ref::steal(PyTuple_New(spec.nvarnames));
    if (!varnames) {
        return {};
    }
    for (int i = 0; i < spec.nvarnames; ++i) {
        PyObject* s = PyUnicode_InternFromString(spec.varnames[i]);
        if (s == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref argcount = Ref::steal(PyLong_FromLong(spec.nparams));
    Ref nlocals = Ref::steal(PyLong_FromLong(spec.nvarnames));
    Ref flags = Ref::steal(PyLong_FromLong(kCoroutineCodeFlags));
    Ref kwnames =
        Ref::steal(Py_BuildValue("(sssss)", "co_argcount", "co_nlocals", "co_varnames", "co_flags", "co_qualname"));
    if (!argcount || !nlocals || !flags || !kwnames) {
        return {};
    }
    // code.replace() validates the combination for us.
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) {
        return {};
    }
    PyObject* args[] = {argcount.get(), nlocals.get(), varnames.get(), flags.get(), qualname};
    return Ref::steal(PyObject_Vectorcall(replace.get(), args, 0, kwnames.get()));
}

int method_objects_init(const MethodSpec& spec, MethodObjects& objs) noexcept
{
    if (intern(&objs.name, spec.name) < 0 || intern(&objs.qualname, spec.qualname) < 0 ||
        make_entry_code(&objs.tb_body, spec.name) < 0 || make_entry_code(&objs.tb_call, spec.dotted) < 0) {
        return -1;
    }
    for (int i = 0; i < spec.nparams; ++i) {
        if (intern(&objs.params[i], spec.params[i]) < 0) {
            return -1;
        }
    }
    if (objs.doc == nullptr) {
        objs.doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
        if (objs.doc == nullptr) {
            return -1;
        }
    }
    if (objs.code == nullptr) {
        objs.code = make_method_code(spec, objs.qualname).release();
        if (objs.code == nullptr) {
            return -1;
        }
    }
    if (spec.default_source != nullptr && objs.defaults == nullptr) {
        objs.defaults = Py_BuildValue("(s)", spec.default_source);
        if (objs.defaults == nullptr) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

const MethodSpec& method_spec(MethodId id) noexcept { return kMethods[static_cast<int>(id)]; }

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
        {&rt.subcmd_custom_data, "PEER_BINARY_SUBCMD_CUSTOM_DATA"},
        {&rt.subcmd_delay_metric, "PEER_BINARY_SUBCMD_DELAY_METRIC"},
        {&rt.subcmd_performance_stats, "PEER_BINARY_SUBCMD_PERFORMANCE_STATS"},
        {&rt.cr_await, "cr_await"},
        {&rt.close, "close"},
        {&rt.throw_, "throw"},
        {&rt.module_name, kModuleName},
        {&rt.utf_8, "utf-8"},
        {&rt.log_custom_data, "custom_data"},
        {&rt.log_delay_metric, "delay_metric"},
        {&rt.log_performance_stats, "performance_stats"},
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
        make_entry_code(&rt.tb_init, kInitEntry) < 0) {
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
    for (int i = 0; i < kMethodCount; ++i) {
        if (method_objects_init(kMethods[i], rt.methods[i]) < 0) {
            return -1;
        }
    }
    if (function_type_init() < 0 || coroutine_types_init() < 0) {
        return -1;
    }
    return 0;
}

Ref lookup_global(PyObject* globals, PyObject* name) noexcept
{
    PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(rt.builtins, name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, msg::kNameNotDefined, name);
        }
    }
    return Ref::borrow(value);
}

void add_traceback(PyObject* code, PyObject* globals) noexcept
{
    // PyFrame_New is CPython's own (non-limited) API; it is the one way to
    // make a frame for an entry without running code.
    Ref original = Ref::steal(PyErr_GetRaisedException());
    if (!original) {
        return;
    }
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    if (frame) {
        PyErr_SetRaisedException(Py_NewRef(original.get()));
        if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) == 0) {
            return;
        }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(original.release());
}

}  // namespace velnor
