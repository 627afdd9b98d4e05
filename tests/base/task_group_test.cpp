#include "base/task_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context_asio.h"
#include "base/log.h"
#include "base/runtime.h"

namespace corvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a broken group takes this long.
constexpr Duration kBound = 20s;

Context Bounded() {
  static auto bound = WithTimeout(Context::Background(), std::chrono::minutes(5));
  return bound.first;
}

std::unique_ptr<Runtime> MustStart(int threads = 0) {
  auto rt = Runtime::Start(threads);
  if (!rt.ok()) throw std::runtime_error(rt.error().Message());
  return std::move(rt).value();
}

// Joins g, then keeps its word. A coroutine function, not a capturing lambda: the lambda
// object would be gone before the coroutine resumes.
asio::awaitable<void> JoinThenSignal(TaskGroup* g, std::promise<void>* done) {
  co_await g->Join();
  done->set_value();
}

// Waits a day unless cancelled.
asio::awaitable<void> Idle(Context) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

struct Recorder final : LogHandler {
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu);
    messages.emplace_back(r.message);
  }
  int Count(std::string_view m) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(std::count(messages.begin(), messages.end(), m));
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

TEST(Runtime, ThreadsRunTheLoopAndSurviveAThrowingHandler) {
  auto rt = MustStart(3);
  EXPECT_EQ(rt->Threads(), 3);
  EXPECT_FALSE(rt->InLoop());
  asio::post(rt->Io(), [] { throw std::runtime_error("boom"); });
  std::promise<bool> in_loop;
  asio::post(rt->Io(), [&] { in_loop.set_value(rt->InLoop()); });
  auto f = in_loop.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(f.get());
  rt->Shutdown();
  rt->Shutdown();  // idempotent
  EXPECT_EQ(rt->Threads(), 0);
}

TEST(TaskGroup, StopCancelsPendingOperationsAndWaitJoinsEveryTask) {
  auto rt = MustStart();
  TaskGroup g(rt->Io().get_executor(), Context::Background(), "test");
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(g.Spawn(Idle));
  std::atomic<bool> thread_ended{false};
  ASSERT_FALSE(g.SpawnThread([&](Context c) {
    c.Wait();
    thread_ended = true;
  }));
  EXPECT_EQ(g.Active(), 51u);
  EXPECT_FALSE(g.Wait(WithTimeout(Context::Background(), 50ms).first));  // still running

  g.Stop();
  ASSERT_TRUE(g.Wait(Bounded()));
  EXPECT_EQ(g.Active(), 0u);
  EXPECT_TRUE(thread_ended);
  EXPECT_TRUE(g.Spawn(Idle).Is(ErrGroupStopped));
  EXPECT_TRUE(g.SpawnThread([](Context) {}).Is(ErrGroupStopped));
}

// A task spawned from outside the loop while the group stops must still be cancelled: the
// stop's emission may run on a loop thread before or while the task is bound to it.
TEST(TaskGroup, StopRacingASpawnFromAnotherThreadStillCancelsTheTask) {
  auto rt = MustStart(4);
  for (int round = 0; round < 300; ++round) {
    TaskGroup g(rt->Io().get_executor(), Context::Background(), "race");
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go.load()) {
      }
      g.Stop();
    });
    go = true;
    for (int i = 0; i < 4; ++i) (void)g.Spawn(Idle);  // refused once stopped: fine either way
    stopper.join();
    ASSERT_TRUE(g.Wait(Bounded())) << "round " << round;
  }
}

TEST(TaskGroup, ParentEndStopsTheGroup) {
  auto rt = MustStart();
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(rt->Io().get_executor(), parent, "test");
  ASSERT_FALSE(g.Spawn(Idle));
  cancel();
  ASSERT_TRUE(g.Wait(Bounded()));
  EXPECT_TRUE(g.Spawn(Idle).Is(ErrGroupStopped));
}

// The group stops while the task is being made (another thread's Stop can land there), so
// the task's first wait is cancelled before it ever suspends: the task still ends, and
// nothing throws out of the loop.
TEST(TaskGroup, ATaskCancelledBeforeItsFirstWaitStillEnds) {
  auto rec = std::make_shared<Recorder>();
  auto previous = log::DefaultHandler();
  log::SetDefault(rec);
  {
    auto rt = MustStart();
    TaskGroup g(rt->Io().get_executor(), Context::Background(), "test");
    ASSERT_FALSE(g.Spawn([&g](Context c) {
      g.Stop();
      return Idle(c);
    }));
    EXPECT_TRUE(g.Wait(WithTimeout(Context::Background(), kBound).first));
    EXPECT_EQ(g.Active(), 0u);
  }
  log::SetDefault(previous);
  EXPECT_EQ(rec->Count("runtime.handler_failed"), 0);
  EXPECT_EQ(rec->Count("task.failed"), 0);
}

