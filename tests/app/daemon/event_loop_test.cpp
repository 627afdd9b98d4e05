/*
 * Drives the event-stream loop through failed connections, a first event, silence and a stop, and
 * checks what reaches the app state, the handler and the log. Waits and silence run on a virtual
 * clock, so minutes pass at once, while bytes from the fake server cross a real socket and need
 * real time on the io_context. The tests that start a loop build the clock, transport, recorders
 * and log first, because the loop works on them until it stops.
 */
#include "app/daemon/event_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fake_server.h"

namespace corvane::app::daemon {
namespace {

namespace asio = boost::asio;
using fakes::FakeServer;
using namespace std::chrono_literals;

// Records what the loop does to the app's state, with the virtual time of each call.
class RecordingAppState : public DaemonAppState {
 public:
  explicit RecordingAppState(Clock& clock) : clock_(clock) {}
  DaemonState Daemon() const override { return daemon_; }
  void SetDaemon(DaemonState s) override {
    daemon_ = s;
    calls.push_back("daemon=" + std::to_string(static_cast<int>(s)));
  }
  // Only SetDaemon changes daemon_; the two Mark calls just record, so Daemon() shows what the
  // loop set itself.
  void MarkDaemonReachable() override { calls.push_back("reachable"); }
  void MarkDaemonUnreachable(Duration grace) override {
    calls.push_back("unreachable grace=" + std::to_string(grace / 1s));
    drops.push_back(clock_.Now());
  }
  std::vector<std::string> calls;
  std::vector<Duration> drops;

