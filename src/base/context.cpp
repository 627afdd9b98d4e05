#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace corvane::base {
namespace detail {

struct ContextNode : ContextBase, std::enable_shared_from_this<ContextNode> {
  ~ContextNode();

  static ContextNode* Of(const std::shared_ptr<ContextBase>& base) {
    return static_cast<ContextNode*>(base.get());
  }
  static Context Handle(std::shared_ptr<ContextNode> n) {
    return Context(std::shared_ptr<ContextBase>(std::move(n)));
  }
  static std::shared_ptr<ContextNode> Shared(const Context& ctx) {
    return std::static_pointer_cast<ContextNode>(ctx.node_);
  }

  // Fixed before the node is published.
  std::shared_ptr<ContextNode> parent;  // keeps the chain of ancestors alive
  std::optional<MonoTime> deadline;
  std::unique_ptr<Timer> timer;

  mutable std::mutex mu;
  std::condition_variable cv;  // done, or a callback returned
  // Written once under mu before done is set, read freely after.
  Error err;
  Error cause;
  // Children, an intrusive list guarded by this node's mu.
  ContextNode* first_child = nullptr;
  std::size_t child_count = 0;
  // This node's links in its parent's list, guarded by parent->mu.
  ContextNode* prev_sibling = nullptr;
  ContextNode* next_sibling = nullptr;
  bool linked = false;
  // OnDone callbacks by id, guarded by mu.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_callback_id = 1;
  std::uint64_t running_callback = 0;
  std::thread::id running_thread;
};

namespace {

// With parent->mu held.
void LinkLocked(ContextNode* parent, ContextNode* child) {
  child->next_sibling = parent->first_child;
  child->prev_sibling = nullptr;
  if (parent->first_child) parent->first_child->prev_sibling = child;
  parent->first_child = child;
  child->linked = true;
  ++parent->child_count;
}

void UnlinkLocked(ContextNode* parent, ContextNode* child) {
  if (child->prev_sibling) {
    child->prev_sibling->next_sibling = child->next_sibling;
  } else {
    parent->first_child = child->next_sibling;
  }
  if (child->next_sibling) child->next_sibling->prev_sibling = child->prev_sibling;
  child->prev_sibling = child->next_sibling = nullptr;
  child->linked = false;
  --parent->child_count;
}

void Unlink(ContextNode* n) {
  if (!n->parent) return;
  std::lock_guard<std::mutex> lk(n->parent->mu);
  if (n->linked) UnlinkLocked(n->parent.get(), n);
}

void RunCallbacks(ContextNode* n) noexcept {
  std::unique_lock<std::mutex> lk(n->mu);
  while (!n->callbacks.empty()) {
    auto it = n->callbacks.begin();
    const std::uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    n->callbacks.erase(it);
    n->running_callback = id;
    n->running_thread = std::this_thread::get_id();
    lk.unlock();
    fn();
    fn = nullptr;  // its captures go before Unregister may return
    lk.lock();
    n->running_callback = 0;
    n->cv.notify_all();
  }
}

// Ends root and its whole subtree with err and cause; a node that already ended keeps its own.
// Every node is marked done before any callback runs, so callbacks see the subtree ended.
void Cancel(const std::shared_ptr<ContextNode>& root, const Error& err, const Error& cause) {
  std::vector<std::shared_ptr<ContextNode>> ended;
  std::vector<std::shared_ptr<ContextNode>> todo{root};
  while (!todo.empty()) {
    std::shared_ptr<ContextNode> n = std::move(todo.back());
    todo.pop_back();
    std::lock_guard<std::mutex> lk(n->mu);
    if (n->done.load(std::memory_order_relaxed)) continue;
    n->err = err;
    n->cause = cause;
    n->done.store(true, std::memory_order_release);
    n->cv.notify_all();
    for (ContextNode* c = n->first_child; c != nullptr;) {
      ContextNode* next = c->next_sibling;
      UnlinkLocked(n.get(), c);
      // A child whose last handle is going away is being destroyed and is blocked on our
      // mutex to unlink itself: there is nothing left to cancel in it.
      if (auto alive = c->weak_from_this().lock()) todo.push_back(std::move(alive));
      c = next;
    }
    ended.push_back(std::move(n));
  }
  if (ended.empty()) return;
  // Descendants were unlinked above; only the root may still sit in a live parent.
  Unlink(root.get());
  for (const auto& n : ended) {
    if (n->timer) n->timer->Stop();
    RunCallbacks(n.get());
  }
}

// A new node under parent, not yet linked.
std::shared_ptr<ContextNode> NewNode(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = ContextNode::Shared(parent);
  if (n->parent) n->deadline = n->parent->deadline;
  return n;
}

// Links n under its parent, or ends it at once when the parent already ended.
void Attach(const std::shared_ptr<ContextNode>& n) {
  if (!n->parent) return;
  ContextNode* p = n->parent.get();
  std::unique_lock<std::mutex> lk(p->mu);
  if (p->done.load(std::memory_order_relaxed)) {
    Error err = p->err;
    Error cause = p->cause;
    lk.unlock();
    Cancel(n, err, cause);
    return;
  }
  LinkLocked(p, n.get());
}

CancelFunc MakeCancel(const std::shared_ptr<ContextNode>& n) {
  return [weak = std::weak_ptr<ContextNode>(n)] {
    if (auto n = weak.lock()) Cancel(n, ErrCanceled, ErrCanceled);
  };
}

}  // namespace

ContextNode::~ContextNode() {
  // Children hold their parent, so there are none; only this node's own link remains.
  Unlink(this);
}

}  // namespace detail

