#pragma once
// Observation of state on the main thread. A Tracked<T> property records every read made
// inside a tracking scope, so that whoever ran the scope (a view's render, the tray icon, the
// notification service) hears about the next change of exactly what it read:
//
//   Tracked<int> count;
//   auto tree = Track([&] { return View(count.Get()); }, [&] { host.Invalidate(); });
//   count.Set(1);   // runs the change callback once
//
// Writes compare first: an equal write stores the value and announces nothing. Change
// reactions (SetReaction) run after every write, equal or not. Modify changes the value in
// place and always announces. Everything here belongs to one thread.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::app {

namespace detail {
struct Observer {
  std::function<void()> on_change;
  bool fired = false;
};
}  // namespace detail

// A running observation of one tracking scope. Cancel it when what it would trigger is about to
// happen anyway (a render that runs for another reason) so that stale observers do not pile up.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::shared_ptr<detail::Observer> observer)
      : observer_(std::move(observer)) {}
  void Cancel() {
    if (observer_) observer_->fired = true;
    observer_.reset();
  }
  bool Pending() const { return observer_ && !observer_->fired; }

 private:
  std::shared_ptr<detail::Observer> observer_;
};

// Keeps a persistent observer of one property registered; destroying it unregisters.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<void> token) : token_(std::move(token)) {}
  void Reset() { token_.reset(); }

 private:
  std::shared_ptr<void> token_;
};

enum class ChangePhase { kWillChange, kDidChange };

// What every tracked property has: its readers and its observers.
class ChangeSource {
 public:
  ChangeSource() = default;
  // A copy has observers of its own.
  ChangeSource(const ChangeSource&) {}
  ChangeSource& operator=(const ChangeSource&) { return *this; }

  // Records a read with every tracking scope active on this thread.
  void NoteRead() const;
  // Announces a change to every scope that read the property since its last change (once,
  // after the store) and to the persistent observers (before and after).
  void WillChange();
  void DidChange();
  // A persistent observer: called before and after every announced change until the
  // subscription is destroyed.
  Subscription Observe(std::function<void(ChangePhase)> callback);

 private:
  // Readers are held here until they fire (or are cancelled, which the next read prunes), so a
  // scope needs no owner once it has run.
  mutable std::vector<std::shared_ptr<detail::Observer>> readers_;
  std::vector<std::weak_ptr<std::function<void(ChangePhase)>>> observers_;
};

// Runs fn with its tracked reads recorded; on_change runs once, after the first later change
// of any property fn read (and never when fn read none). Scopes nest: a read inside an inner
// scope counts for the outer ones too.
class TrackingScope {
 public:
  explicit TrackingScope(std::function<void()> on_change);
  ~TrackingScope();
  TrackingScope(const TrackingScope&) = delete;
  TrackingScope& operator=(const TrackingScope&) = delete;

  // Whether the scope recorded a read.
  bool ReadAnything() const { return read_anything_; }
  Observation observation() const { return Observation(observer_); }

 private:
  friend class ChangeSource;
  std::shared_ptr<detail::Observer> observer_;
  TrackingScope* outer_;
  bool read_anything_ = false;
};

template <class F>
auto Track(F&& fn, std::function<void()> on_change) -> std::invoke_result_t<F&> {
  TrackingScope scope(std::move(on_change));
  return fn();
}
// The same, handing out the observation.
template <class F>
auto Track(F&& fn, std::function<void()> on_change, Observation& observation)
    -> std::invoke_result_t<F&> {
  TrackingScope scope(std::move(on_change));
  observation = scope.observation();
  return fn();
}

// Equality used by Tracked: == for values.
struct ValueEqual {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a == b;
  }
};
// For properties whose every write counts as a change.
struct NeverEqual {
  template <class T>
  bool operator()(const T&, const T&) const {
    return false;
  }
};

template <class T, class Equal = ValueEqual>
class Tracked : public ChangeSource {
 public:
  Tracked() : value_() {}
  explicit Tracked(T initial) : value_(std::move(initial)) {}

  const T& Get() const {
    NoteRead();
    return value_;
  }
  // A read that registers nothing.
  const T& Peek() const { return value_; }

  void Set(T value) {
    if (Equal{}(value_, value)) {
      T old = std::exchange(value_, std::move(value));
      React(old);
      return;
    }
    WillChange();
    T old = std::exchange(value_, std::move(value));
    DidChange();
    React(old);
  }

  // Changes the value in place; always announces, and runs the reaction. The value is copied
  // only for a reaction.
  template <class F>
  void Modify(F&& change) {
    WillChange();
    if (!reaction_) {
      change(value_);
      DidChange();
      return;
    }
    T old = value_;
    change(value_);
    DidChange();
    React(old);
  }

  // Runs after every write with the value before it.
  void SetReaction(std::function<void(const T& old)> reaction) { reaction_ = std::move(reaction); }

 private:
  void React(const T& old) {
    if (reaction_) reaction_(old);
  }
  T value_;
  std::function<void(const T&)> reaction_;
};

// A two-way connection to a value owned elsewhere, as views hand them to components.
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;

  T Get() const { return get(); }
  void Set(T v) const { set(std::move(v)); }

  static Binding Of(Tracked<T>& property) {
    return {[&property] { return property.Get(); },
            [&property](T v) { property.Set(std::move(v)); }};
  }
  // A binding over a plain value that holds it itself (for previews and tests).
  static Binding Constant(T value) {
    auto cell = std::make_shared<T>(std::move(value));
    return {[cell] { return *cell; }, [cell](T v) { *cell = std::move(v); }};
  }
};

}  // namespace corvane::app
