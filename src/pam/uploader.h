#pragma once
// The queue between the gateway's sessions and the control plane: sessions hand over events
// without waiting; one background loop sends the newest event of each session in batches,
// backing off while sending fails.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "pam/proxy.h"

namespace corvane::pam {

class Uploader {
 public:
  using SendFunc =
      std::function<base::Error(const base::Context&, const std::vector<SessionEvent>&)>;

  static constexpr std::size_t kMaxPending = 2000;
  static constexpr std::size_t kBatch = 200;
  static constexpr base::Duration kPeriod = std::chrono::seconds(30);
  static constexpr base::Duration kMinBackoff = std::chrono::seconds(1);
  static constexpr base::Duration kMaxBackoff = std::chrono::seconds(60);
  static constexpr base::Duration kFinalFlush = std::chrono::seconds(2);

  explicit Uploader(SendFunc send, base::TimerQueue& timers = base::TimerQueue::Default());

  // Keeps event as its session's newest; never waits for the network.
  void Enqueue(const SessionEvent& event);
  // Sends until ctx ends, then flushes once more for at most 2 s. Blocking: run it on a
  // thread of its own (TaskGroup::SpawnThread).
  void Run(const base::Context& ctx);
  // Sends everything pending, oldest first, in batches; stops at the first failure.
  base::Error Flush(const base::Context& ctx);

  std::size_t Pending() const;

 private:
  SendFunc send_;
  base::TimerQueue& timers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  bool timer_ = false;
  std::unordered_map<std::string, SessionEvent> pending_;
  std::deque<std::string> order_;
};

}  // namespace corvane::pam
