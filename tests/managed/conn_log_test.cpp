/*
 * Feeds connection, access and DNS events to a ConnectionLog and checks the JSON lines that reach
 * its write function. The log puts events on a bounded queue, and a writer running in the
 * fixture's task group turns them into text, taking device and resource names from the telemetry's
 * current frame. Because that writer runs beside the test thread, the tests share output under a
 * mutex and read it after polling with WaitFor or after Close. SetFrame and Start therefore come
 * before the events, and the tasks are awaited before the fixture's members go away.
 */
#include "managed/conn_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "doubles/wait.h"
#include "managed/conn_telemetry.h"

namespace corvane::managed {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;

agent::NetMapFrame Frame() {
  agent::NetMapFrame f;
  f.self.hostname = "laptop";
  f.self.overlay_ipv4 = "100.64.0.1";
  agent::NetMapPeer p;
  p.device_id = "dev-b";
  p.hostname = "server<b>";
  p.user_id = "u1";
  p.public_key = std::string(43, 'A') + "=";
  p.overlay_ipv4 = "100.64.0.2";
  f.peers = {p};
  agent::NetMapResource r;
  // The access attempt below carries this same id, and its blocked line is expected to show the
  // name and address given here.
  r.id = "r1";
  r.name = "ssh";
  r.type = "host";
  r.address = "100.64.0.2:22";
  r.access.state = "locked";
  r.access.reason = "approval_required";
  f.self.resources = {r};
  return f;
}

tunnel::ConnectionEvent Closed() {
  tunnel::ConnectionEvent e;
  e.id = 7;
  e.proto = 6;
  e.direction = tunnel::FlowDirection::kOutbound;
  e.remote_addr = base::MustParseAddr("::ffff:100.64.0.2");
  e.remote_port = 22;
  e.local_addr = base::MustParseAddr("100.64.0.1");
  e.local_port = 40000;
  e.tx_bytes = 10;
  e.rx_bytes = 20;
  e.started_at = base::SystemTime(std::chrono::seconds(1700000000));
  // The extra 999 microseconds show that the two outputs differ in precision: the end is printed
  // as 22:13:21.500999Z, while duration_ms is 1500, cut down and not rounded up to 1501.
  e.ended_at = e.started_at + 1500ms + 999us;
  e.resource_id = "r1";
  e.path.peer_key_hex = std::string(64, '0');
  return e;
}

// Func hands out a closure that holds a pointer to this object, so a Capture must stay in place
// and outlive the writer. Appending takes the lock because the writer and the test's reads of the
// text run on different threads.
struct Capture {
  std::mutex mu;
  std::string out;
  base::WriteFunc Func() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      out.append(b);
      // An empty Error means success, so the writer carries on with the next line.
      return base::Error{};
    };
  }
};

class ConnectionLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = base::Runtime::Start();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
    tasks_ = std::make_unique<base::TaskGroup>(rt_->Io().get_executor(),
                                               base::Context::Background(), "test");
    telemetry_ = std::make_shared<ConnTelemetry>();
    // The id given here and the frame's own hostname come back as dev-a and laptop in the device
    // and reported_by objects of the lines.
    telemetry_->SetFrame("dev-a", Frame());
  }
  // Members are destroyed in reverse order, capture_ before tasks_, so a task still running then
  // could write into a dead buffer. Waiting here rules that out.
  void TearDown() override {
    tasks_->Stop();
    tasks_->Wait();
  }
  std::string Output() {
    std::lock_guard lock(capture_.mu);
    return capture_.out;
  }
  std::unique_ptr<base::Runtime> rt_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::shared_ptr<ConnTelemetry> telemetry_;
  Capture capture_;
};

