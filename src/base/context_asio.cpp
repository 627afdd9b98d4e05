#include "base/context_asio.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::base {

namespace asio = boost::asio;

namespace {

// One pending WaitDone. Completed exactly once, by whichever comes first of the context's
// callback (any thread) and a cancellation of the awaiting coroutine (its executor); both
// only post the completion, which then runs on the handler's executor.
template <class Handler>
class DoneWait : public std::enable_shared_from_this<DoneWait<Handler>> {
 public:
  using Executor = asio::associated_executor_t<Handler>;

  explicit DoneWait(Handler handler)
      : handler_(std::move(handler)),
        ex_(asio::get_associated_executor(*handler_)),
        work_(ex_),
        slot_(asio::get_associated_cancellation_slot(*handler_)) {}

  void Start(const Context& ctx) {
    if (slot_.is_connected()) {
      slot_.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->Fire(asio::error::operation_aborted);
      });
    }
    // The callback may run right here, and Complete may then run on another thread at once:
    // it takes the registration under the same lock.
    std::lock_guard<std::mutex> lk(mu_);
    registration_ = ctx.OnDone([self = this->shared_from_this()] { self->Fire({}); });
  }

 private:
  void Fire(boost::system::error_code ec) {
    if (fired_.exchange(true)) return;
    asio::post(ex_, [self = this->shared_from_this(), ec] { self->Complete(ec); });
  }

  void Complete(boost::system::error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    Registration registration;
    {
      std::lock_guard<std::mutex> lk(mu_);
      registration = std::move(registration_);
    }
    // Drops the context's hold on this wait when the coroutine was cancelled instead.
    registration.Unregister();
    Handler handler = std::move(*handler_);
    handler_.reset();
    work_.reset();
    std::move(handler)(ec);
  }

  std::optional<Handler> handler_;
  Executor ex_;
  asio::executor_work_guard<Executor> work_;
  asio::cancellation_slot slot_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  Registration registration_;
};

}  // namespace

asio::awaitable<void> WaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  // A named initiation: g++ 12 destroys a capturing lambda written inside the co_await
  // expression twice.
  auto initiation = [&ctx](auto handler) {
    using Handler = decltype(handler);
    std::make_shared<DoneWait<Handler>>(std::move(handler))->Start(ctx);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

struct CancellationBinding::State {
  State(asio::any_io_executor e, asio::cancellation_type t) : ex(std::move(e)), type(t) {}
  asio::cancellation_signal signal;
  const asio::any_io_executor ex;
  const asio::cancellation_type type;
  std::atomic<bool> active{true};
};

CancellationBinding::CancellationBinding(const Context& ctx, asio::any_io_executor ex,
                                         asio::cancellation_type type)
    : state_(std::make_shared<State>(std::move(ex), type)) {
  registration_ = ctx.OnDone([state = state_] {
    asio::post(state->ex, [state] {
      if (state->active.load()) state->signal.emit(state->type);
    });
  });
}

CancellationBinding::~CancellationBinding() {
  state_->active.store(false);
  registration_.Unregister();
}

void CancellationBinding::EmitIfDone(const Context& ctx) {
  if (ctx.Done() && state_->active.load()) state_->signal.emit(state_->type);
}

asio::cancellation_slot CancellationBinding::slot() {
  return state_->signal.slot();
}

}  // namespace corvane::base
