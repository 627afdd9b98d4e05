#include "base/task_group.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context_asio.h"
#include "base/log.h"
#include "base/runtime.h"

namespace corvane::base {

namespace asio = boost::asio;

namespace {

// A Join waiting for the group to empty, its handler type erased.
struct Joiner {
  virtual ~Joiner() = default;
  virtual void Complete() = 0;
};

template <class Handler>
struct JoinerFor final : Joiner {
  explicit JoinerFor(Handler h)
      : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void Complete() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

bool IsCancellation(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string Describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

struct TaskGroup::State {
  State(asio::any_io_executor e, const Context& parent, std::string n, std::size_t l)
      : ex(std::move(e)), name(std::move(n)), limit(l) {
    std::tie(ctx, cancel) = WithCancel(parent);
  }

  // The last reference goes once every task has ended, so each thread is past its function.
  // It may go on one of those threads, as it returns: that one cannot join itself.
  ~State() {
    for (auto& [id, t] : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  // Ends one task: the last one wakes Wait and every Join.
  void Finish(std::uint64_t thread_id = 0) {
    std::vector<std::unique_ptr<Joiner>> wake;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (thread_id != 0) done_threads.push_back(thread_id);
      if (--active == 0) {
        wake.swap(joiners);
        cv.notify_all();
      }
    }
    for (auto& j : wake) j->Complete();
  }

  void Failed(std::exception_ptr ep) {
    if (ep && !IsCancellation(ep)) {
      log::Error("task.failed", {{"group", name}, {"err", Describe(ep)}});
    }
  }

  // Joins the threads that have returned; never the caller's own.
  void Reap() {
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (std::uint64_t id : done_threads) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        finished.push_back(std::move(it->second));
        threads.erase(it);
      }
      done_threads.clear();
    }
    for (auto& t : finished) t.join();
  }

  asio::any_io_executor ex;
  std::string name;
  std::size_t limit;
  Context ctx;
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t active = 0;
  bool stopped = false;
  std::vector<std::unique_ptr<Joiner>> joiners;
  std::uint64_t next_thread = 0;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> done_threads;
};

TaskGroup::TaskGroup(asio::any_io_executor ex, const Context& parent, std::string name,
                     std::size_t limit)
    : state_(std::make_shared<State>(std::move(ex), parent, std::move(name), limit)) {}

TaskGroup::~TaskGroup() {
  Stop();
  // The tasks hold the state, and the last of them to end frees it.
  if (Runtime::OnLoopThread()) return;
  Wait();
}

const Context& TaskGroup::Ctx() const noexcept {
  return state_->ctx;
}

const asio::any_io_executor& TaskGroup::Executor() const noexcept {
  return state_->ex;
}

Error TaskGroup::Reserve() {
  state_->Reap();
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->stopped || state_->ctx.Done()) return ErrGroupStopped;
  if (state_->limit != 0 && state_->active >= state_->limit) return ErrGroupFull;
  ++state_->active;
  return {};
}

Error TaskGroup::Abandon(std::exception_ptr failed) {
  state_->Finish();
  return Error::New("start task: " + Describe(failed));
}

Error TaskGroup::Launch(asio::awaitable<void> task) {
  auto st = state_;
  try {
    // Each task on a strand of its own: the context's cancellation is posted there, never run
    // beside the coroutine on another loop thread. The task is bound to the slot on its strand,
    // where the emission is posted too: binding it from the caller's thread raced with an emission
    // running on a loop thread, and an emission that ran before the binding reached nobody, leaving
    // the task to run on after Stop.
    auto strand = asio::make_strand(st->ex);
    auto binding = std::make_shared<CancellationBinding>(st->ctx, strand);
    asio::dispatch(strand, [st, strand, binding, task = std::move(task)]() mutable {
      try {
        asio::co_spawn(
            strand, std::move(task),
            asio::bind_cancellation_slot(
                binding->slot(), asio::bind_executor(strand, [st, binding](std::exception_ptr ep) {
                  st->Failed(ep);
                  st->Finish();
                })));
      } catch (...) {
        st->Failed(std::current_exception());
        st->Finish();
        return;
      }
      binding->EmitIfDone(st->ctx);
    });
  } catch (...) {
    return Abandon(std::current_exception());
  }
  return {};
}

Error TaskGroup::SpawnThread(std::function<void(Context)> fn) {
  if (Error err = Reserve()) return err;
  auto st = state_;
  std::lock_guard<std::mutex> lk(st->mu);
  const std::uint64_t id = ++st->next_thread;
  try {
    st->threads.emplace(id, std::thread([st, id, fn = std::move(fn)] {
                          try {
                            fn(st->ctx);
                          } catch (...) {
                            st->Failed(std::current_exception());
                          }
                          st->Finish(id);
                        }));
  } catch (const std::system_error& e) {
    // The group's lock is held: undo the reservation here rather than through Finish.
    if (--st->active == 0) st->cv.notify_all();
    return Error::Wrap("start thread", Error::FromErrno(e.code().value()));
  }
  return {};
}

void TaskGroup::Stop() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->stopped = true;
  }
  state_->cancel();
}

bool TaskGroup::Wait(const Context& ctx) {
#ifndef NDEBUG
  // Caught here, where every call is, rather than only when the tasks happen to need this
  // thread and the loop stalls.
  if (Runtime::OnLoopThread()) {
    std::fprintf(stderr, "task group %s: blocking Wait on a loop thread\n", state_->name.c_str());
    std::abort();
  }
#endif
  {
    ContextWaiter waiter(ctx);
    std::unique_lock<std::mutex> lk(state_->mu);
    if (!waiter.Wait(lk, state_->cv, [&] { return state_->active == 0; })) return false;
  }
  state_->Reap();
  return true;
}

asio::awaitable<void> TaskGroup::Join() {
  auto st = state_;
  // A named initiation: g++ 12 destroys a capturing lambda written inside the co_await
  // expression twice.
  auto initiation = [&st](auto handler) {
    using Handler = decltype(handler);
    std::unique_lock<std::mutex> lk(st->mu);
    if (st->active == 0) {
      lk.unlock();
      JoinerFor<Handler>(std::move(handler)).Complete();
      return;
    }
    st->joiners.push_back(std::make_unique<JoinerFor<Handler>>(std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                        asio::use_awaitable);
  st->Reap();
}

asio::awaitable<void> TaskGroup::JoinAfter(asio::awaitable<void> body) {
  std::exception_ptr failed;
  try {
    co_await std::move(body);
  } catch (...) {
    failed = std::current_exception();
  }
  Stop();
  // A cancelled coroutine throws at any co_await before it starts; the join must still run.
  const bool checked = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await Join();
  co_await asio::this_coro::throw_if_cancelled(checked);
  if (failed) std::rethrow_exception(failed);
}

std::size_t TaskGroup::Active() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->active;
}

}  // namespace corvane::base
