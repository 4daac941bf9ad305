// The helpers every body shares: global lookup with the builtins as
// fallback, method calls by interned name, log lines, traceback entries, and
// the exception being handled.
#pragma once

#include "names.hpp"

namespace velnor {

// The value of global `name`: the module namespace first, then the builtins.
// NameError (with .name set) when neither has it.
Ref lookup_global(PyObject* globals, PyObject* name) noexcept;

// Adds a traceback entry for `code` (made by make_entry_code) to the
// exception being raised.  Should that fail, the original exception stays as
// it was.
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
