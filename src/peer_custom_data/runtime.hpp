// Process-wide state of the extension: the interned names, the constants,
// the three object types and the per-method tables.  The module loads into
// one interpreter per process only, so one copy of all this is enough; it is
// made once, during the first import, and never changes afterwards.
//
// Also the handful of helpers that every body shares: global lookup with the
// builtins as fallback, method calls by interned name, and traceback entries.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace velnor {

struct Coroutine;

// ---- What a body step returns ----------------------------------------------
//
// A method body is a function that the coroutine calls each time it resumes.
// It runs until it needs to await an object, finishes, or fails.
enum class StepKind : std::uint8_t { Return, Await, Raise };

struct Step {
    StepKind kind;
    Ref obj;  // the result (Return) or the object to await (Await)

    static Step ret(Ref value) noexcept { return {StepKind::Return, std::move(value)}; }
    static Step await(Ref awaitable) noexcept { return {StepKind::Await, std::move(awaitable)}; }
    // The body failed; the exception is set.
    static Step raise() noexcept { return {StepKind::Raise, Ref()}; }
};

// `sent` is the value the body resumes with (the result of its await, or None
// on the first run), borrowed; or nullptr, in which case an exception is set
// and is raised at the point where the body resumes.
using BodyFn = Step (*)(Coroutine* coro, PyObject* sent);

// ---- The four methods of the class -----------------------------------------
enum class MethodId : std::uint8_t { SendBinaryText, CustomData, DelayMetric, PerformanceStats };
inline constexpr int kMethodCount = 4;
inline constexpr int kMaxParams = 5;
inline constexpr int kMaxFast = 5;  // the most arguments plus locals a coroutine keeps

struct MethodSpec {
    const char* name;
    const char* qualname;
    const char* dotted;  // module.Class.method, for entries made at call time
    const char* doc;     // nullptr: no docstring
    const char* const* params;
    int nparams;
    int nrequired;
    const char* const* varnames;
    int nvarnames;
    const char* const* annotations;  // one per parameter after self, then "return"
    const char* default_source;      // nullptr: the method has no default
    BodyFn body;
    int nslots;  // the coroutine slots the body uses: the arguments, then its locals
};

// Objects made from a MethodSpec at import time.
struct MethodObjects {
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;
    PyObject* doc = nullptr;      // a str, or None
    PyObject* code = nullptr;     // __code__ / cr_code
    PyObject* tb_body = nullptr;  // traceback entry: the method's name
    PyObject* tb_call = nullptr;  // traceback entry: the dotted name
    PyObject* params[kMaxParams] = {};
    PyObject* defaults = nullptr;  // (default_source,) or nullptr
};

const MethodSpec& method_spec(MethodId id) noexcept;

struct Runtime {
    // Interned attribute and global names.
    PyObject* is_connected = nullptr;
    PyObject* websocket = nullptr;
    PyObject* send = nullptr;
    PyObject* encode = nullptr;
    PyObject* debug = nullptr;
    PyObject* info = nullptr;
    PyObject* warning = nullptr;
    PyObject* error = nullptr;
    PyObject* logger = nullptr;
    PyObject* json = nullptr;
    PyObject* time = nullptr;
    PyObject* dumps = nullptr;
    PyObject* log_module = nullptr;  // "_log"
    PyObject* send_peer_binary_text = nullptr;
    PyObject* subcmd_custom_data = nullptr;
    PyObject* subcmd_delay_metric = nullptr;
    PyObject* subcmd_performance_stats = nullptr;
    PyObject* cr_await = nullptr;
    PyObject* close = nullptr;
    PyObject* throw_ = nullptr;
    PyObject* module_name = nullptr;  // "velnor.peer_custom_data"

    // Constant values shared by every call.
    PyObject* utf_8 = nullptr;
    PyObject* log_custom_data = nullptr;
    PyObject* log_delay_metric = nullptr;  // also the "event" value of the marker
    PyObject* log_performance_stats = nullptr;
    PyObject* fmt_skipped = nullptr;
    PyObject* fmt_truncating = nullptr;
    PyObject* fmt_sent = nullptr;
    PyObject* fmt_failed = nullptr;
    PyObject* key_event = nullptr;
    PyObject* key_frame_count = nullptr;
    PyObject* key_timestamp_ms = nullptr;
    PyObject* separators = nullptr;               // (",", ":")
    PyObject* kw_separators = nullptr;            // ("separators",)
    PyObject* kw_separators_sort_keys = nullptr;  // ("separators", "sort_keys")
    PyObject* int_1000 = nullptr;
    PyObject* builtins = nullptr;  // the interpreter's builtins dict
    PyObject* tb_init = nullptr;   // traceback entry: "init velnor.peer_custom_data"

    PyTypeObject* function_type = nullptr;
    PyTypeObject* coroutine_type = nullptr;
    PyTypeObject* wrapper_type = nullptr;

    MethodObjects methods[kMethodCount];

    PyObject* is_coroutine_marker = nullptr;  // made on first read of _is_coroutine
};

extern Runtime rt;

// Makes whatever part of `rt` is still missing.  0, or -1 with an exception.
int runtime_init() noexcept;

inline const MethodObjects& method_objects(MethodId id) noexcept { return rt.methods[static_cast<int>(id)]; }

// ---- Shared helpers -----------------------------------------------------------

// The value of global `name`: the module namespace first, then the builtins.
// NameError when neither has it.
Ref lookup_global(PyObject* globals, PyObject* name) noexcept;

// Adds a traceback entry for `code` (made by PyCode_NewEmpty) to the exception
// being raised.  Should that fail, the original exception stays as it was.
void add_traceback(PyObject* code, PyObject* globals) noexcept;

// getattr(obj, name)(*args) without a bound method in between.
// CAUTION: runs arbitrary Python code.
template <typename... Args>
inline Ref call_method(PyObject* name, PyObject* obj, Args... args) noexcept
{
    // The leading slot lets the callee prepend an argument without copying.
    PyObject* argv[] = {nullptr, obj, args...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, argv + 1, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// logger.<level>(fmt, *args) through the module global `logger`, looked up now.
// 0, or -1 with an exception.  CAUTION: runs arbitrary Python code.
template <typename... Args>
inline int log_line(PyObject* globals, PyObject* level, PyObject* fmt, Args... args) noexcept
{
    Ref logger = lookup_global(globals, rt.logger);
    if (!logger) {
        return -1;
    }
    return call_method(level, logger.get(), fmt, args...) ? 0 : -1;
}

// While alive, `exc` is the exception being handled (what sys.exception()
// reports), as inside an `except` block; the previous state comes back when
// it ends.  It pushes an entry on the thread's stack of exception states,
// the mechanism CPython's own generator frames use: _PyErr_StackItem is the
// one CPython-private type the module touches, and only here.
class HandlingException {
public:
    explicit HandlingException(PyObject* exc) noexcept : tstate_(PyThreadState_Get())
    {
        item_.exc_value = Py_NewRef(exc);
        item_.previous_item = tstate_->exc_info;
        tstate_->exc_info = &item_;
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;
    ~HandlingException()
    {
        tstate_->exc_info = item_.previous_item;
        Py_XDECREF(item_.exc_value);
    }

private:
    PyThreadState* tstate_;
    _PyErr_StackItem item_{};
};

}  // namespace velnor
