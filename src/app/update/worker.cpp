/*
 * Runs blocking jobs one at a time, in the order queued, on a single thread and resumes the
 * awaiting task through post_back. The mutex guards only the queue and the stop flag. A wait can
 * end by the job finishing or by cancellation, and whichever reaches the main loop first completes
 * it.
 */
#include "app/update/worker.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::update {

namespace asio = boost::asio;

namespace {

// The waiting task's handler, completed exactly once (on the main loop).
template <class Handler>
struct Waiting {
  explicit Waiting(Handler h) : handler(std::move(h)) {}
  Handler handler;
  bool done = false;
  // The done flag has no lock, so both callers must be on the main loop. The slot is cleared
  // before the handler is moved away, since it is looked up through the handler.
  void Complete(std::exception_ptr e) {
    if (done) return;
    done = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(e);
  }
};

}  // namespace

Worker::Worker(asio::any_io_executor executor, PostBack post_back)
    : executor_(std::move(executor)), post_back_(std::move(post_back)) {
  if (!post_back_) {
    post_back_ = [ex = executor_](std::function<void()> fn) { asio::post(ex, std::move(fn)); };
  }
  // Started last, because Loop uses the queue, mutex and flag at once.
  thread_ = std::thread([this] { Loop(); });
}

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void Worker::Loop() {
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so stopping wins over waiting items.
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so Push never waits for a job.
    item();
  }
}

void Worker::Push(std::function<void()> item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  cv_.notify_one();
}

// The operation a task's co_await of Run starts.
asio::awaitable<void> Worker::Run(std::function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [this](auto handler, std::function<void()> job) {
        using Op = Waiting<decltype(handler)>;
        // Shared because std::function needs copyable captures, and the handler may be move-only.
        auto op = std::make_shared<Op>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Op>(op), ex = executor_](asio::cancellation_type) {
            // On a later turn: the task that cancelled is still running now.
            asio::post(ex, [weak] {
              if (auto o = weak.lock()) {
                o->Complete(std::make_exception_ptr(
                    boost::system::system_error(asio::error::operation_aborted)));
              }
            });
          });
        }
        Push([op, job = std::move(job), post_back = post_back_]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          // Moving op gives up the worker's reference, leaving the handler to the main loop. An
          // exception from the job travels along and is rethrown in the awaiting task.
          post_back([op = std::move(op), error] { op->Complete(error); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace corvane::app::update
