#include "runtime/parent_watch.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace corvane::runtime {

struct ParentWatch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

ParentWatch& ParentWatch::operator=(ParentWatch&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

ParentWatch::~ParentWatch() { Stop(); }

void ParentWatch::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
    state_->thread.join();
  else if (state_->thread.joinable())
    state_->thread.detach();  // Stop from inside onChange: the thread is ending anyway
  state_.reset();
}

ParentWatch watchParent(base::Duration interval, std::function<long()> current,
                        std::function<void()> onChange) {
  auto s = std::make_shared<ParentWatch::State>();
  s->thread = std::thread([s = s.get(), interval, current = std::move(current),
                           onChange = std::move(onChange)] {
    const long reference = current();
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->cv.wait_until(lock, next, [&] { return s->stop; })) return;
      next += interval;
      if (current() != reference) {
        lock.unlock();
        onChange();
        return;
      }
    }
  });
  return ParentWatch(std::move(s));
}

ParentWatch exitWithParent() {
  return watchParent(std::chrono::seconds(1), [] { return static_cast<long>(::getppid()); }, [] {
    base::log::Warn("daemon.parent.stopped", {{"action", "shutdown"}});
    ::kill(::getpid(), SIGTERM);
  });
}

}  // namespace corvane::runtime
