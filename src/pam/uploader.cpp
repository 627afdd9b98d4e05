/*
 * Holds at most one unsent event per session and pushes them out in batches from one loop. Enqueue
 * updates the queue and wakes Run, which calls Flush; after a failure the events stay queued and
 * the timer brings the next try. The map of events and the deque of ids name the same sessions and
 * change together under one mutex, which is never held during a send.
 */
#include "pam/uploader.h"

#include <algorithm>

#include "base/log.h"

namespace corvane::pam {

Uploader::Uploader(SendFunc send, base::TimerQueue& timers)
    : send_(std::move(send)), timers_(timers) {}

std::size_t Uploader::Pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void Uploader::Enqueue(const SessionEvent& event) {
  {
    std::lock_guard lk(mu_);
    // A session already queued keeps its place and only its event is replaced, so a full queue
    // drops its oldest session only for a new id.
    if (!pending_.count(event.id)) {
      if (order_.size() >= kMaxPending) {
        const std::string dropped = std::move(order_.front());
        order_.pop_front();
        pending_.erase(dropped);
        base::log::Warn("pam.session_report.dropped",
                        {{"reason", "queue_full"}, {"session_id", dropped}});
      }
      order_.push_back(event.id);
    }
    pending_[event.id] = event;
    wake_ = true;
  }
  cv_.notify_all();
}

base::Error Uploader::Flush(const base::Context& ctx) {
  for (;;) {
    std::vector<SessionEvent> batch;
    {
      std::lock_guard lk(mu_);
      if (order_.empty()) return {};
      const std::size_t n = std::min(order_.size(), kBatch);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) batch.push_back(pending_.at(order_[i]));
    }
    // On failure nothing has been removed yet, so the whole batch is sent again by the next Flush.
    if (base::Error err = send_(ctx, batch)) return err;
    std::lock_guard lk(mu_);
    for (const SessionEvent& sent : batch) {
      const auto it = pending_.find(sent.id);
      // A newer event of the session arrived during the send: it goes in a later batch.
      if (it == pending_.end() || !(it->second == sent)) continue;
      pending_.erase(it);
      const auto pos = std::find(order_.begin(), order_.end(), sent.id);
      if (pos != order_.end()) order_.erase(pos);
    }
  }
}

void Uploader::Run(const base::Context& ctx) {
  base::Timer timer(timers_, [this] {
    {
      std::lock_guard lk(mu_);
      timer_ = true;
    }
    cv_.notify_all();
  });
  timer.Reset(kPeriod);
  base::Duration backoff{0};
  for (;;) {
    {
      base::ContextWaiter waiter(ctx);
      std::unique_lock lk(mu_);
      const bool ready = waiter.Wait(lk, cv_, [this] { return wake_ || timer_; });
      if (!ready) break;
      // Cleared before Flush, so an event that arrives during the send sets it again and causes
      // another round.
      wake_ = false;
      timer_ = false;
    }
    if (base::Error err = Flush(ctx)) {
      if (ctx.Done()) break;
      // Starts from zero, so failures in a row wait 1, 2, 4, 8, 16, 32 and then 60 seconds.
      backoff = std::clamp<base::Duration>(backoff * 2, kMinBackoff, kMaxBackoff);
      timer.Reset(backoff);
      base::log::Debug("pam.session_report.retrying", {{"err", err}, {"backoff", backoff}});
    } else {
      backoff = base::Duration{0};
      timer.Reset(kPeriod);
    }
  }
  timer.Stop();
  // The final events of sessions ended by the shutdown: one more try, on a fresh context.
  auto [final_ctx, cancel] = base::WithTimeout(base::Context::Background(), kFinalFlush);
  (void)Flush(final_ctx);
  cancel();
}

}  // namespace corvane::pam
