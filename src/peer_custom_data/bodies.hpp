// The bodies of the four methods.  Each is a resumable step function (see
// BodyFn); the coroutine machinery calls it and does the awaiting.
#pragma once

#include "coroutine.hpp"

namespace velnor {

// How many coroutine slots each body uses; checked against the method table
// at compile time.
inline constexpr int kSenderSlots = 5;  // self, subcmd, text, log_name, source
inline constexpr int kNotifySlots = 4;  // self, the argument, source, the text

// sender.cpp
Step send_binary_text_body(Coroutine* coro, PyObject* sent) noexcept;

// notify.cpp
Step custom_data_body(Coroutine* coro, PyObject* sent) noexcept;
Step delay_metric_body(Coroutine* coro, PyObject* sent) noexcept;
Step performance_stats_body(Coroutine* coro, PyObject* sent) noexcept;

}  // namespace velnor
