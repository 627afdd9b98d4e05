/*
 * Carries events from publishers to one queue per subscriber. Publish holds the broadcaster's lock
 * shared while it offers the event to each queue; Subscribe, Unsubscribe and Close hold it
 * exclusively. Locks are taken in the order broadcaster, then queue, so a waker, which runs inside
 * both when called from Publish, must not call back into either class.
 */
#include "daemon/broadcaster.h"

namespace corvane::daemon {

bool EventQueue::TryPush(const SSEEvent& e) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || ring_.Full()) return false;
    // Only the push that ends an empty spell signals, which is enough for a single reader that
    // drains the queue before it waits again.
    wake = ring_.empty();
    ring_.Push(e);
    if (wake && waker_) waker_();
  }
  if (wake) cv_.notify_one();
  return true;
}

std::optional<SSEEvent> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (ring_.empty()) return std::nullopt;
  return ring_.Pop();
}

std::optional<SSEEvent> EventQueue::Pop(const base::Context& ctx) {
  base::ContextWaiter waiter(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  if (!waiter.Wait(lk, cv_, [this] { return !ring_.empty() || closed_; })) return std::nullopt;
  // Tests the ring and not closed_, so events queued before Close are still handed out.
  if (ring_.empty()) return std::nullopt;
  return ring_.Pop();
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (waker_) waker_();
  }
  cv_.notify_all();
}

bool EventQueue::Finished() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_ && ring_.empty();
}

std::size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ring_.size();
}

void EventQueue::SetWaker(std::function<void()> fn) {
  // Because wakers run under this lock, the old one is neither running nor called again once this
  // returns.
  std::lock_guard<std::mutex> lk(mu_);
  waker_ = std::move(fn);
}

std::pair<std::uint64_t, std::shared_ptr<EventQueue>> Broadcaster::Subscribe() {
  std::unique_lock lk(mu_);
  // Id 0 is never given to a live subscriber, so passing it to Unsubscribe later does nothing.
  if (closed_) {
    auto q = std::make_shared<EventQueue>(1);
    q->Close();
    return {0, std::move(q)};
  }
  const std::uint64_t id = next_id_.fetch_add(1) + 1;
  auto q = std::make_shared<EventQueue>();
  subs_.emplace(id, q);
  return {id, std::move(q)};
}

void Broadcaster::Unsubscribe(std::uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  // Taken out before the erase, which destroys the map's entry while the queue still has to be
  // closed.
  auto q = std::move(it->second);
  subs_.erase(it);
  q->Close();
}

void Broadcaster::Publish(std::string type, std::string data) {
  Publish(SSEEvent(std::move(type), std::move(data)));
}

void Broadcaster::Publish(const SSEEvent& event) {
  std::shared_lock lk(mu_);
  if (closed_) return;
  for (const auto& [id, q] : subs_) q->TryPush(event);
}

void Broadcaster::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [id, q] : subs_) q->Close();
  subs_.clear();
}

std::size_t Broadcaster::SubscriberCount() const {
  std::shared_lock lk(mu_);
  return subs_.size();
}

std::shared_ptr<Broadcaster> NewBroadcaster() {
  return std::make_shared<Broadcaster>();
}

}  // namespace corvane::daemon