// Three of the four events must give a line. The established one is sent first on purpose: if it
// were written, it would stand ahead of the closed line, and the prefix comparison below would
// fail.
TEST_F(ConnectionLogWriterTest, LinesInKeyOrder) {
  ConnectionLog log(telemetry_, nullptr);
  ASSERT_FALSE(log.Start(*tasks_, capture_.Func()));
  // Outbound and established with no resolver: no peer path, no line.
  auto established = Closed();
  established.path = {};
  log.ConnectionEstablished(established);
  log.ConnectionClosed(Closed());
  auto failed = Closed();
  failed.failed = true;
  log.ConnectionClosed(failed);
  tunnel::AccessAttempt attempt;
  attempt.id = 9;
  attempt.proto = 6;
  attempt.resource_id = "r1";
  attempt.dst_addr = base::MustParseAddr("100.64.0.2");
  attempt.dst_port = 22;
  attempt.packets = 3;
  attempt.bytes = 180;
  // The blocked line takes its timestamp from this value: 1700000000 seconds is
  // 2023-11-14T22:13:20Z.
  attempt.first_seen = base::SystemTime(std::chrono::seconds(1700000000));
  log.AccessAttempted(attempt);
  ASSERT_TRUE(WaitFor([&] {
    const std::string o = Output();
    return std::count(o.begin(), o.end(), '\n') >= 3;
  })) << Output();
  log.Close();
  const std::string out = Output();
  // The whole line is compared as text, so the order of the keys is part of the contract, as are
  // fields that stay present when empty. The timestamp equals ended_at, not started_at.
  const std::string closed =
      R"({"event_type":"closed_connection","timestamp":"2023-11-14T22:13:21.500999Z","status":"NORMAL",)"
      R"("connection":{"id":"7","protocol":"tcp","direction":"outbound","client_ip":"",)"
      R"("client_overlay_ip":"100.64.0.1","client_port":40000,"resource_ip":"100.64.0.2",)"
      R"("resource_port":22,"domain":"","tx_bytes":10,"rx_bytes":20,"packets":0,)"
      R"("started_at":"2023-11-14T22:13:20Z","ended_at":"2023-11-14T22:13:21.500999Z",)"
      R"("duration_ms":1500,"path":"direct","relay_region":""},)"
      R"("device":{"id":"dev-a","hostname":"laptop"},"user":{"id":""},)"
      R"("resource":{"id":"","name":"","address":""},)"
      R"("reported_by":{"id":"dev-a","hostname":"laptop","role":"client"}})"
      "\n";
  EXPECT_EQ(out.substr(0, closed.size()), closed);
  // The same event with failed set keeps its time and changes the event type and status.
  EXPECT_NE(
      out.find(
          R"("event_type":"failed_connection","timestamp":"2023-11-14T22:13:21.500999Z","status":"CONNECTION_FAILED")"),
      std::string::npos);
  EXPECT_NE(
      out.find(
          R"("event_type":"blocked_connection","timestamp":"2023-11-14T22:13:20Z","status":"BLOCKED")"),
      std::string::npos);
  // Just the blocked line can match this, since the closed line above is expected with empty
  // resource fields even though its event also carries r1.
  EXPECT_NE(out.find(R"("resource":{"id":"r1","name":"ssh","address":"100.64.0.2:22"})"),
            std::string::npos)
      << out;
}

// A writer held up by its output: the queue fills, the rest is counted, and everything queued
// is written once the output moves again.
TEST_F(ConnectionLogWriterTest, FullQueueCountsDrops) {
  ConnectionLog log(telemetry_, nullptr);
  std::mutex gate;
  // The gate is taken before Start, so the writer's first call is certain to block on it.
  std::unique_lock hold(gate);
  std::atomic<bool> writing{false};
  std::atomic<int> lines{0};
  ASSERT_FALSE(log.Start(*tasks_, [&](std::string_view b) {
    // Set before waiting for the gate, so the test can tell that the first item has left the
    // queue. Without that, the item might still take up a slot and the drop count would be 2
    // instead of 1.
    writing = true;
    std::lock_guard pass(gate);
    lines += static_cast<int>(std::count(b.begin(), b.end(), '\n'));
    return base::Error{};
  }));
  // The first item reaches the writer, which then waits on the output with the queue empty.
  log.ConnectionClosed(Closed());
  ASSERT_TRUE(WaitFor([&] { return writing.load(); }));
  // The writer holds one item, so kQueueCap of these fill the queue and the one left over is
  // dropped.
  for (std::size_t i = 0; i < ConnectionLog::kQueueCap + 1; ++i) log.ConnectionClosed(Closed());
  EXPECT_EQ(log.Dropped(), 1u);
  hold.unlock();
  ASSERT_TRUE(WaitFor([&] {
    // The item held by the writer plus a full queue make kQueueCap + 1 lines out of the kQueueCap
    // + 2 events sent.
    return lines.load() == static_cast<int>(ConnectionLog::kQueueCap) + 1;
  })) << lines.load();
  log.Close();
}

