#pragma once
// Stops the daemon when the process that started it goes away.

#include <functional>
#include <thread>

#include "base/context.h"

namespace corvane::runtime {

// Reads current once as the reference, then on every tick of interval; calls on_change once
// and returns when the value differs. Returns without calling it when ctx ends first.
void WatchParent(const base::Context& ctx, base::Duration interval,
                 const std::function<long()>& current, const std::function<void()>& on_change);
// The same against a reference read before.
void WatchParent(const base::Context& ctx, base::Duration interval, long reference,
                 const std::function<long()>& current, const std::function<void()>& on_change);

// A running parent watch; destroying it cancels and joins the watch.
class ParentWatch {
 public:
  ParentWatch() = default;
  ParentWatch(ParentWatch&&) noexcept = default;
  ParentWatch& operator=(ParentWatch&& other) noexcept;
  ~ParentWatch() { Stop(); }
  void Stop();

 private:
  friend ParentWatch ExitWithParent(const base::Context& ctx);
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Reads the parent process id before returning, so a parent that goes away once this
// returned is always seen, then watches it with a 1 s interval in a thread of its own; on
// a change it logs "daemon.parent.stopped" and sends SIGTERM to this process.
ParentWatch ExitWithParent(const base::Context& ctx);

}  // namespace corvane::runtime
