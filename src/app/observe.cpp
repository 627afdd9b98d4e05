/*
 * Connects reads of a property with the callbacks that want its next change. The scopes open on a
 * thread form a stack through current_scope and outer_; a read walks that stack and files each
 * scope's observer with the property, and a change takes the filed observers and fires them.
 * Persistent observers are held weakly and stay registered through the token in their
 * Subscription.
 */
#include "app/observe.h"

#include <algorithm>

namespace corvane::app {
namespace {
thread_local TrackingScope* current_scope = nullptr;
}  // namespace

TrackingScope::TrackingScope(std::function<void()> on_change)
    : observer_(std::make_shared<detail::Observer>()), outer_(current_scope) {
  observer_->on_change = std::move(on_change);
  current_scope = this;
}

TrackingScope::~TrackingScope() {
  // Restores the enclosing scope, so scopes must end in reverse order of creation, on the thread
  // that made them.
  current_scope = outer_;
}

void ChangeSource::NoteRead() const {
  for (TrackingScope* scope = current_scope; scope != nullptr; scope = scope->outer_) {
    scope->read_anything_ = true;
    const auto& obs = scope->observer_;
    std::erase_if(readers_, [](const auto& r) { return r->fired; });
    if (std::find(readers_.begin(), readers_.end(), obs) == readers_.end()) readers_.push_back(obs);
  }
}

void ChangeSource::WillChange() {
  std::vector<std::shared_ptr<std::function<void(ChangePhase)>>> live;
  for (auto& w : observers_) {
    if (auto cb = w.lock()) live.push_back(std::move(cb));
  }
  // Runs over a local list, since a callback may itself call Observe and grow observers_.
  for (auto& cb : live) (*cb)(ChangePhase::kWillChange);
}

void ChangeSource::DidChange() {
  // Readers hear once: they re-register when they read again.
  auto readers = std::exchange(readers_, {});
  std::vector<std::shared_ptr<std::function<void(ChangePhase)>>> live;
  std::erase_if(observers_, [&](const auto& w) {
    auto cb = w.lock();
    if (!cb) return true;
    live.push_back(std::move(cb));  // (moving first would read as gone and drop it)
    return false;
  });
  for (auto& obs : readers) {
    if (obs->fired) continue;
    obs->fired = true;
    if (obs->on_change) obs->on_change();
  }
  for (auto& cb : live) (*cb)(ChangePhase::kDidChange);
}

Subscription ChangeSource::Observe(std::function<void(ChangePhase)> callback) {
  auto cb = std::make_shared<std::function<void(ChangePhase)>>(std::move(callback));
  observers_.push_back(cb);
  return Subscription(std::move(cb));
}

}  // namespace corvane::app