 private:
  Clock& clock_;
  DaemonState daemon_ = DaemonState::kUnreachable;
};

class RecordingHandler : public DaemonEventHandler {
 public:
  // Finishes without suspending and shares one log with the events, so the order of entries shows
  // whether the snapshot came first.
  asio::awaitable<void> FetchAndApplySnapshot() override {
    log.push_back("snapshot");
    co_return;
  }
  void HandleSSEEvent(const SSEEvent& e) override { log.push_back(e.type + ":" + e.data); }
  std::vector<std::string> log;
};

TEST(EventStreamLoop, NoDaemonBacksOffDoublingToThirtySeconds) {
  asio::io_context io;
  VirtualClock clock(io);
  UnixSocketClient transport("/nonexistent-corvane/daemon.sock", clock);
  RecordingAppState app(clock);
  RecordingHandler handler;
  LogStore store(clock);
  std::vector<std::string> lines;
  AppLog log(store, clock, LogLevel::kDebug,
             [&](std::string_view line) { lines.emplace_back(line); });
  auto loop = EventStreamLoop::Create(io.get_executor(), transport, app, handler, log.For("Daemon"),
                                      clock, [] { return Duration(250ms); });
  const Duration start = clock.Now();
  loop->Start();
  // Advancing by zero runs the first attempt at the start time. Nine steps of 31 s then give 279
  // s, well over the 92.75 s that the seven expected waits add up to.
  clock.Advance(0s);
  for (int i = 0; i < 9; ++i) clock.Advance(31s);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < app.drops.size(); ++i)
    gaps.push_back(app.drops[i] - app.drops[i - 1]);
  ASSERT_GE(app.drops.size(), 8u);
  EXPECT_EQ(app.drops[0], start);
  // The waits are 1, 2, 4, 8, 16, then 30 s instead of 32, each plus the 250 ms from the callback.
  // The cap applies before that addition, hence 30250 ms.
  const std::vector<Duration> want = {1250ms, 2250ms, 4250ms, 8250ms, 16250ms, 30250ms, 30250ms};
  EXPECT_EQ(std::vector<Duration>(gaps.begin(), gaps.begin() + 7), want);
  EXPECT_TRUE(handler.log.empty());
  // Each attempt logs the connect failure, each wait its length with one decimal.
  std::vector<std::string> waits;
  for (const auto& line : lines) {
    if (auto at = line.find("msg=daemon_client.reconnect.retrying delay_s=");
        at != std::string::npos) {
      std::string wait = line.substr(line.find("delay_s=") + 8);
      waits.push_back(wait.substr(0, wait.find_first_of(" \n")));
    }
  }
  ASSERT_GE(waits.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 7),
            (std::vector<std::string>{"1.2", "2.2", "4.2", "8.2", "16.2", "30.2", "30.2"}));
  EXPECT_NE(lines.front().find("msg=daemon_client.sse.stopped err="), std::string::npos)
      << lines.front();
  // Stopping during the back-off ends the loop without another attempt.
  loop->Stop();
  const std::size_t drops = app.drops.size();
  // 120 s is longer than the longest wait, so a timer that survived Stop would fire and add a
  // drop.
  clock.Advance(120s);
  EXPECT_EQ(app.drops.size(), drops);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(EventStreamLoop, FirstEventTakesASnapshotAndSilenceIsAbandoned) {
  std::atomic<int> connections{0};
  // The script runs on the server's own thread, hence the atomic counter. After both events it
  // stays silent with the connection open, so the client has to end it.
  FakeServer server([&](int fd) {
    ++connections;
    FakeServer::Write(
        fd,
        "HTTP/1.1 200 OK\r\n\r\nevent: connection_state\ndata: {\"status\":\"idle\"}\n\n"
        "event: ping\ndata: {}\n\n");
    FakeServer::WaitClosed(fd);
  });
  asio::io_context io;
  VirtualClock clock(io);
  UnixSocketClient transport(server.Path(), clock);
  RecordingAppState app(clock);
  RecordingHandler handler;
  LogStore store(clock);
  std::vector<std::string> lines;
  AppLog log(store, clock, LogLevel::kDebug,
             [&](std::string_view line) { lines.emplace_back(line); });
  auto loop = EventStreamLoop::Create(io.get_executor(), transport, app, handler, log.For("Daemon"),
                                      clock, [] { return Duration(0); });
  loop->Start();
  // Socket traffic needs real time, so this polls in 1 ms runs, while the virtual clock stands
  // still and the silence measured below starts at zero.
  for (int i = 0; i < 5000 && handler.log.size() < 3; ++i) io.run_for(1ms);
  EXPECT_EQ(handler.log, (std::vector<std::string>{
                             "snapshot", "connection_state:{\"status\":\"idle\"}", "ping:{}"}));
  EXPECT_EQ(app.calls, (std::vector<std::string>{"daemon=2", "reachable"}));
  EXPECT_TRUE(loop->Connected());
  clock.Advance(45s);
  EXPECT_TRUE(app.drops.empty());
  // Exactly 45 s of silence is still allowed, so the first advance drops nothing; the loop must
  // notice the excess within these 5 s.
  clock.Advance(5s);
  ASSERT_EQ(app.drops.size(), 1u);
  EXPECT_FALSE(loop->Connected());
  EXPECT_EQ(app.Daemon(), DaemonState::kUnreachable);
  // The watchdog's cancellation is an expiry, not a stream failure.
  auto count = [&](std::string_view msg) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(msg) != std::string::npos; });
  };
  EXPECT_EQ(count("msg=daemon_client.sse.expired reason=idle_timeout action=reconnect"), 1);
  EXPECT_EQ(count("daemon_client.sse.stopped"), 0);
  // The next connection comes after 1 s and again starts with a snapshot.
  clock.Advance(1s);
  for (int i = 0; i < 5000 && handler.log.size() < 6; ++i) io.run_for(1ms);
  EXPECT_EQ(connections.load(), 2);
  ASSERT_EQ(handler.log.size(), 6u);
  EXPECT_EQ(handler.log[3], "snapshot");
  loop->Stop();
  io.run_for(10ms);
  EXPECT_EQ(app.drops.size(), 1u);
}

TEST(EventStreamLoop, IsSSEStale) {
  // Without a first time nothing is stale, however late it is. Otherwise the limit is strict: 55 s
  // - 10 s = 45 s passes, one nanosecond more does not.
  EXPECT_FALSE(EventStreamLoop::IsSSEStale(std::nullopt, 1000s));
  EXPECT_FALSE(EventStreamLoop::IsSSEStale(10s, 55s));
  EXPECT_TRUE(EventStreamLoop::IsSSEStale(10s, 55s + 1ns));
}

}  // namespace
}  // namespace corvane::app::daemon
