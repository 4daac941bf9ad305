// The four methods of PeerCustomDataMixin, each described once.
//
// A description holds everything about one method: its name, parameters
// with their annotations and default, docstring, local names, body, and for
// a notification its subcommand global, log name and text maker.  The
// method object points to its description, and every other place (argument
// binding, the attributes, the class body, the import of the codes, the
// bodies themselves) reads it from there.  Adding a method means adding a
// description here and a body.
#pragma once

#include "body.hpp"

namespace velnor {

inline constexpr int kMaxParams = 5;

struct Param {
    const char* name;
    const char* annotation;  // nullptr for self
};

// What a notification adds to its description.
struct NotifyDesc {
    const char* subcmd_global;  // the module global that holds its code
    const char* log_name;       // "custom_data", ...; the sender's log lines name it
    TextFn make_text;
    bool json;  // the text is JSON, so it is refused rather than cut when too long
};

// Objects made from a description at import time, once; shared by all calls.
struct MethodObjects {
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;
    PyObject* doc = nullptr;      // a str, or None
    PyObject* code = nullptr;     // __code__ / cr_code
    PyObject* tb_body = nullptr;  // traceback entry: the method's name
    PyObject* tb_call = nullptr;  // traceback entry: module.Class.method
    PyObject* params[kMaxParams] = {};
    PyObject* defaults = nullptr;       // (default_source,), or nullptr
    PyObject* subcmd_global = nullptr;  // notifications: the interned global name
    PyObject* log_name = nullptr;       // notifications: the log name
};

struct MethodDesc {
    const char* name;
    const char* doc;      // nullptr: no docstring
    const Param* params;  // self first; every one positional-or-keyword
    int nparams;
    const char* returns;        // the return annotation
    const char* const* locals;  // co_varnames after the parameters
    int nlocals;
    const char* default_source;  // the last parameter's default, or nullptr
    BodyFn body;
    int nslots;                // the coroutine slots the body uses
    const NotifyDesc* notify;  // nullptr for the sender
    MethodObjects* objects;

    int nrequired() const noexcept { return default_source ? nparams - 1 : nparams; }
};

// The descriptions in class-body order.
extern const MethodDesc* const kMethodTable[4];

// Makes every description's objects that are still missing.  0, or -1 with
// an exception.
int method_objects_init() noexcept;

}  // namespace velnor
