#pragma once

#include <chrono>

namespace corvane::app {

// A point in time as the daemon's records carry it. Microseconds: every four-digit year fits
// (nanoseconds since 1970 end in 2262).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

}  // namespace corvane::app
