/*
 * Supplies the statistics records with direction names, wall clock time and a starting value for
 * their identifier counter.
 */
#include "tunnel/records.h"

#include <sys/random.h>

#include <chrono>

namespace corvane::tunnel {

std::string String(FlowDirection d) {
  switch (d) {
    case FlowDirection::kOutbound:
      return "outbound";
    case FlowDirection::kInbound:
      return "inbound";
    default:
      return "unknown";
  }
}

base::SystemTime SystemNow() {
  return std::chrono::system_clock::now();
}

std::uint64_t RandomFlowIDBase(const RandomSource& random, base::SystemTime now) {
  std::uint8_t b[8];
  if (random && random(b)) {
    std::uint64_t v = 0;
    // The first byte becomes the highest; the final shift clears the top bit, leaving the counter
    // at least 2^63 steps before it wraps.
    for (std::uint8_t x : b) v = v << 8 | x;
    return v >> 1;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

std::uint64_t RandomFlowIDBase() {
  return RandomFlowIDBase(
      [](std::span<std::uint8_t> out) {
        // An error or a short read counts as failure, which selects the clock value instead.
        return ::getrandom(out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
      },
      SystemNow());
}

}  // namespace corvane::tunnel
