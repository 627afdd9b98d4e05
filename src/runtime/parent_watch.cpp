/*
 * Polls the parent process id from a thread of its own and sends this process SIGTERM when the id
 * changes. ExitWithParent starts the thread and hands it over inside a ParentWatch, whose Stop
 * cancels the context the loop waits on and then joins.
 */
#include "runtime/parent_watch.h"

#include <signal.h>
#include <unistd.h>

#include "base/log.h"

namespace corvane::runtime {

void WatchParent(const base::Context& ctx, base::Duration interval,
                 const std::function<long()>& current, const std::function<void()>& on_change) {
  WatchParent(ctx, interval, current(), current, on_change);
}

void WatchParent(const base::Context& ctx, base::Duration interval, long reference,
                 const std::function<long()>& current, const std::function<void()>& on_change) {
  base::Ticker ticker(interval);  // stopped by its destructor on every way out
  while (ticker.Wait(ctx)) {
    // A tick that was already waiting is taken even when ctx has ended: no report then.
    if (ctx.Done()) return;
    // When a parent with id 4100 dies, getppid returns the adopting process instead, say 1; 1 !=
    // 4100 ends the loop after a single report.
    if (current() != reference) {
      on_change();
      return;
    }
  }
}

ParentWatch& ParentWatch::operator=(ParentWatch&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the watch held so far is
    // cancelled and joined first.
    Stop();
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void ParentWatch::Stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

ParentWatch ExitWithParent(const base::Context& ctx) {
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  ParentWatch w;
  w.cancel_ = std::move(cancel);
  const long parent = ::getppid();
  w.thread_ = std::thread([ctx = watch_ctx, parent] {
    WatchParent(
        ctx, std::chrono::seconds(1), parent, [] { return static_cast<long>(::getppid()); },
        [] {
          base::log::Warn("daemon.parent.stopped", {{"action", "shutdown"}});
          ::kill(::getpid(), SIGTERM);
        });
  });
  return w;
}

}  // namespace corvane::runtime
