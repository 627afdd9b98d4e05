#pragma once
// Waiting on a base::TimerQueue from a coroutine, so that a task's intervals follow the
// clock its owner chose (a ManualClock in tests). Brings in Asio: include it only in .cpp files.

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/timer.h"

namespace corvane::managed {

// Completes when the queue's clock reaches due (true) or when ctx ends first (false).
boost::asio::awaitable<bool> SleepUntil(base::TimerQueue& timers, base::Context ctx,
                                        base::MonoTime due);

}  // namespace corvane::managed
