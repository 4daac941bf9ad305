// What a method body is, and the bodies of the four methods.
//
// A body is a resumable step function: the coroutine calls it each time it
// resumes, and it runs until it needs to await an object, finishes, or
// fails.  The coroutine machinery (coroutine.cpp) does the awaiting; the
// body keeps its arguments and locals in the coroutine's slots and where to
// continue in its resume point.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace velnor {

struct Coroutine;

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

// The text a notification sends, made from its coroutine's arguments: a
// borrowed reference (kept in the coroutine's text slot when it is made
// here), or null with an exception set.
using TextFn = PyObject* (*)(Coroutine* coro);

// ---- sender.cpp: the peer binary channel ---------------------------------
Step send_binary_text_body(Coroutine* coro, PyObject* sent) noexcept;
inline constexpr int kSenderSlots = 6;  // self, subcmd, text, log_name, source, the data length

// ---- notifications.cpp: the three notifications --------------------------
// One body for all three; what differs comes from the method's description.
Step notify_body(Coroutine* coro, PyObject* sent) noexcept;
inline constexpr int kNotifySlots = 4;  // self, the argument, source, the text

PyObject* custom_data_text(Coroutine* coro) noexcept;
PyObject* delay_metric_text(Coroutine* coro) noexcept;
PyObject* performance_stats_text(Coroutine* coro) noexcept;

}  // namespace velnor