TEST(TaskGroup, LimitRefusesUntilATaskEnds) {
  auto rt = MustStart();
  TaskGroup g(rt->Io().get_executor(), Context::Background(), "test", 2);
  auto [first_ctx, end_first] = WithCancel(Context::Background());
  ASSERT_FALSE(g.Spawn([c = first_ctx](Context) { return WaitDone(c); }));
  ASSERT_FALSE(g.Spawn(Idle));
  EXPECT_TRUE(g.Spawn(Idle).Is(ErrGroupFull));
  EXPECT_TRUE(g.SpawnThread([](Context) {}).Is(ErrGroupFull));
  end_first();
  // The first task ends on the loop; then there is room again.
  Error err = ErrGroupFull;
  for (auto deadline = std::chrono::steady_clock::now() + kBound;
       err && std::chrono::steady_clock::now() < deadline;) {
    err = g.Spawn(Idle);
    if (err) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(err);
}

TEST(TaskGroup, ThrowingTaskIsLoggedAndCancellationIsNot) {
  auto rec = std::make_shared<Recorder>();
  auto previous = log::DefaultHandler();
  log::SetDefault(rec);
  {
    auto rt = MustStart();
    TaskGroup g(rt->Io().get_executor(), Context::Background(), "test");
    ASSERT_FALSE(g.Spawn([](Context) -> asio::awaitable<void> {
      co_await asio::this_coro::executor;
      throw std::runtime_error("bad input");
    }));
    ASSERT_FALSE(g.SpawnThread([](Context) { throw std::runtime_error("bad thread"); }));
    ASSERT_FALSE(g.Spawn(Idle));
    // Throwing while the coroutine is being made counts as a failure to start.
    Error err =
        g.Spawn([](Context) -> asio::awaitable<void> { throw std::runtime_error("no frame"); });
    EXPECT_TRUE(err);
    g.Stop();
    ASSERT_TRUE(g.Wait(Bounded()));
  }
  log::SetDefault(previous);
  EXPECT_EQ(rec->Count("task.failed"), 2);
}

TEST(TaskGroup, JoinFromACoroutineCompletesWhenTheLastTaskEnds) {
  auto rt = MustStart();
  TaskGroup g(rt->Io().get_executor(), Context::Background(), "test");
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(g.Spawn(Idle));
  std::promise<void> joined;
  asio::co_spawn(rt->Io(), JoinThenSignal(&g, &joined), asio::detached);
  auto f = joined.get_future();
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  g.Stop();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);

  // An empty group joins at once.
  TaskGroup empty(rt->Io().get_executor(), Context::Background(), "empty");
  std::promise<void> at_once;
  asio::co_spawn(rt->Io(), JoinThenSignal(&empty, &at_once), asio::detached);
  EXPECT_EQ(at_once.get_future().wait_for(kBound), std::future_status::ready);
}

// Sets its promise when it goes: when the coroutine frame or thread holding it has ended.
struct SignalOnEnd {
  explicit SignalOnEnd(std::promise<void>* p) : p(p) {}
  SignalOnEnd(SignalOnEnd&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~SignalOnEnd() {
    if (p) p->set_value();
  }
  std::promise<void>* p;
};

asio::awaitable<void> IdleThenSignal(Context c, SignalOnEnd) {
  co_await Idle(std::move(c));
}

// Destroyed on the only loop thread, a group with a task waiting there (and a thread) stops
// without waiting: the task's cancellation needs that thread. The loop runs on, and the task
// and the thread end on their own.
TEST(TaskGroup, DestroyedOnALoopThreadItStopsWithoutBlockingTheLoop) {
  auto rt = MustStart(1);
  std::promise<void> task_ended, thread_ended, loop_ran;
  asio::post(rt->Io(), [&] {
    TaskGroup g(rt->Io().get_executor(), Context::Background(), "on_loop");
    ASSERT_FALSE(g.Spawn([&](Context c) { return IdleThenSignal(c, SignalOnEnd(&task_ended)); }));
    ASSERT_FALSE(g.SpawnThread(
        [end = std::make_shared<SignalOnEnd>(&thread_ended)](Context c) { c.Wait(); }));
  });
  asio::post(rt->Io(), [&] { loop_ran.set_value(); });
  auto ran = loop_ran.get_future();
  if (ran.wait_for(kBound) != std::future_status::ready) {
    (void)rt.release();  // its thread is stuck: joining it would hang the test
    FAIL() << "the loop thread is blocked";
  }
  EXPECT_EQ(task_ended.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(thread_ended.get_future().wait_for(kBound), std::future_status::ready);
}

// A blocking Wait on a loop thread is caught where it is called, also when it would return
// at once.
TEST(TaskGroupDeathTest, WaitOnALoopThreadAbortsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "a debug build's check";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = MustStart(1);
        TaskGroup g(rt->Io().get_executor(), Context::Background(), "waited");
        std::promise<void> returned;
        asio::post(rt->Io(), [&] {
          g.Wait();
          returned.set_value();
        });
        returned.get_future().wait();
      },
      "task group waited: blocking Wait on a loop thread");
}

