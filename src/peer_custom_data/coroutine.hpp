// The coroutine objects that calling a method returns, and their await
// iterators.
//
// Every way of driving a coroutine ends up in one state machine: am_send.
// send(), the await iterator's __next__ and send(), throw() and close() are
// thin layers over it, so `await`, coro.send() and asyncio's C Task (which
// calls am_send through PyIter_Send) all see the same behaviour.
#pragma once

#include "function.hpp"

namespace velnor {

// Running:    the body runs, or send() is passed on to the awaited object.
// Delegating: throw() or close() is passed on to the awaited object; the
//             coroutine is running, and cr_await shows what it awaits.
// Suspended:  the body waits on `awaiting`, which is never null then.
enum class CoroState : std::uint8_t { Created, Running, Delegating, Suspended, Finished };

struct Coroutine {
    PyObject_VAR_HEAD  // ob_size: the number of slots that follow the struct
    // The method this coroutine runs (strong).  Never null: every slot reads
    // it, so not even the collector's clear step drops it before dealloc.
    Function* func;
    // The iterator the body awaits (strong).  Held from the await until the
    // body runs again, so that Python code run by a delegate (its __del__,
    // close(), an exception constructor) finds the coroutine running, never
    // suspended on nothing.
    PyObject* awaiting;
    // What cr_frame shows: one of the interpreter's coroutines, made from the
    // method's code with the coroutine's arguments on the first read and
    // closed before it ever ran (strong, or null), and its frame (borrowed
    // from it).  The frame does not own the coroutine that owns it, as with
    // the interpreter's own coroutines, so a caller holding cr_frame keeps
    // neither this coroutine nor its locals reachable.
    PyObject* frame_owner;
    PyObject* frame;
    // cr_origin: where the coroutine was made, innermost frame first, while
    // sys.set_coroutine_origin_tracking_depth() asks for it (strong, or null).
    PyObject* origin;
    CoroState state;
    std::uint8_t resume_point;  // where the body continues; the body's own enum
    // Then the body's slots (MethodDesc::nslots of them): the arguments, then
    // its locals, each strong or null.
};

// The slots of `c`, right after the struct.
inline PyObject** slots(Coroutine* c) noexcept { return reinterpret_cast<PyObject**>(c + 1); }

// Makes the coroutine and await-iterator types.  0, or -1 with an exception.
int coroutine_types_init() noexcept;

// A new coroutine running `func` with the bound arguments `args` (borrowed,
// func->desc->nparams of them).
PyObject* coroutine_new(Function* func, PyObject* const* args) noexcept;

inline PyObject* coro_globals(const Coroutine* c) noexcept { return c->func->globals; }

}  // namespace velnor
