/*
 * Runs an end callback at once off the loops, or parks it in one process-wide list, guarded by a
 * mutex, for a later reap.
 */
#include "runtime/off_loop.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.h"

namespace corvane::runtime {

namespace {

std::mutex& KeptMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& Kept() {
  static std::vector<std::function<void()>> ends;
  return ends;
}

}  // namespace

void ReleaseOffLoop(const std::function<void()>& stop, std::function<void()> end) {
  if (!base::Runtime::OnLoopThread()) {
    end();
    return;
  }
  stop();
  std::lock_guard lk(KeptMu());
  Kept().push_back(std::move(end));
}

void ReapReleased() {
  std::vector<std::function<void()>> ends;
  {
    // Only the swap is locked: a slow end must not block a loop thread that is parking another.
    std::lock_guard lk(KeptMu());
    ends.swap(Kept());
  }
  for (auto& end : ends) end();
}

void ReapOnceReleased(const std::vector<std::weak_ptr<void>>& gone,
                      std::chrono::milliseconds limit) {
  // One deadline covers all the pointers together; once it passes, the reap runs anyway.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& w : gone) {
    while (!w.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ReapReleased();
}

}  // namespace corvane::runtime
