/*
 * These tests cover how reports of which application owns a connection are decoded, stored, joined
 * with flow statistics and received over a Unix socket. A report arrives as one JSON line, is
 * parsed, and is recorded in a registry keyed by protocol, remote address and remote port; the
 * join then adds up the flows of each known endpoint. The socket tests run the listener on its own
 * thread and share the registry with it, so they poll for results or join the thread before they
 * look.
 */
#include "tunnel/flow_identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "doubles/runtime.h"
#include "tunnel/helpers.h"
#include "tunnel/stage_helpers.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedCaptureLog;

// The result is used unchecked, so pass only text that parses as an address.
base::Addr A(std::string_view s) {
  return *base::ParseAddr(s);
}

TEST(AppFlowIdentity, LenientDecoding) {
  struct Case {
    std::string line;
    std::uint8_t proto;
    std::string addr;
    std::uint16_t port;
    std::string host, app;
  };
  // Keys match in any letter case, unknown keys are skipped, and null leaves the field at its
  // default. When two spellings of one key occur, the later one wins, so the third case gives
  // folded.
  const Case good[] = {
      {R"({"proto":6,"remoteAddr":"100.64.0.9","remotePort":443,"appBundleID":"/usr/bin/git"})", 6,
       "100.64.0.9", 443, "", "/usr/bin/git"},
      {R"({"APPBUNDLEID":"x","remotehost":"h","unknown":[1,2],"proto":null})", 0, "", 0, "h", "x"},
      {R"({"appBundleID":"exact","APPBUNDLEID":"folded"})", 0, "", 0, "", "folded"},
      {R"({})", 0, "", 0, "", ""},
  };
  for (const Case& c : good) {
    auto got = ParseAppFlowIdentity(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().Message();
    EXPECT_EQ(got->proto, c.proto) << c.line;
    EXPECT_EQ(got->remote_addr, c.addr) << c.line;
    EXPECT_EQ(got->remote_port, c.port) << c.line;
    EXPECT_EQ(got->remote_host, c.host) << c.line;
    EXPECT_EQ(got->app_bundle_id, c.app) << c.line;
  }
  // Leniency ends at the values: 300 does not fit 8 bits, 70000 does not fit 16, and a wrong type,
  // a fraction, text after the object or a non-object is refused.
  for (std::string_view bad :
       {R"({"proto":300})", R"({"remotePort":70000})", R"({"remotePort":-1})",
        R"({"remotePort":1.5})", R"({"remoteAddr":5})", R"({"proto":"6"})", R"({"proto":6} x)",
        "not json", "[1]"}) {
    EXPECT_FALSE(ParseAppFlowIdentity(bad)) << bad;
  }
}

// The local address is fixed, so flows to one remote endpoint differ by local_port alone.
FlowKey TCPFlow(std::string_view remote, std::uint16_t port, std::uint16_t local_port) {
  return {6, A("100.64.0.1"), local_port, A(remote), port, 0};
}

TEST(JoinAppTraffic, RowsPerIdentifiedEndpoint) {
  FlowIdentityRegistry reg;
  // Record returns an error object, so false means the entry was stored.
  ASSERT_FALSE(reg.Record(6, "100.64.0.9", 443, "", "com.example.first"));
  ASSERT_FALSE(reg.Record(6, "100.64.0.9", 443, "", "com.example.app"));      // the later wins
  ASSERT_FALSE(reg.Record(6, "100.64.0.7", 22, "ssh.corp", "/usr/bin/ssh"));  // no live flow
  ASSERT_FALSE(reg.Record(6, "::ffff:100.64.0.5", 80, "", "mapped"));

  std::unordered_map<FlowKey, FlowStats> flows;
  FlowStats s1, s2, s3, s4;
  s1.tx_bytes = 100, s1.rx_bytes = 1000;
  s2.tx_bytes = 5, s2.rx_bytes = 7;
  // These two flows differ only in local port and fold into one row: 2 connections, 100 + 5 = 105
  // bytes sent and 1000 + 7 = 1007 received.
  flows[TCPFlow("100.64.0.9", 443, 50000)] = s1;
  flows[TCPFlow("100.64.0.9", 443, 50001)] = s2;
  flows[TCPFlow("100.64.0.8", 443, 50002)] = s3;  // no identity
  flows[TCPFlow("100.64.0.5", 80, 50003)] = s4;   // reported in mapped form: no match

  auto rows = JoinAppTraffic(flows, reg.Snapshot());
  // A row needs both sides: an identity without a flow gives none, and neither does a flow without
  // an identity.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].app_bundle_id, "com.example.app");
  EXPECT_EQ(rows[0].remote_addr, "100.64.0.9");
  EXPECT_EQ(rows[0].remote_port, 443);
  EXPECT_EQ(rows[0].proto, 6);
  EXPECT_EQ(rows[0].remote_host, "");
  EXPECT_EQ(rows[0].connections, 2);
  EXPECT_EQ(rows[0].tx_bytes, 105u);
  EXPECT_EQ(rows[0].rx_bytes, 1007u);
}

TEST(FlowIdentityRegistry, RecordRejectsNonAddresses) {
  FlowIdentityRegistry reg;
  // An empty string, a host name and an address with a port attached are all refused, and nothing
  // is stored for them.
  for (std::string_view bad : {"", "host.example", "100.64.0.9:443"}) {
    base::Error err = reg.Record(6, bad, 1, "", "x");
    ASSERT_TRUE(err) << bad;
    // rfind with position 0 looks only at the start, so this tests for a prefix.
    EXPECT_EQ(err.Message().rfind("parse remoteAddr: ", 0), 0u) << err.Message();
  }
  EXPECT_EQ(reg.Size(), 0u);
}

TEST(FlowIdentityRegistry, SweepByAgeAndLiveFlows) {
  testing::TestClock clock;
  FlowIdentityRegistry reg(clock.Fn());
  // The keys must equal what Record builds from the same protocol, address and port, since the
  // snapshot is searched with them.
  const PeerFlowKey old{6, A("100.64.0.1"), 1}, old_live{6, A("100.64.0.2"), 1},
      young{6, A("100.64.0.3"), 1};
  reg.Record(6, "100.64.0.1", 1, "", "old");
  reg.Record(6, "100.64.0.2", 1, "", "old but live");
  clock.Advance(70s);
  reg.Record(6, "100.64.0.3", 1, "", "young");
  clock.Advance(30s);  // 100 s and 30 s old

  // The limit is 90 s. The first two entries are 100 s old, and only the one in the live set
  // stays; the third is 30 s old and stays without being live.
  reg.Sweep(std::unordered_set<PeerFlowKey>{old_live}, 90s);
  auto snap = reg.Snapshot();
  EXPECT_FALSE(snap.count(old));
  EXPECT_TRUE(snap.count(old_live));
  EXPECT_TRUE(snap.count(young));
  // No engine: nothing is live.
  reg.Sweep(std::nullopt, 90s);
  snap = reg.Snapshot();
  EXPECT_FALSE(snap.count(old_live));
  EXPECT_TRUE(snap.count(young));
}

TEST(FlowIdentityRegistry, BoundedInEntriesAndValueSizes) {
  FlowIdentityRegistry reg;
  // The loop varies only the 16-bit port. With more than 65536 entries the cast would wrap and
  // repeat a key, and the registry would never fill.
  static_assert(FlowIdentityRegistry::kMaxEntries <= 65536);
  for (std::size_t i = 0; i < FlowIdentityRegistry::kMaxEntries; ++i)
    ASSERT_FALSE(reg.Record(6, "100.64.0.1", static_cast<std::uint16_t>(i), "", "a"));
  EXPECT_TRUE(reg.Record(6, "100.64.0.2", 1, "", "new"));       // full: a new endpoint is refused
  EXPECT_FALSE(reg.Record(6, "100.64.0.1", 5, "", "updated"));  // a known one is updated
  // The inner parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(reg.Snapshot()[(PeerFlowKey{6, A("100.64.0.1"), 5})].app_bundle_id, "updated");
  EXPECT_EQ(reg.Size(), FlowIdentityRegistry::kMaxEntries);

  FlowIdentityRegistry small;
  // The longest values accepted are 4096 bytes for the application and 255 for the host. One byte
  // more in either is an error, and exactly both limits together pass.
  EXPECT_TRUE(small.Record(6, "100.64.0.1", 1, "", std::string(4097, 'p')));
  EXPECT_TRUE(small.Record(6, "100.64.0.1", 1, std::string(256, 'h'), "a"));
  EXPECT_FALSE(small.Record(6, "100.64.0.1", 1, std::string(255, 'h'), std::string(4096, 'p')));
}

// Retries for about 5 s (500 tries, 10 ms apart), because the listener's thread may not have bound
// the socket yet. Returns -1 if it never answers; otherwise the caller owns the descriptor.
int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds. The structure was zeroed, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  for (int i = 0; i < 500; ++i) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return -1;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that would
// end the whole test program.
void Send(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Waits until the connection is closed by the listener.
bool ClosedByPeer(int fd, base::Duration within) {
  // Only whole seconds are passed on. Anything under one second would become 0, which switches the
  // time-out off, so callers should wait at least 1 s.
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(within).count()),
             0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  // Blocks for one byte. Getting data or running out of time both give false.
  const ssize_t n = ::recv(fd, &c, 1, 0);
  // Data the listener left unread turns its close into a reset.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Runs a listener on its own thread over a socket in a folder of its own. Tests start it with
// Start, or build it by hand when it needs settings before Run; TearDown stops whichever was
// started.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and counter keep parallel runs and successive tests out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("flowid-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Neither the folder nor sub exists yet, so the listener has to create them before it can
    // bind.
    path_ = (dir_ / "sub" / "flow_id.sock").string();
  }
  void Start(base::Duration idle) {
    listener_ = std::make_unique<FlowIdentityListener>(corvane::testing::TestRuntime(), path_,
                                                       registry_, idle);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    // The init capture copies the context, which must outlive this function, and gives the lambda
    // a plain variable in place of a structured binding.
    runner_ = std::thread([this, c = c] { result_ = listener_->Run(c); });
  }
  // Cancelling comes before joining, since Run goes on until its context ends. A test that joined
  // the thread itself leaves it not joinable, hence the check.
  void TearDown() override {
    if (stop_) stop_();
    if (runner_.joinable()) runner_.join();
    std::filesystem::remove_all(dir_);
  }
  // Polls for up to 5 s, because reports are recorded on the listener's side at a time the test
  // cannot know.
  bool WaitFor(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (registry_->Size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline int counter = 0;
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<FlowIdentityRegistry> registry_ = NewFlowIdentityRegistry();
  std::unique_ptr<FlowIdentityListener> listener_;
  base::CancelFunc stop_;
  std::thread runner_;
  // Written by the runner thread, so read it only after runner_ has been joined.
  base::Error result_;
};

TEST_F(Listener, LinesBadLinesAndTheLastLineWithoutNewline) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  Start(60s);
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the socket file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The empty object decodes but has no address, so recording it fails; the second line fails to
  // decode. That gives one log record of each kind, and the connection stays open for the lines
  // that follow.
  Send(fd, "{}\nnot json\r\n");
  Send(fd, R"({"proto":6,"remoteAddr":"100.64.0.9","remotePort":443,"appBundleID":"a"})"
           "\r\n");
  // No newline ends this line. Shutting down the sending side marks the end of the data, and the
  // listener must still take the rest as a line.
  Send(fd, R"({"proto":17,"remoteAddr":"100.64.0.9","remotePort":53,"appBundleID":"b"})");
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ClosedByPeer(fd, 5s));
  ::close(fd);
  ASSERT_TRUE(WaitFor(2));
  auto snap = registry_->Snapshot();
  EXPECT_EQ(snap[(PeerFlowKey{6, A("100.64.0.9"), 443})].app_bundle_id, "a");
  EXPECT_EQ(snap[(PeerFlowKey{17, A("100.64.0.9"), 53})].app_bundle_id, "b");
  auto record_failed = logs->Records("tunnel.flow_identity.record_failed");
  ASSERT_EQ(record_failed.size(), 1u);
  EXPECT_EQ(record_failed[0].Attr("err").rfind("parse remoteAddr: ", 0), 0u);
  EXPECT_EQ(logs->Records("tunnel.flow_identity.parse_failed").size(), 1u);
  EXPECT_TRUE(logs->Records("tunnel.flow_identity.read_failed").empty());
}