// A coroutine that owns a group: whichever way its body ends, JoinAfter has joined the group's
// tasks before it goes on, and passes on what the body returned or threw.
enum class BodyEnd { kReturns, kThrows, kCancelled };

asio::awaitable<int> Body(TaskGroup* g, BodyEnd end) {
  for (int i = 0; i < 3; ++i) (void)g->Spawn(Idle);
  if (end == BodyEnd::kThrows) throw std::runtime_error("bad body");
  if (end == BodyEnd::kCancelled) co_await Idle(Context::Background());
  co_return 7;
}

struct Outcome {
  std::size_t active_after = 99;
  int value = 0;
  std::string thrown;
};

asio::awaitable<void> OwnGroup(BodyEnd end, Outcome* out, std::promise<void>* started) {
  TaskGroup g(co_await asio::this_coro::executor, Context::Background(), "owned");
  started->set_value();
  try {
    out->value = co_await g.JoinAfter(Body(&g, end));
  } catch (const boost::system::system_error& e) {
    out->thrown = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
  } catch (const std::exception& e) {
    out->thrown = e.what();
  }
  out->active_after = g.Active();
}

TEST(TaskGroup, JoinAfterJoinsOnEveryWayOutOfTheBody) {
  struct Case {
    BodyEnd end;
    int value;
    const char* thrown;
  };
  auto rt = MustStart(2);
  for (const Case& c : {Case{BodyEnd::kReturns, 7, ""}, Case{BodyEnd::kThrows, 0, "bad body"},
                        Case{BodyEnd::kCancelled, 0, "cancelled"}}) {
    SCOPED_TRACE(static_cast<int>(c.end));
    TaskGroup outer(rt->Io().get_executor(), Context::Background(), "outer");
    Outcome out;
    std::promise<void> started;
    ASSERT_FALSE(outer.Spawn([&](Context) { return OwnGroup(c.end, &out, &started); }));
    ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
    // Cancelled: every later co_await of the owner throws, the join's included unless guarded.
    if (c.end == BodyEnd::kCancelled) outer.Stop();
    ASSERT_TRUE(outer.Wait(Bounded()));
    EXPECT_EQ(out.active_after, 0u);
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(out.thrown, c.thrown);
  }
}

// A task (on a strand of its own) that hands n blocking calls to threads of the group, each
// resuming on the task's strand with its result.
asio::awaitable<void> CallMany(TaskGroup* g, int n, std::atomic<int>* good) {
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    std::function<int(Context)> square = [i](Context) { return i * i; };
    Result<int> r = co_await g->CallOnThread<int>(std::move(square));
    const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    const bool on_strand = strand != nullptr && strand->running_in_this_thread();
    if (r.ok() && *r == i * i && on_strand) ++*good;
  }
}

// Under ThreadSanitizer this also shows that no thread releases a copy of a strand's executor
// after handing the result back.
TEST(TaskGroup, CallOnThreadResumesTheTaskOnItsStrandWithTheResult) {
  auto rt = MustStart();
  TaskGroup g(rt->Io().get_executor(), Context::Background(), "test");
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    ASSERT_FALSE(g.Spawn([&](Context) { return CallMany(&g, 25, &good); }));
  }
  ASSERT_TRUE(g.Wait(WithTimeout(Context::Background(), kBound).first));
  EXPECT_EQ(good.load(), 8 * 25);
}

// Under a process limit that allows no more threads, starting one is an error the caller
// gets, and the loop starts with what it could.
TEST(TaskGroup, ThreadLimitIsAnErrorNotTheEndOfTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another uid";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A uid of its own, so that the limit counts only this process.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65533, 65533, 65533) != 0) _exit(10);
    rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) _exit(11);
    auto rt = Runtime::Start(4);
    if (rt.ok()) _exit(12);  // not one thread may start
    asio::io_context io;
    TaskGroup g(io.get_executor(), Context::Background(), "limited");
    Error err = g.SpawnThread([](Context) {});
    if (!err || err.Errno() != EAGAIN) _exit(13);
    if (g.Active() != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::base
