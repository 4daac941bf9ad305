// The bodies of the four methods.  Each is a resumable step function (see
// BodyFn); the coroutine machinery calls it and does the awaiting.
#pragma once

#include "coroutine.hpp"

namespace velnor {

// sender.cpp
Step send_binary_text_body(Coroutine* coro, PyObject* sent) noexcept;

// notify.cpp
Step custom_data_body(Coroutine* coro, PyObject* sent) noexcept;
Step delay_metric_body(Coroutine* coro, PyObject* sent) noexcept;
Step performance_stats_body(Coroutine* coro, PyObject* sent) noexcept;

}  // namespace velnor
