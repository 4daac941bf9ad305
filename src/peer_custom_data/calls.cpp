// Global lookup and traceback entries (see calls.hpp).
#include "calls.hpp"

#include "messages.hpp"

#include <frameobject.h>

namespace velnor {

Ref lookup_global(PyObject* globals, PyObject* name) noexcept
{
    PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(rt.builtins, name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, msg::kNameNotDefined, name);
            // As the interpreter's own NameError, it names what was missing.
            PyObject* error = PyErr_GetRaisedException();
            if (PyObject_SetAttrString(error, "name", name) < 0) {
                PyErr_Clear();
            }
            PyErr_SetRaisedException(error);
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
