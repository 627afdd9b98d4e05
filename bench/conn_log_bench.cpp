// The connection log's cost on the packet path and its writer's rate: ns per observer call that
// queues a new flow's event, and lines per second the writer turns into JSON on /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "base/line_writer.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "managed/conn_log.h"
#include "managed/conn_telemetry.h"

namespace {

using corvane::managed::ConnectionLog;
using corvane::managed::ConnTelemetry;
namespace base = corvane::base;
namespace tunnel = corvane::tunnel;

tunnel::ConnectionEvent Event(std::uint64_t id) {
  tunnel::ConnectionEvent e;
  e.id = id;
  e.proto = 6;
  e.direction = tunnel::FlowDirection::kInbound;
  e.remote_addr = base::MustParseAddr("100.64.0.2");
  e.remote_port = 40000;
  e.local_addr = base::MustParseAddr("10.200.0.1");
  e.local_port = 443;
  e.started_at = std::chrono::system_clock::now();
  return e;
}

// One observer call per new flow, into a queue with room (a fresh log every 4096 calls).
void BM_ObserverEnqueue(benchmark::State& state) {
  auto telemetry = std::make_shared<ConnTelemetry>();
  auto log = std::make_unique<ConnectionLog>(telemetry, nullptr);
  std::size_t n = 0;
  tunnel::ConnectionEvent e = Event(1);
  for (auto _ : state) {
    if (++n == ConnectionLog::kQueueCap) {
      state.PauseTiming();
      log = std::make_unique<ConnectionLog>(telemetry, nullptr);
      n = 0;
      state.ResumeTiming();
    }
    log->ConnectionEstablished(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserverEnqueue);

// The reference in the same run: the same item built and pushed into the project's general
// bounded queue (a lock and a wake per push), as the log once did.
void BM_ReferenceLockedQueue(benchmark::State& state) {
  auto queue =
      std::make_unique<base::BoundedQueue<corvane::managed::LogFlow>>(ConnectionLog::kQueueCap);
  std::size_t n = 0;
  tunnel::ConnectionEvent e = Event(1);
  for (auto _ : state) {
    if (++n == ConnectionLog::kQueueCap) {
      state.PauseTiming();
      queue =
          std::make_unique<base::BoundedQueue<corvane::managed::LogFlow>>(ConnectionLog::kQueueCap);
      n = 0;
      state.ResumeTiming();
    }
    tunnel::ConnectionEvent copy = e;
    corvane::managed::LogFlow f;
    f.id = copy.id;
    f.proto = copy.proto;
    f.direction = copy.direction;
    f.remote = copy.remote_addr;
    f.remote_port = copy.remote_port;
    f.local = copy.local_addr;
    f.local_port = copy.local_port;
    f.started_at = f.timestamp = copy.started_at;
    f.domain = std::move(copy.domain);
    f.resource_id = std::move(copy.resource_id);
    f.event_type = "established_connection";
    f.status = "NORMAL";
    queue->TryPush(std::move(f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLockedQueue);

// The same with the writer running on /dev/null, as in the daemon: the observer shares the
// queue's lock with it (calls the queue refuses count too).
void BM_ObserverEnqueueWithWriter(benchmark::State& state) {
  auto rt = base::Runtime::Start();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::TaskGroup tasks((*rt)->Io().get_executor(), base::Context::Background(), "bench");
  auto log = std::make_shared<ConnectionLog>(std::make_shared<ConnTelemetry>(), nullptr);
  (void)log->Start(tasks, base::FdWriter(fd));
  tunnel::ConnectionEvent e = Event(1);
  for (auto _ : state) log->ConnectionEstablished(e);
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped_share"] =
      static_cast<double>(log->Dropped()) / static_cast<double>(state.iterations());
  log->Close();
  tasks.Stop();
  tasks.Wait();
  ::close(fd);
}
BENCHMARK(BM_ObserverEnqueueWithWriter);

// The writer draining a full queue into /dev/null, through the output the daemon gives it.
void BM_WriterLines(benchmark::State& state) {
  auto rt = base::Runtime::Start();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto telemetry = std::make_shared<ConnTelemetry>();
  std::int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::TaskGroup tasks((*rt)->Io().get_executor(), base::Context::Background(), "bench");
    auto log = std::make_shared<ConnectionLog>(telemetry, nullptr);
    for (std::size_t i = 0; i < ConnectionLog::kQueueCap; ++i) log->ConnectionClosed(Event(i));
    state.ResumeTiming();
    (void)log->Start(tasks, base::FdWriter(fd, log->OutputContext()));
    log->Close();
    state.PauseTiming();
    tasks.Stop();
    tasks.Wait();
    lines += ConnectionLog::kQueueCap;
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_WriterLines)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
