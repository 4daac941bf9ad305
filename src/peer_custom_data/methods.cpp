// The four descriptions, and the objects made from them at import time.
#include "methods.hpp"

#include "messages.hpp"
#include "names.hpp"

#include <algorithm>

namespace velnor {

namespace {

// ---- _send_peer_binary_text ------------------------------------------------
constexpr Param kSendParams[] = {
    {"self", nullptr}, {"subcmd", "int"}, {"text", "str"}, {"log_name", "str"}, {"source", "str"},
};
constexpr const char* kSendLocals[] = {"data_bytes", "payload", "header", "packet", "e"};
MethodObjects g_send_objects;
constexpr MethodDesc kSend = {
    .name = "_send_peer_binary_text",
    .doc = nullptr,
    .params = kSendParams,
    .nparams = 5,
    .returns = "bool",
    .locals = kSendLocals,
    .nlocals = 5,
    .default_source = nullptr,
    .body = send_binary_text_body,
    .nslots = kSenderSlots,
    .notify = nullptr,
    .objects = &g_send_objects,
};

// ---- notify_peer_custom_data -----------------------------------------------
constexpr Param kCustomParams[] = {{"self", nullptr}, {"text", "str"}, {"source", "str"}};
constexpr NotifyDesc kCustomNotify = {
    .subcmd_global = "PEER_BINARY_SUBCMD_CUSTOM_DATA",
    .log_name = "custom_data",
    .make_text = custom_data_text,
    .json = false,
};
MethodObjects g_custom_objects;
constexpr MethodDesc kCustom = {
    .name = "notify_peer_custom_data",
    .doc = msg::kCustomDataDoc,
    .params = kCustomParams,
    .nparams = 3,
    .returns = "bool",
    .locals = nullptr,
    .nlocals = 0,
    .default_source = "browser_page",
    .body = notify_body,
    .nslots = kNotifySlots,
    .notify = &kCustomNotify,
    .objects = &g_custom_objects,
};

// ---- notify_peer_delay_metric ----------------------------------------------
constexpr Param kDelayParams[] = {{"self", nullptr}, {"frame_count", "int"}, {"source", "str"}};
constexpr const char* kDelayLocals[] = {"marker"};
constexpr NotifyDesc kDelayNotify = {
    .subcmd_global = "PEER_BINARY_SUBCMD_DELAY_METRIC",
    .log_name = "delay_metric",  // also the "event" member of the marker
    .make_text = delay_metric_text,
    .json = true,
};
MethodObjects g_delay_objects;
constexpr MethodDesc kDelay = {
    .name = "notify_peer_delay_metric",
    .doc = msg::kDelayMetricDoc,
    .params = kDelayParams,
    .nparams = 3,
    .returns = "bool",
    .locals = kDelayLocals,
    .nlocals = 1,
    .default_source = "screencast",
    .body = notify_body,
    .nslots = kNotifySlots,
    .notify = &kDelayNotify,
    .objects = &g_delay_objects,
};

// ---- notify_peer_performance_stats -----------------------------------------
constexpr Param kStatsParams[] = {{"self", nullptr}, {"payload", "dict"}, {"source", "str"}};
constexpr const char* kStatsLocals[] = {"text"};
constexpr NotifyDesc kStatsNotify = {
    .subcmd_global = "PEER_BINARY_SUBCMD_PERFORMANCE_STATS",
    .log_name = "performance_stats",
    .make_text = performance_stats_text,
    .json = true,
};
MethodObjects g_stats_objects;
constexpr MethodDesc kStats = {
    .name = "notify_peer_performance_stats",
    .doc = msg::kPerformanceStatsDoc,
    .params = kStatsParams,
    .nparams = 3,
    .returns = "bool",
    .locals = kStatsLocals,
    .nlocals = 1,
    .default_source = "stats",
    .body = notify_body,
    .nslots = kNotifySlots,
    .notify = &kStatsNotify,
    .objects = &g_stats_objects,
};

// Every body's slots fit in a coroutine, the arguments come first, and the
// parameters fit the binding's arrays.
constexpr bool fits(const MethodDesc& d) noexcept { return d.nparams <= kMaxParams && d.nslots >= d.nparams; }
static_assert(fits(kSend) && fits(kCustom) && fits(kDelay) && fits(kStats), "a method outgrows its slots");

// CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE, as a compiled `async def` has.
constexpr int kCoroutineCodeFlags = CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE;

// The method's __code__: argument counts, local names and flags as a compiled
// `async def` has them.  It is compiled from an `async def` with the
// method's parameters and an empty body, so that calling a function of it
// makes one of the interpreter's coroutines; that is how cr_frame is made
// (introspection.cpp), and nothing else ever runs it.
Ref make_method_code(const MethodDesc& desc, PyObject* qualname) noexcept
{
    Ref params = Ref::steal(PyUnicode_FromString(""));
    for (int i = 0; params && i < desc.nparams; ++i) {
        params = Ref::steal(PyUnicode_FromFormat(i ? "%U, %s" : "%U%s", params.get(), desc.params[i].name));
    }
    Ref source =
        params ? Ref::steal(PyUnicode_FromFormat("async def %s(%U):\n    pass\n", desc.name, params.get())) : Ref();
    const char* text = source ? PyUnicode_AsUTF8(source.get()) : nullptr;
    Ref module = text ? Ref::steal(Py_CompileString(text, kSourcePath, Py_file_input)) : Ref();
    if (!module) {
        return {};
    }
    PyObject* compiled = nullptr;  // borrowed from the module code's constants
    Ref consts = Ref::steal(PyObject_GetAttrString(module.get(), "co_consts"));
    for (Py_ssize_t i = 0; consts && i < PyTuple_GET_SIZE(consts.get()); ++i) {
        if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i))) {
            compiled = PyTuple_GET_ITEM(consts.get(), i);
        }
    }
    const int nvarnames = desc.nparams + desc.nlocals;
    Ref varnames = Ref::steal(PyTuple_New(nvarnames));
    if (compiled == nullptr || !varnames) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "no code object compiled for a method");
        }
        return {};
    }
    for (int i = 0; i < nvarnames; ++i) {
        PyObject* s =
            PyUnicode_InternFromString(i < desc.nparams ? desc.params[i].name : desc.locals[i - desc.nparams]);
        if (s == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref nlocals = Ref::steal(PyLong_FromLong(nvarnames));
    Ref flags = Ref::steal(PyLong_FromLong(kCoroutineCodeFlags));
    Ref first_line = Ref::steal(PyLong_FromLong(1));
    Ref kwnames =
        Ref::steal(Py_BuildValue("(sssss)", "co_nlocals", "co_varnames", "co_flags", "co_qualname", "co_firstlineno"));
    if (!nlocals || !flags || !first_line || !kwnames) {
        return {};
    }
    // code.replace() validates the combination for us.
    Ref replace = Ref::steal(PyObject_GetAttrString(compiled, "replace"));
    if (!replace) {
        return {};
    }
    PyObject* args[] = {nlocals.get(), varnames.get(), flags.get(), qualname, first_line.get()};
    return Ref::steal(PyObject_Vectorcall(replace.get(), args, 0, kwnames.get()));
}

// Sets `*slot` to a new object from `make` unless it is set already: 0, or -1.
template <typename Make>
int make_once(PyObject** slot, Make make) noexcept
{
    if (*slot == nullptr) {
        *slot = make();
    }
    return *slot ? 0 : -1;
}

int init_one(const MethodDesc& desc) noexcept
{
    MethodObjects& objs = *desc.objects;
    if (intern(&objs.name, desc.name) < 0 ||
        make_once(&objs.qualname, [&] { return PyUnicode_FromFormat("%s.%s", kClassName, desc.name); }) < 0) {
        return -1;
    }
    PyUnicode_InternInPlace(&objs.qualname);
    Ref dotted = Ref::steal(PyUnicode_FromFormat("%s.%U", kModuleName, objs.qualname));
    if (!dotted || make_entry_code(&objs.tb_body, desc.name) < 0 ||
        make_entry_code(&objs.tb_call, PyUnicode_AsUTF8(dotted.get())) < 0) {
        return -1;
    }
    for (int i = 0; i < desc.nparams; ++i) {
        if (intern(&objs.params[i], desc.params[i].name) < 0) {
            return -1;
        }
    }
    if (make_once(&objs.doc, [&] { return desc.doc ? PyUnicode_FromString(desc.doc) : Py_NewRef(Py_None); }) < 0 ||
        make_once(&objs.code, [&] { return make_method_code(desc, objs.qualname).release(); }) < 0) {
        return -1;
    }
    if (desc.default_source != nullptr &&
        make_once(&objs.defaults, [&] { return Py_BuildValue("(s)", desc.default_source); }) < 0) {
        return -1;
    }
    if (desc.notify != nullptr && (intern(&objs.subcmd_global, desc.notify->subcmd_global) < 0 ||
                                   intern(&objs.log_name, desc.notify->log_name) < 0)) {
        return -1;
    }
    return 0;
}

}  // namespace

const MethodDesc* const kMethodTable[4] = {&kSend, &kCustom, &kDelay, &kStats};

int method_objects_init() noexcept
{
    return std::ranges::all_of(kMethodTable, [](const MethodDesc* desc) { return init_one(*desc) == 0; }) ? 0 : -1;
}

}  // namespace velnor
