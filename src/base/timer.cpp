#include "base/timer.h"

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace corvane::base {
namespace detail {

constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);

struct TimerNode : std::enable_shared_from_this<TimerNode> {
  TimerNode(std::shared_ptr<TimerCore> c, std::function<void()> f)
      : core(std::move(c)), fn(std::move(f)) {}

  const std::shared_ptr<TimerCore> core;
  const std::function<void()> fn;
  // Guarded by core->mu.
  MonoTime when{};
  std::uint64_t seq = 0;
  std::size_t index = kNotQueued;
  // Set once the owner's destructor starts: arming is ignored from then on, or a callback that
  // keeps arming itself already due would be run again before that destructor could return.
  bool closed = false;
};

// One heap of timers and the one runner of their callbacks: the queue thread, or whoever
// advances the manual clock.
struct TimerCore {
  explicit TimerCore(Clock* c, ManualClock* m) : clock(c), manual(m) {}

  Clock* const clock;
  ManualClock* const manual;  // set when Advance drives this heap

  std::mutex mu;
  std::condition_variable wake;  // the thread: an earlier due time, or shutdown
  std::condition_variable idle;  // a callback returned
  std::vector<TimerNode*> heap;  // min-heap on (when, seq)
  std::uint64_t next_seq = 0;
  TimerNode* running = nullptr;
  std::thread::id running_thread;
  std::thread thread;
  bool stopping = false;
  // Until when the thread sleeps; min() while it is awake (it then reads the heap again
  // before it sleeps), max() while it waits with nothing queued. A timer due earlier than
  // this must wake it; a later one need not, and removing a timer never does.
  MonoTime sleeping_until = MonoTime::min();

  static bool Before(const TimerNode* a, const TimerNode* b) {
    return a->when < b->when || (a->when == b->when && a->seq < b->seq);
  }
  void Place(std::size_t i, TimerNode* n) {
    heap[i] = n;
    n->index = i;
  }
  void SiftUp(std::size_t i) {
    TimerNode* n = heap[i];
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Before(n, heap[parent])) break;
      Place(i, heap[parent]);
      i = parent;
    }
    Place(i, n);
  }
  void SiftDown(std::size_t i) {
    TimerNode* n = heap[i];
    const std::size_t size = heap.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= size) break;
      if (child + 1 < size && Before(heap[child + 1], heap[child])) ++child;
      if (!Before(heap[child], n)) break;
      Place(i, heap[child]);
      i = child;
    }
    Place(i, n);
  }
  void Remove(TimerNode* n) {
    std::size_t i = n->index;
    TimerNode* last = heap.back();
    heap.pop_back();
    n->index = kNotQueued;
    if (last == n) return;
    Place(i, last);
    if (i > 0 && Before(last, heap[(i - 1) / 2])) {
      SiftUp(i);
    } else {
      SiftDown(i);
    }
  }

  // Arms n at when; returns whether it was armed. mu held.
  bool Schedule(TimerNode* n, MonoTime when) {
    const bool was = n->index != kNotQueued;
    if (n->closed) return was;
    n->when = when;
    n->seq = next_seq++;
    if (was) {
      std::size_t i = n->index;
      if (i > 0 && Before(n, heap[(i - 1) / 2])) {
        SiftUp(i);
      } else {
        SiftDown(i);
      }
    } else {
      heap.push_back(n);
      n->index = heap.size() - 1;
      SiftUp(n->index);
    }
    if (manual == nullptr && n->index == 0 && !stopping) {
      if (!thread.joinable()) {
        thread = std::thread([this] { Loop(); });
      } else if (n->when < sleeping_until) {
        wake.notify_one();
      }
    }
    return was;
  }

  // Takes n off the heap and runs it with mu released. The extra reference keeps fn alive
  // when the callback destroys its own Timer.
  void Run(std::unique_lock<std::mutex>& lk, TimerNode* n) noexcept {
    Remove(n);
    std::shared_ptr<TimerNode> hold = n->shared_from_this();
    running = n;
    running_thread = std::this_thread::get_id();
    lk.unlock();
    n->fn();
    // Dropped before "running" clears: whoever waits in ~Timer still holds a reference, so the
    // last one, and fn's captures with it, goes on the owner's side.
    hold.reset();
    lk.lock();
    running = nullptr;
    idle.notify_all();
  }

  void Loop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      if (heap.empty()) {
        sleeping_until = MonoTime::max();
        wake.wait(lk);
        sleeping_until = MonoTime::min();
        continue;
      }
      TimerNode* top = heap.front();
      // A copy: the node may be gone by the time the wait returns.
      const MonoTime due = top->when;
      const MonoTime now = clock->Now();
      if (due > now) {
        sleeping_until = due;
        if (clock == &RealClock()) {
          wake.wait_until(lk, due);
        } else {
          wake.wait_for(lk, due - now);
        }
        sleeping_until = MonoTime::min();
        continue;
      }
      Run(lk, top);
    }
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Manual clocks: runs everything due by target, moving the clock to each due time.
  void RunUntil(MonoTime target) {
    std::unique_lock<std::mutex> lk(mu);
    while (!heap.empty() && heap.front()->when <= target) {
      TimerNode* top = heap.front();
      if (top->when > manual->Now()) manual->now_.store(top->when.time_since_epoch().count());
      Run(lk, top);
    }
  }
};

