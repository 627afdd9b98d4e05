/*
 * Runs one io_context on a pool of threads from Start until Shutdown. A work guard keeps the loop
 * alive while it has nothing to do, and each thread records its Runtime in a thread-local pointer,
 * from which InLoop and OnLoopThread answer. Shutdown uses InLoop to avoid joining the thread it
 * runs on.
 */
#include "base/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/sync.h"

namespace corvane::base {

namespace asio = boost::asio;

namespace {
// Set once as a loop thread starts; it stays null on other threads.
thread_local const Runtime* current_loop = nullptr;
}  // namespace

struct Runtime::Impl {
  explicit Impl(int threads) : io(threads), work(io.get_executor()) {}
  asio::io_context io;
  // Without this guard run() would return as soon as the queue is empty, and the threads would
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex join_mu;
};

int Runtime::DefaultThreads() {
  // One usable processor gives 2 threads, 4 give 4, and 16 give 8.
  return std::clamp(UsableProcessors(), 2, 8);
}

Result<std::unique_ptr<Runtime>> Runtime::Start(int threads) {
  if (threads <= 0) threads = DefaultThreads();
  std::unique_ptr<Runtime> rt(new Runtime(std::make_unique<Impl>(threads)));
  Impl& impl = *rt->impl_;
  Error last;
  for (int i = 0; i < threads; ++i) {
    try {
      impl.threads.emplace_back([self = rt.get()] {
        current_loop = self;
        // splice(2) into a socket the peer has closed raises SIGPIPE, which no flag turns off;
        // blocked here, it stays with this thread and the call fails with EPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (;;) {
          // A handler that throws must not end the thread: log it and keep running.
          try {
            // A normal return means the loop was stopped or ran out of work; after an exception
            // run() can be called again without a restart.
            self->impl_->io.run();
            return;
          } catch (const std::exception& e) {
            log::Error("runtime.handler_failed", {{"err", e.what()}});
          }
        }
      });
    } catch (const std::system_error& e) {
      last = Error::FromErrno(e.code().value());
      break;
    }
  }
  if (impl.threads.empty()) return Error::Wrap("start event loop", last);
  if (static_cast<int>(impl.threads.size()) < threads) {
    log::Warn("runtime.threads_limited",
              {{"wanted", threads}, {"started", impl.threads.size()}, {"err", last}});
  }
  return rt;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  Shutdown();
}

asio::io_context& Runtime::Io() noexcept {
  return impl_->io;
}

int Runtime::Threads() const noexcept {
  return static_cast<int>(impl_->threads.size());
}

bool Runtime::InLoop() const noexcept {
  return current_loop == this;
}

bool Runtime::OnLoopThread() noexcept {
  return current_loop != nullptr;
}

void Runtime::Shutdown() {
  impl_->io.stop();
  // A thread cannot join itself, so the threads stay in the list for a later call from outside the
  // loop.
  if (InLoop()) return;
  // A second caller waits here until the first has joined the threads, then finds the list empty.
  std::lock_guard<std::mutex> lk(impl_->join_mu);
  impl_->work.reset();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace corvane::base