// The writer runs until Close: what the engines report after the tasks' context ended (while
// they stop) is still written.
TEST_F(ConnectionLogWriterTest, WritesUntilClosedAfterTheTasksEnd) {
  ConnectionLog log(telemetry_, nullptr);
  ASSERT_FALSE(log.Start(*tasks_, capture_.Func()));
  tasks_->Stop();
  log.ConnectionClosed(Closed());
  // Close returns after the queued line is written, which is why the output can be checked next
  // without polling.
  log.Close();
  EXPECT_NE(Output().find(R"("event_type":"closed_connection")"), std::string::npos) << Output();
}

// Standard output whose reader stopped reading: Close gives up after its bound, and the writer,
// released by the output's context, ends (the tasks can be awaited) without writing more.
TEST_F(ConnectionLogWriterTest, CloseLetsGoOfAWriterStuckOnItsOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The pipe is shrunk to 4096 bytes and its read end is never read. A closed line is over 600
  // bytes, so the 64 events below would need more than 38000 and the write must block.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  auto log = std::make_shared<ConnectionLog>(telemetry_, nullptr);
  // The write function is bound to the log's own output context. That link is what lets Close free
  // a write that is blocked on the pipe.
  ASSERT_FALSE(log->Start(*tasks_, base::FdWriter(fds[1], log->OutputContext())));
  // Far more than the pipe holds.
  for (int i = 0; i < 64; ++i) log->ConnectionClosed(Closed());
  const auto start = std::chrono::steady_clock::now();
  log->Close();
  // A quicker return would mean that the writer was not stuck, and the checks that follow would
  // then prove nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms) << "the writer cannot have ended";
  EXPECT_TRUE(log->OutputContext().Done());
  tasks_->Stop();
  // Both pipe ends stay open until the wait is over, so the writer can end just through its
  // context and not through a broken pipe. The time limit turns a writer that never ends into a
  // failed expectation at this point.
  auto [bound, release] = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(tasks_->Wait(bound));
  release();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A lookup of a locked name is one blocked line per window, however often it is repeated.
TEST_F(ConnectionLogWriterTest, LockedLookupIsOneLine) {
  agent::NetMapFrame f = Frame();
  agent::NetMapResource r;
  r.id = "r2";
  r.name = "secret";
  r.type = "dns";
  r.address = "secret.corp.test";
  r.access.state = "locked";
  r.access.reason = "approval_required";
  f.self.resources.push_back(r);
  telemetry_->SetFrame("dev-a", f);
  auto log = std::make_shared<ConnectionLog>(telemetry_, nullptr);
  // Queries are given to the telemetry, not to the log. This link is what carries a blocked lookup
  // from one to the other.
  telemetry_->AttachLog(log);
  ASSERT_FALSE(log->Start(*tasks_, capture_.Func()));
  dnsd::QueryEvent q;
  q.name = "secret.corp.test";
  q.type = 1;
  q.addrs = {base::MustParseAddr("10.1.0.9")};
  telemetry_->ObserveQuery(q);
  telemetry_->ObserveQuery(q);
  log->Close();
  const std::string out = Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(R"("event_type":"blocked_connection")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("protocol":"udp","direction":"outbound")"), std::string::npos) << out;
  // A lookup has an answer but no connection, so the line shows the answered address with port 0.
  EXPECT_NE(out.find(R"("resource_ip":"10.1.0.9","resource_port":0,"domain":"secret.corp.test")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("resource":{"id":"r2","name":"secret","address":"secret.corp.test"})"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace corvane::managed
