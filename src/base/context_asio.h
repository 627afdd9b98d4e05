#pragma once
// Contexts in Boost.Asio C++20 coroutines. The one base header that includes Asio: include it
// only where coroutines use contexts.
//
//   co_await base::WaitDone(ctx);                    // resumes when ctx ends
//   co_await base::WithContext(ctx, Serve(socket));  // ctx's end cancels everything Serve awaits
//
//   base::CancellationBinding cancel_on(ctx, co_await asio::this_coro::executor);
//   co_await timer.async_wait(asio::bind_cancellation_slot(cancel_on.slot(), asio::use_awaitable));
//
// Asio's cancellation slots are not thread-safe, so a context ending on another thread posts
// the cancellation to the executor given. On a multi-threaded io_context that executor must
// be the strand the operation runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

#include "base/context.h"

namespace corvane::base {

// Completes when ctx ends (at once when it has). Cancelling the awaiting coroutine ends the
// wait with operation_aborted and leaves nothing registered on ctx. The io_context must keep
// running until either happens: the wait counts as outstanding work.
boost::asio::awaitable<void> WaitDone(Context ctx);

// Emits a cancellation on its own signal when ctx ends, posted to ex. Operations bound to
// slot() must finish before the binding is destroyed; destroy it on ex. A context that has
// already ended emits as soon as ex runs the post, so bind the next operation right away.
class CancellationBinding {
 public:
  CancellationBinding(
      const Context& ctx, boost::asio::any_io_executor ex,
      boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);
  ~CancellationBinding();
  CancellationBinding(const CancellationBinding&) = delete;
  CancellationBinding& operator=(const CancellationBinding&) = delete;

  boost::asio::cancellation_slot slot();
  // Emits now when ctx has ended; call it on ex right after binding an operation, in case the
  // posted emission ran before anything was bound to the slot and so reached nobody.
  void EmitIfDone(const Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
  Registration registration_;
};

// Runs op as a child coroutine on the current executor and cancels it (terminal
// cancellation: its pending operation fails with operation_aborted and so do its later
// awaits) when ctx ends. Throws operation_aborted without running op when ctx has already
// ended. The awaiting coroutine's own cancellation does not reach op.
template <class T>
boost::asio::awaitable<T> WithContext(Context ctx, boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (ctx.Done()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  CancellationBinding binding(ctx, ex);
  co_return co_await boost::asio::co_spawn(
      ex, std::move(op),
      boost::asio::bind_cancellation_slot(binding.slot(), boost::asio::use_awaitable));
}

}  // namespace corvane::base
