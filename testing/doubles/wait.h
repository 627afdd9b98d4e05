#pragma once
// Waits for a condition that another thread brings about, with a bound only a broken test
// reaches: tests wait for what they expect instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace corvane::testing {

// True once pred() holds; false when it still does not after bound.
template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::nanoseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace corvane::testing
