#include "wireguard/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <utility>

namespace corvane::wireguard::ratelimiter {

namespace {
MonoTime SteadyNow() {
  return std::chrono::steady_clock::now();
}
}  // namespace

Ratelimiter::Ratelimiter() : time_now_(SteadyNow) {}

Ratelimiter::~Ratelimiter() {
  Close();
}

void Ratelimiter::SetTimeNow(TimeSource now) {
  std::unique_lock lock(mu_);
  time_now_ = now ? std::move(now) : TimeSource(SteadyNow);
}

void Ratelimiter::SetSweepInterval(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mu_);
  sweep_interval_ = interval;
}

void Ratelimiter::Init() {
  std::shared_ptr<Sweeper> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(sweeper_, std::make_shared<Sweeper>());
    table_.clear();
    Sweeper* s = sweeper_.get();
    s->thread = std::thread([this, s] { Sweep(*s); });
  }
  // Outside mu_: the old sweeper may be waiting for it in Cleanup.
  if (old) Stop(std::move(old));
}

void Ratelimiter::Close() {
  std::shared_ptr<Sweeper> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(sweeper_, nullptr);
  }
  if (old) Stop(std::move(old));
}

void Ratelimiter::Stop(std::shared_ptr<Sweeper> s) {
  {
    std::lock_guard lock(s->mu);
    s->stop = true;
  }
  s->cv.notify_one();
  if (s->thread.joinable()) s->thread.join();
}

bool Ratelimiter::Allow(const base::Addr& addr) {
  // The same host seen through a dual-stack socket counts once.
  const base::Addr key = addr.Unmap();
  {
    std::shared_lock lock(mu_);
    if (auto it = table_.find(key); it != table_.end()) {
      Entry& e = *it->second;
      std::lock_guard entry_lock(e.mu);
      const MonoTime now = time_now_();
      e.tokens += std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.last_time).count();
      e.last_time = now;
      e.tokens = std::min(e.tokens, kMaxTokens);
      if (e.tokens > kPacketCost) {
        e.tokens -= kPacketCost;
        return true;
      }
      return false;
    }
  }

  auto entry = std::make_unique<Entry>();
  entry->tokens = kNewEntryTokens;
  std::shared_ptr<Sweeper> wake;
  {
    std::unique_lock lock(mu_);
    entry->last_time = time_now_();
    // An entry inserted meanwhile for the same address is replaced.
    table_[key] = std::move(entry);
    if (table_.size() == 1) wake = sweeper_;
  }
  if (wake) {
    {
      std::lock_guard lock(wake->mu);
      wake->reset = true;
    }
    wake->cv.notify_one();
  }
  return true;
}

std::size_t Ratelimiter::Entries() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

bool Ratelimiter::Cleanup() {
  std::unique_lock lock(mu_);
  const MonoTime now = time_now_();
  std::erase_if(table_, [&](auto& kv) {
    Entry& e = *kv.second;
    std::lock_guard entry_lock(e.mu);
    return now - e.last_time > kGarbageCollectTime;
  });
  return table_.empty();
}

void Ratelimiter::Sweep(Sweeper& s) {
  std::chrono::nanoseconds interval;
  {
    std::shared_lock lock(mu_);
    interval = sweep_interval_;
  }
  bool ticking = false;
  std::chrono::steady_clock::time_point next_tick;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.stop) return;
    if (s.reset) {
      s.reset = false;
      ticking = true;
      next_tick = std::chrono::steady_clock::now() + interval;
    }
    auto signalled = [&] { return s.stop || s.reset; };
    if (!ticking) {
      s.cv.wait(lock, signalled);
      continue;
    }
    if (s.cv.wait_until(lock, next_tick, signalled)) continue;
    // s.mu is released while mu_ is taken, so wakers never wait on a sweep in progress.
    lock.unlock();
    const bool empty = Cleanup();
    lock.lock();
    if (empty) {
      // Idle until the next insert into the empty table; a reset that raced with this sweep
      // is still pending and restarts the ticker at the top of the loop.
      ticking = false;
    } else {
      next_tick += interval;
      const auto now = std::chrono::steady_clock::now();
      if (next_tick < now) next_tick = now + interval;  // a ticker drops missed ticks
    }
  }
}

}  // namespace corvane::wireguard::ratelimiter