using detail::ContextNode;

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Unregister();
    node_ = std::move(other.node_);
    id_ = other.id_;
  }
  return *this;
}

bool Registration::Unregister() {
  if (!node_) return false;
  ContextNode* n = ContextNode::Of(node_);
  bool removed;
  {
    std::unique_lock<std::mutex> lk(n->mu);
    removed = n->callbacks.erase(id_) > 0;
    while (!removed && n->running_callback == id_ &&
           n->running_thread != std::this_thread::get_id()) {
      n->cv.wait(lk);
    }
  }
  node_.reset();
  return removed;
}

Error Context::Err() const {
  if (!Done()) return Error();
  return ContextNode::Of(node_)->err;
}

Error Context::Cause() const {
  if (!Done()) return Error();
  return ContextNode::Of(node_)->cause;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return ContextNode::Of(node_)->deadline;
}

void Context::Wait() const {
  if (!node_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  ContextNode* n = ContextNode::Of(node_);
  std::unique_lock<std::mutex> lk(n->mu);
  n->cv.wait(lk, [n] { return n->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(detail::AddClamped(std::chrono::steady_clock::now(), d));
}

bool Context::WaitUntil(MonoTime t) const {
  if (!node_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  ContextNode* n = ContextNode::Of(node_);
  std::unique_lock<std::mutex> lk(n->mu);
  return n->cv.wait_until(lk, t, [n] { return n->done.load(std::memory_order_relaxed); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_) return Registration();
  ContextNode* n = ContextNode::Of(node_);
  std::unique_lock<std::mutex> lk(n->mu);
  if (n->done.load(std::memory_order_relaxed)) {
    lk.unlock();
    fn();
    return Registration();
  }
  const std::uint64_t id = n->next_callback_id++;
  n->callbacks.emplace(id, std::move(fn));
  return Registration(node_, id);
}

std::size_t Context::ChildCount() const {
  if (!node_) return 0;
  ContextNode* n = ContextNode::Of(node_);
  std::lock_guard<std::mutex> lk(n->mu);
  return n->child_count;
}

namespace {

std::pair<Context, CancelFunc> Deadlined(const Context& parent, MonoTime deadline,
                                         TimerQueue& timers) {
  auto n = detail::NewNode(parent);
  // When the parent ends first it takes this context with it: no timer of our own.
  const bool own = !(n->deadline && *n->deadline <= deadline);
  if (own) {
    n->deadline = deadline;
    if (deadline > timers.clock().Now()) {
      n->timer = std::make_unique<Timer>(timers, [weak = std::weak_ptr<ContextNode>(n)] {
        if (auto n = weak.lock()) detail::Cancel(n, ErrDeadlineExceeded, ErrDeadlineExceeded);
      });
    }
  }
  detail::Attach(n);
  if (own) {
    if (!n->timer) {
      detail::Cancel(n, ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      // Armed only while not ended, under the node's lock: Cancel stops the timer after
      // setting done, so no timer stays armed for an ended context.
      std::lock_guard<std::mutex> lk(n->mu);
      if (!n->done.load(std::memory_order_relaxed)) n->timer->ResetAt(deadline);
    }
  }
  CancelFunc cancel = detail::MakeCancel(n);
  return {ContextNode::Handle(std::move(n)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = detail::NewNode(parent);
  detail::Attach(n);
  CancelFunc cancel = detail::MakeCancel(n);
  return {ContextNode::Handle(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto n = detail::NewNode(parent);
  detail::Attach(n);
  CancelCauseFunc cancel = [weak = std::weak_ptr<ContextNode>(n)](Error cause) {
    if (auto n = weak.lock()) detail::Cancel(n, ErrCanceled, cause ? cause : ErrCanceled);
  };
  return {ContextNode::Handle(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return Deadlined(parent, deadline, TimerQueue::Default());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline,
                                            TimerQueue& timers) {
  return Deadlined(parent, deadline, timers);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  TimerQueue& timers = TimerQueue::Default();
  return Deadlined(parent, detail::AddClamped(timers.clock().Now(), timeout), timers);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           TimerQueue& timers) {
  return Deadlined(parent, detail::AddClamped(timers.clock().Now(), timeout), timers);
}

bool SleepFor(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.Done();
  return !ctx.WaitFor(d);
}

bool SleepFor(const Context& ctx, Duration d, TimerQueue& timers) {
  if (d <= Duration::zero()) return !ctx.Done();
  auto [slept, cancel] = WithTimeout(ctx, d, timers);
  slept.Wait();
  cancel();
  return !ctx.Done();
}

}  // namespace corvane::base
