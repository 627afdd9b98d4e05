#pragma once
// Fans the state store's events out to the open event streams. Publishing never waits: each
// subscriber has a queue of 32 events, and an event that finds it full is dropped for that
// subscriber alone, so a client that stops reading loses its own events and slows nobody.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/sync.h"

namespace corvane::daemon {

// One event on its way to the streams. The payload (one line of compact JSON) is shared by
// every subscriber and never changed after publication.
class SSEEvent {
 public:
  SSEEvent(std::string type, std::string data)
      : body_(std::make_shared<const Body>(Body{std::move(type), std::move(data)})) {}

  const std::string& Type() const { return body_->type; }
  const std::string& Data() const { return body_->data; }

 private:
  struct Body {
    std::string type;
    std::string data;
  };
  std::shared_ptr<const Body> body_;
};

// One subscriber's queue. Publishers push without waiting; the stream that owns it pops. A
// closed queue hands out what it still holds, then nothing.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit EventQueue(std::size_t capacity = kCapacity) : ring_(capacity ? capacity : 1) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when full or closed.
  bool TryPush(const SSEEvent& e);
  std::optional<SSEEvent> TryPop();
  // Blocks until an event comes, the queue is closed and empty, or ctx ends (nullopt both).
  std::optional<SSEEvent> Pop(const base::Context& ctx);
  void Close();
  // Closed and drained: the stream is over.
  bool Finished() const;
  std::size_t Size() const;

  // fn runs, under the queue's lock, when an event lands in an empty queue and when the queue
  // closes: it must only post a wake-up. Replacing it with nothing stops the calls.
  void SetWaker(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::detail::Ring<SSEEvent> ring_;
  bool closed_ = false;
  std::function<void()> waker_;
};

class Broadcaster {
 public:
  Broadcaster() = default;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A new subscriber's id (1 for the first) and queue; after Close, id 0 and a queue that is
  // already closed.
  std::pair<std::uint64_t, std::shared_ptr<EventQueue>> Subscribe();
  // Removes and closes the subscriber's queue; unknown ids are ignored.
  void Unsubscribe(std::uint64_t id);
  // Offers the event to every subscriber without waiting; a full queue drops it.
  void Publish(std::string type, std::string data);
  void Publish(const SSEEvent& event);
  // Closes every queue; later publications reach nobody. Idempotent.
  void Close();
  std::size_t SubscriberCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<EventQueue>> subs_;
  std::atomic<std::uint64_t> next_id_{0};
  bool closed_ = false;
};

// The daemon's one broadcaster, with no subscribers.
std::shared_ptr<Broadcaster> NewBroadcaster();

}  // namespace corvane::daemon
