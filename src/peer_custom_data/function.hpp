// The method objects of PeerCustomDataMixin: function-like callables that
// bind their arguments by the method's own rules and return a coroutine.
#pragma once

#include "methods.hpp"
#include "names.hpp"

namespace velnor {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDesc* desc;  // what this method is; static
    PyObject* globals;       // the module namespace (strong)
    PyObject* defaults;      // what __defaults__ reports: a tuple or None (strong)
    PyObject* annotations;   // dict (strong)
};

// Makes the type into rt.function_type.  0, or -1 with an exception.
int function_type_init() noexcept;

// A new method object for `desc` with `globals` as its namespace.
PyObject* function_new(const MethodDesc& desc, PyObject* globals) noexcept;

}  // namespace velnor