TEST_F(Listener, OverlongLineClosesWithADebugLine) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  Start(60s);
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  // 70000 bytes without a newline are more than the listener accepts as one line.
  std::string big(70000, 'x');
  // Sends from a second thread, as send can block once the socket buffer is full and the listener
  // has stopped reading.
  std::thread sender([&] { ::send(fd, big.data(), big.size(), MSG_NOSIGNAL); });
  EXPECT_TRUE(ClosedByPeer(fd, 5s));
  sender.join();
  ::close(fd);
  // The connection may be seen closed before the log line is written, so this polls for up to 10
  // s.
  for (int i = 0; i < 1000 && logs->Records("tunnel.flow_identity.read_failed").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  auto failed = logs->Records("tunnel.flow_identity.read_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::LogLevel::kDebug);
}

TEST_F(Listener, IdleConnectionClosedSilentlyAndLeftoverFileReplaced) {
  // A leftover file at the path would make bind fail unless the listener removes it first. The
  // folder is made here because the listener has not run yet.
  std::filesystem::create_directories(dir_ / "sub");
  { std::ofstream(path_) << "left by a crashed run"; }
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  Start(300ms);
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByPeer(fd, 5s));
  ::close(fd);
  // An idle close is routine and must not be logged as a failed read.
  EXPECT_TRUE(logs->Records("tunnel.flow_identity.read_failed").empty());
}

