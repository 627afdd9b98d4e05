#pragma once
// Waits for a condition that another thread brings about, with a bound only a broken test
// reaches: tests wait for what they expect instead of sleeping a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace corvane::testing
