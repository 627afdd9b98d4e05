#pragma once
// Tasks tied to a Context and joined on stop: how every client, server and background loop of
// the daemon starts its work. Coroutines run on the executor given (each on a strand of its
// own); a blocking call with no asynchronous form may run on a thread of its own instead.
//
//   base::TaskGroup conns(rt.Io().get_executor(), ctx, "api.conn", /*limit=*/1024);
//   if (auto err = conns.Spawn([sock = std::move(sock)](base::Context c) mutable {
//         return Serve(std::move(c), std::move(sock));
//       })) {
//     log::Warn("api.conn_refused", {{"err", err}});   // full or stopping: the caller decides
//   }
//   ...
//   conns.Stop();   // every task's context ends; their pending operations are cancelled
//   conns.Wait();   // off the loop; a coroutine awaits Join() or JoinAfter() instead
//
// A coroutine that owns a group starts its tasks inside a body it hands to JoinAfter, which
// joins the group on every way out, an exception or the coroutine's cancellation included:
//
//   base::TaskGroup conns(ex, ctx, "dnsd.tcp");
//   co_await conns.JoinAfter(Accept(ctx, acceptor, &conns));
//
// A loop thread never blocks on a group: Wait there is a programming error (debug builds
// abort), and a group destroyed there stops and lets its tasks finish on their own.
//
// Starting a task fails with ErrGroupStopped after Stop (or once the parent context ended),
// with ErrGroupFull at the limit, or with the system's error when a thread cannot be started;
// it never ends the process. A task that throws is logged ("task.failed") and counted as
// ended; cancellation is its normal end and is not logged. Finished threads are joined as the
// group goes, so a long-lived group does not collect them.
//
// Include this header only where coroutines are started: it brings in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

inline const Error ErrGroupStopped = Error::New("task group stopped");
inline const Error ErrGroupFull = Error::New("task group full");

class TaskGroup {
 public:
  // limit 0: no limit.
  TaskGroup(boost::asio::any_io_executor ex, const Context& parent, std::string name,
            std::size_t limit = 0);
  // Stops the group and, off the loop, waits for its tasks. On a loop thread it does not wait:
  // the tasks may need that very thread to end, so they finish on their own, and must then
  // need nothing the owner frees with the group (join with JoinAfter to be sure).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: a child of the parent that Stop ends.
  const Context& Ctx() const noexcept;
  const boost::asio::any_io_executor& Executor() const noexcept;

  // Starts fn(Ctx()), a coroutine (boost::asio::awaitable<void>), on a new strand of the
  // group's executor. The group's end cancels whatever the task awaits. fn itself is gone once
  // Spawn returns: let it call a coroutine function with what the task needs as arguments
  // (a coroutine lambda's captures would dangle).
  template <class F>
  Error Spawn(F&& fn) {
    if (Error err = Reserve()) return err;
    std::exception_ptr failed;
    try {
      return Launch(std::forward<F>(fn)(Ctx()));
    } catch (...) {
      failed = std::current_exception();
    }
    return Abandon(failed);
  }

  // Runs fn(Ctx()) on a thread of its own, for a blocking call that has no asynchronous form.
  // fn must return once the context ends.
  Error SpawnThread(std::function<void(Context)> fn);

  // From a coroutine: runs fn(Ctx()) on a thread of the group (a blocking call with no
  // asynchronous form) and resumes the coroutine on its executor with fn's result. Fails
  // without running fn when the thread cannot be started. Not cancellable: fn must return once
  // the context ends.
  template <class T>
  boost::asio::awaitable<Result<T>> CallOnThread(std::function<T(Context)> fn);

  // Ends the group's context. Idempotent; tasks already running finish on their own.
  void Stop();
  // Blocks until every task has ended; false when ctx ended first. Never on a loop thread,
  // whose tasks may need it to end (debug builds abort).
  bool Wait(const Context& ctx = Context::Background());
  // Completes when every task has ended (at once when none runs). Not cancellable, but a
  // coroutine that has been cancelled throws at this co_await before it starts: on the way out
  // of a coroutine, JoinAfter joins in every case.
  boost::asio::awaitable<void> Join();
  // Awaits body, then stops the group and joins it however body ended (returned, threw, or
  // the coroutine was cancelled), and then returns what body returned or rethrows what it
  // threw. Start the tasks inside body: this co_await itself throws when the coroutine has
  // already been cancelled.
  boost::asio::awaitable<void> JoinAfter(boost::asio::awaitable<void> body);
  template <class T>
  boost::asio::awaitable<T> JoinAfter(boost::asio::awaitable<T> body);

  // Tasks started and not yet ended.
  std::size_t Active() const;

 private:
  struct State;
  Error Reserve();
  Error Launch(boost::asio::awaitable<void> task);
  Error Abandon(std::exception_ptr failed);
  template <class T>
  static boost::asio::awaitable<void> Keep(boost::asio::awaitable<T> body, std::optional<T>* out);
  std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<T> TaskGroup::JoinAfter(boost::asio::awaitable<T> body) {
  std::optional<T> out;
  co_await JoinAfter(Keep(std::move(body), &out));
  co_return std::move(*out);
}

template <class T>
boost::asio::awaitable<void> TaskGroup::Keep(boost::asio::awaitable<T> body,
                                             std::optional<T>* out) {
  out->emplace(co_await std::move(body));
}

template <class T>
boost::asio::awaitable<Result<T>> TaskGroup::CallOnThread(std::function<T(Context)> fn) {
  auto out = std::make_shared<std::optional<T>>();
  Error failed;
  // A named initiation: g++ 12 destroys a capturing lambda written inside the co_await
  // expression twice.
  auto initiation = [this, &fn, &failed, out](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h] {
      auto ex = boost::asio::get_associated_executor(*h);
      boost::asio::dispatch(ex, [h] { std::move (*h)(); });
    };
    // The thread goes back through the group's executor, and only from there to the
    // coroutine's own (a strand, say): the thread then holds no copy of the coroutine's
    // executor, whose last release would free it on a loop thread with nothing but a fence
    // between the two, which ThreadSanitizer does not see.
    failed = SpawnThread([loop = Executor(), resume, out, fn = std::move(fn)](Context c) mutable {
      out->emplace(fn(std::move(c)));
      fn = nullptr;  // what it holds goes before the coroutine resumes
      boost::asio::post(loop, resume);
    });
    if (failed) {
      auto ex = boost::asio::get_associated_executor(*h);
      boost::asio::post(ex, [h] { std::move (*h)(); });
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      initiation, boost::asio::use_awaitable);
  if (failed) co_return failed;
  co_return std::move(**out);
}

}  // namespace corvane::base