MonoTime AddClamped(MonoTime t, Duration d) {
  using Rep = MonoTime::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep delta = std::chrono::duration_cast<MonoTime::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, delta, &sum))
    return delta > 0 ? MonoTime::max() : MonoTime::min();
  return MonoTime(MonoTime::duration(sum));
}

namespace {

class SteadyClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace
}  // namespace detail

Clock& RealClock() {
  // Leaked on purpose: the default queue's thread may still read it during exit.
  static Clock* clock = new detail::SteadyClock();
  return *clock;
}

ManualClock::ManualClock(MonoTime start)
    : now_(start.time_since_epoch().count()),
      core_(std::make_shared<detail::TimerCore>(this, this)) {}

ManualClock::~ManualClock() = default;

MonoTime ManualClock::Now() const {
  return MonoTime(MonoTime::duration(now_.load()));
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lk(advance_mu_);
  const MonoTime target = detail::AddClamped(Now(), d);
  core_->RunUntil(target);
  if (target > Now()) now_.store(target.time_since_epoch().count());
}

void ManualClock::Set(MonoTime t) {
  std::lock_guard<std::mutex> lk(advance_mu_);
  if (t > Now()) core_->RunUntil(t);
  now_.store(t.time_since_epoch().count());
}

TimerQueue::TimerQueue() : TimerQueue(RealClock()) {}

TimerQueue::TimerQueue(Clock& clock) : clock_(&clock) {
  if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
    core_ = manual->core_;
  } else {
    core_ = std::make_shared<detail::TimerCore>(&clock, nullptr);
  }
}

TimerQueue::~TimerQueue() {
  if (core_->manual == nullptr) core_->Shutdown();
}

TimerQueue& TimerQueue::Default() {
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

std::size_t TimerQueue::PendingCount() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->heap.size();
}

Timer::Timer(TimerQueue& queue, std::function<void()> fn)
    : node_(std::make_shared<detail::TimerNode>(queue.core_, std::move(fn))) {}

Timer::Timer(std::function<void()> fn) : Timer(TimerQueue::Default(), std::move(fn)) {}

Timer::~Timer() {
  detail::TimerCore& core = *node_->core;
  std::unique_lock<std::mutex> lk(core.mu);
  node_->closed = true;
  if (node_->index != detail::kNotQueued) core.Remove(node_.get());
  while (core.running == node_.get() && core.running_thread != std::this_thread::get_id()) {
    core.idle.wait(lk);
  }
}

bool Timer::Reset(Duration d) {
  return ResetAt(detail::AddClamped(node_->core->clock->Now(), d));
}

bool Timer::ResetAt(MonoTime when) {
  detail::TimerCore& core = *node_->core;
  std::lock_guard<std::mutex> lk(core.mu);
  return core.Schedule(node_.get(), when);
}

bool Timer::Stop() {
  detail::TimerCore& core = *node_->core;
  std::lock_guard<std::mutex> lk(core.mu);
  if (node_->index == detail::kNotQueued) return false;
  core.Remove(node_.get());
  return true;
}

bool Timer::Pending() const {
  detail::TimerCore& core = *node_->core;
  std::lock_guard<std::mutex> lk(core.mu);
  return node_->index != detail::kNotQueued;
}

namespace {

Duration CheckInterval(Duration d) {
  if (d <= Duration::zero()) throw std::invalid_argument("ticker interval must be positive");
  return d;
}

}  // namespace

Ticker::Ticker(Duration interval) : Ticker(TimerQueue::Default(), interval) {}

Ticker::Ticker(TimerQueue& queue, Duration interval)
    : clock_(queue.clock()), interval_(CheckInterval(interval)), timer_(queue, [this] { Fire(); }) {
  std::lock_guard<std::mutex> lk(mu_);
  next_ = clock_.Now() + interval_;
  timer_.ResetAt(next_);
}

Ticker::~Ticker() = default;

void Ticker::Fire() {
  std::lock_guard<std::mutex> lk(mu_);
  const MonoTime now = clock_.Now();
  // A run armed before Stop or Reset can still arrive late; the current arming decides.
  if (stopped_ || now < next_) return;
  pending_ = true;
  cv_.notify_all();
  next_ += interval_;
  if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
  timer_.ResetAt(next_);
}

bool Ticker::Wait(const Context& ctx) {
  ContextWaiter waiter(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  if (!waiter.Wait(lk, cv_, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  stopped_ = true;
  pending_ = false;
  timer_.Stop();
}

void Ticker::Reset(Duration interval) {
  std::lock_guard<std::mutex> lk(mu_);
  interval_ = CheckInterval(interval);
  stopped_ = false;
  pending_ = false;
  next_ = clock_.Now() + interval_;
  timer_.ResetAt(next_);
}

}  // namespace corvane::base
