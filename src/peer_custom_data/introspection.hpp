// What a coroutine shows of itself beside its state: cr_frame with its
// locals, cr_origin, and the never-awaited warning that names the origin.
//
// None of this is on the path of a send: the state machine (coroutine.cpp)
// calls in here only when a coroutine is made while origin tracking is on,
// when one that never ran is finalised, and when cr_frame or cr_origin is
// read.  What it reads of the interpreter that is not public API is listed
// in README.md.
#pragma once

#include "coroutine.hpp"

namespace velnor {

// The cr_frame getter: None once the coroutine has finished, else a frame
// of the method's code whose locals show the coroutine's arguments and
// named locals as they are now.  CAUTION: runs arbitrary Python code
// (finalisers of values a caller stored in the frame's locals).
PyObject* coro_get_frame(PyObject* self, void* closure);

// The cr_origin getter: a tuple of (filename, line, function), or None.
PyObject* coro_get_origin(PyObject* self, void* closure);

// How deep cr_origin goes for coroutines made now (0: no tracking).
int origin_tracking_depth() noexcept;

// cr_origin as the interpreter makes it: (filename, line, function) of up
// to `depth` Python frames, the caller first.  A new reference, or null
// with an exception set.
PyObject* make_origin(int depth) noexcept;

// Gives the never-awaited RuntimeWarning for `c`, with the lines of where
// it was made when it has an origin.  An error in making those lines is
// reported as unraisable and the bare warning follows, as the interpreter
// does.  0, or -1 with the warning's own error set (a filter made it an
// error).  CAUTION: warning filters and handlers run arbitrary Python code.
int warn_never_awaited(Coroutine* c) noexcept;

}  // namespace velnor