// Bytes that trickle in without ever ending a line do not keep the connection open.
TEST_F(Listener, TheIdleTimeOutRunsPerLine) {
  // The bytes below come 100 ms apart, well within the 500 ms. A timer restarted by each byte
  // would never run out, while one that runs per line closes the connection.
  Start(500ms);
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    ::send(fd, "{", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    char c;
    // Looks without blocking, so the pace of one byte every 100 ms holds while the connection is
    // open.
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(closed);
  // The loop could send for about 4 s, so a close within 3 s shows that it came while bytes were
  // still arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  ::close(fd);
}

TEST_F(Listener, EndsWithItsContextAndClosesReporters) {
  Start(60s);
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  stop_();
  // Joining here makes result_ readable, and TearDown then skips its own join.
  runner_.join();
  // Being cancelled is the normal end of Run and is not reported as an error.
  EXPECT_FALSE(result_) << result_.Message();
  EXPECT_TRUE(ClosedByPeer(fd, 5s));
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(path_)) << "the socket file stays for the next start";
}

TEST_F(Listener, RefusesOtherUsers) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  listener_ = std::make_unique<FlowIdentityListener>(corvane::testing::TestRuntime(), path_,
                                                     registry_, 60s);
  // The check has to be in place before Run begins, which is why this test does not use Start. It
  // refuses every user.
  listener_->SetPeerCheck([](std::uint32_t) { return false; });
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  stop_ = cancel;
  runner_ = std::thread([this, c = c] { result_ = listener_->Run(c); });
  // Connecting still succeeds, because the kernel completes it before the listener looks at who is
  // calling.
  const int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  // The listener may already have closed the connection: the send can fail.
  const std::string line =
      R"({"proto":6,"remoteAddr":"100.64.0.9","remotePort":443,"appBundleID":"a"})"
      "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByPeer(fd, 5s));
  ::close(fd);
  EXPECT_EQ(registry_->Size(), 0u);
  EXPECT_EQ(logs->Records("tunnel.flow_identity.rejected").size(), 1u);
}

