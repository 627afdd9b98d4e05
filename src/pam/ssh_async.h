#pragma once
// Coroutine plumbing of the SSH proxy, for its .cpp files only (it brings in Asio): a set of
// tasks to wait for, a mutex and a one-way signal for coroutines of one strand, and the
// member's and target's connections as SSH byte streams.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/task_group.h"
#include "ssh/conn.h"
#include "userspace/proxy_io.h"

namespace corvane::pam {

namespace asio = boost::asio;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Wakes the coroutines of one strand waiting for a change; they check again.
class AsyncNotifier {
 public:
  explicit AsyncNotifier(const asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::awaitable<void> Wait() { co_await timer_.async_wait(kTuple); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// A flag set once that coroutines wait for.
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& ex) : n_(ex) {}
  void Set() {
    set_ = true;
    n_.Notify();
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait() {
    while (!set_) co_await n_.Wait();
  }

 private:
  bool set_ = false;
  AsyncNotifier n_;
};

// A mutex for coroutines of one strand, held across awaits.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : n_(ex) {}
  asio::awaitable<void> Lock() {
    while (locked_) co_await n_.Wait();
    locked_ = true;
  }
  void Unlock() {
    locked_ = false;
    n_.Notify();
  }

 private:
  bool locked_ = false;
  AsyncNotifier n_;
};

// Coroutines started on one strand and waited for together.
class TaskSet {
 public:
  explicit TaskSet(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  void Spawn(asio::awaitable<void> op) {
    ++state_->running;
    asio::co_spawn(state_->ex, Run(state_, std::move(op)), [](std::exception_ptr) {});
  }
  asio::awaitable<void> Join() {
    auto st = state_;
    while (st->running > 0) co_await st->done.Wait();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& e) : ex(e), done(e) {}
    asio::any_io_executor ex;
    int running = 0;
    AsyncNotifier done;
  };
  static asio::awaitable<void> Run(std::shared_ptr<State> st, asio::awaitable<void> op) {
    try {
      co_await std::move(op);
    } catch (...) {
    }
    if (--st->running == 0) st->done.Notify();
  }
  std::shared_ptr<State> state_;
};

// A connection of the user-space stack or the host as an SSH byte stream.
class ConnStream final : public ssh::Stream {
 public:
  ConnStream(const asio::any_io_executor& ex, std::shared_ptr<userspace::Conn> conn)
      : s_(ex, std::move(conn)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return Fail(ec);
    co_return n;
  }
  asio::awaitable<base::Error> Write(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()),
                                              ssh::WholeWrites(), kTuple);
    (void)n;
    if (ec) co_return Fail(ec);
    co_return base::Error();
  }
  void Close() override { s_.Close(); }

 private:
  base::Error Fail(const boost::system::error_code& ec) const {
    if (ec == asio::error::eof) return ssh::ErrEOF;
    if (base::Error last = s_.LastError()) return last;
    return base::Error::New(ec.message());
  }
  userspace::proxyio::Stream s_;
};

// Runs a blocking call, fn(the group's context), on a thread of the group; the caller resumes
// on its executor. When no thread can be started the result is that error.
template <class F>
auto OffLoop(base::TaskGroup& group, F fn)
    -> asio::awaitable<decltype(fn(std::declval<base::Context>()))> {
  using T = decltype(fn(std::declval<base::Context>()));
  // (No lambda inside the co_await expression: GCC 12 mishandles its captures there.)
  std::function<std::optional<T>(base::Context)> call =
      [fn = std::move(fn)](base::Context ctx) mutable { return std::optional<T>(fn(ctx)); };
  base::Result<std::optional<T>> r = co_await group.CallOnThread<std::optional<T>>(std::move(call));
  if (!r.ok()) co_return T(r.error());
  co_return std::move(**r);
}

}  // namespace corvane::pam