// Each reporting connection's thread is joined once it ends: many short connections leave
// no stacks behind.
TEST_F(Listener, FinishedConnectionsAreReaped) {
  // Reads the mapped address space in KiB. This counts a stack that is mapped even if hardly
  // touched; 0 means the line was not found.
  auto vm_kib = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
    return 0ul;
  };
  Start(60s);
  const std::string line = R"({"proto":6,"remoteAddr":"100.64.0.9","remotePort":443})"
                           "\n";
  auto once = [&] {
    const int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    Send(fd, line);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd, 5s));
    ::close(fd);
  };
  // One round before the measurement puts first-time allocations into the baseline.
  once();
  const auto before = vm_kib();
  for (int i = 0; i < 300; ++i) once();
  // Unjoined, each thread would keep its stack mapped (8 MiB by default: 2.4 GiB in all);
  // joined, the stacks are reused and only a malloc arena or two may come on top.
  EXPECT_LT(vm_kib(), before + 1024 * 1024);
}

TEST_F(Listener, AtMostSoManyConnectionsAtOnce) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  Start(60s);
  std::vector<int> held;
  for (std::size_t i = 0; i < FlowIdentityListener::kMaxConnections; ++i) {
    held.push_back(Connect(path_));
    ASSERT_GE(held.back(), 0);
    // Once it reports, the listener has taken it in.
    Send(held.back(),
         R"({"proto":6,"remoteAddr":"100.64.1.1","remotePort":)" + std::to_string(i + 1) + "}\n");
    // Each connection reports a port of its own, so the registry grows by one per connection and
    // its size tells how many were taken in.
    ASSERT_TRUE(WaitFor(i + 1));
  }
  const int extra = Connect(path_);
  ASSERT_GE(extra, 0);
  // The kernel accepts the extra connection, so the refusal shows only as a close.
  EXPECT_TRUE(ClosedByPeer(extra, 5s));
  ::close(extra);
  // Checked before the retries below, which may add refusals of their own.
  EXPECT_EQ(logs->Records("tunnel.flow_identity.rejected").size(), 1u);
  ::close(held.back());
  // Removes the closed descriptor, so that the loop at the end does not close it a second time.
  held.pop_back();
  // A place is free again once a connection ends.
  bool recorded = false;
  // The listener notices the ended connection in its own time, so early attempts may still be
  // refused.
  for (int i = 0; i < 1000 && !recorded; ++i) {
    const int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    const std::string report = R"({"proto":6,"remoteAddr":"100.64.2.2","remotePort":1})"
                               "\n";
    (void)::send(fd, report.data(), report.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ClosedByPeer(fd, 5s);
    ::close(fd);
    // A refused connection is closed too. Only the recorded report, under an address not used
    // above, proves that this one was let in.
    recorded = registry_->Snapshot().count(PeerFlowKey{6, A("100.64.2.2"), 1}) > 0;
    if (!recorded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(recorded);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace corvane::tunnel
