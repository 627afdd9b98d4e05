/*
 * Checks the metrics endpoint from its address setting to its socket: which listen addresses are
 * accepted, which peers count as overlay, how values and labels become Prometheus text, and which
 * families a snapshot yields. These tests work on plain values and strings. The last test runs the
 * real listener in a task group on a one-thread runtime, and needs an answered request before the
 * stop so that a connection is open at that moment.
 */
#include "managed/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/runtime.h"
#include "base/task_group.h"
#include "doubles/wait.h"

namespace corvane::managed {
namespace {

namespace asio = boost::asio;

TEST(ValidateMetricsAddrTest, Cases) {
  struct Case {
    const char* addr;
    bool ok;
    bool sentinel;     // refused with the loopback-or-private error
    const char* text;  // part of the message
  };
  // Loopback and private addresses pass, but the overlay ranges don't, even though
  // fd48:e067:47b4::5 is as much a unique local address as the accepted fd00::1. IPv4-mapped and
  // zoned forms are refused too, and "localhost" must be in lower case. Port and syntax mistakes
  // give errors other than the sentinel.
  const Case cases[] = {
      {"localhost:9464", true, false, ""},
      {"127.0.0.1:9464", true, false, ""},
      {"192.168.1.10:9464", true, false, ""},
      {"10.1.2.3:1", true, false, ""},
      {"[::1]:65535", true, false, ""},
      {"[fd00::1]:9464", true, false, ""},
      {":9464", false, true, "listens on every interface"},
      {"0.0.0.0:9464", false, true, "\"0.0.0.0:9464\""},
      {"8.8.8.8:9464", false, true, ""},
      {"100.64.1.2:9464", false, true, ""},
      {"[fd48:e067:47b4::5]:9464", false, true, ""},
      {"[::ffff:192.168.1.1]:9464", false, true, ""},
      {"[fe80::1%eth0]:9464", false, true, ""},
      {"LOCALHOST:9464", false, true, "is not an IP address or localhost"},
      {"127.0.0.1:0", false, false, "needs a port between 1 and 65535"},
      {"127.0.0.1:65536", false, false, "needs a port between 1 and 65535"},
      {"127.0.0.1", false, false, "must be host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const base::Error err = ValidateMetricsAddr(c.addr);
    // An error object tests true when it holds an error, so its negation means the address was
    // accepted.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) continue;
    EXPECT_EQ(err.Is(ErrMetricsAddr), c.sentinel) << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
  }
}

TEST(FromOverlayTest, Ranges) {
  EXPECT_TRUE(FromOverlay(base::MustParseAddr("100.64.1.2")));
  EXPECT_TRUE(FromOverlay(base::MustParseAddr("100.127.255.255")));
  EXPECT_TRUE(FromOverlay(base::MustParseAddr("::ffff:100.64.1.2")));
  EXPECT_TRUE(FromOverlay(base::MustParseAddr("fd48:e067:47b4::9")));
  EXPECT_FALSE(FromOverlay(base::MustParseAddr("100.128.0.1")));
  EXPECT_FALSE(FromOverlay(base::MustParseAddr("127.0.0.1")));
  EXPECT_FALSE(FromOverlay(base::MustParseAddr("fd48:e067:47b5::9")));
}

TEST(PromTextTest, FloatsAndLabels) {
  // Numbers take the shortest digits that read back as the same double, which is why 0.1 + 0.2
  // shows its rounding error. Exponents appear at 1e-05 and 1e+06, while 0.0001 and 123456.7 stay
  // decimal.
  EXPECT_EQ(PromFloat(0), "0");
  EXPECT_EQ(PromFloat(12.5), "12.5");
  EXPECT_EQ(PromFloat(1e6), "1e+06");
  EXPECT_EQ(PromFloat(123456.7), "123456.7");
  EXPECT_EQ(PromFloat(0.0001), "0.0001");
  EXPECT_EQ(PromFloat(0.00001), "1e-05");
  EXPECT_EQ(PromFloat(0.1 + 0.2), "0.30000000000000004");
  // Quote, backslash and newline are escaped, as the text format requires inside a label value.
  EXPECT_EQ(PromLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // A run of invalid bytes becomes a single U+FFFD, here two bytes for one; valid UTF-8 passes
  // unchanged.
  EXPECT_EQ(PromLabelValue("x\xff\xfey"), "x\xef\xbf\xbdy");
  EXPECT_EQ(PromLabelValue("caf\xc3\xa9"), "caf\xc3\xa9");
  std::string out;
  // Labels are a flat list of names and values in turn; a last name without a value is dropped.
  PromSample(out, "m", "1", {"a", "x", "dangling"});
  EXPECT_EQ(out, "m{a=\"x\"} 1\n");
}

// Leaves byte counts, latency and role flags at their defaults, so a test sets just the ones it is
// about.
daemon::DeviceNode Device(std::string id, std::string host, bool local, std::string mode) {
  daemon::DeviceNode d;
  d.node_id = std::move(id);
  d.hostname = std::move(host);
  d.is_local_device = local;
  d.connection_mode = std::move(mode);
  return d;
}

TEST(WriteDaemonMetricsTest, FamiliesAndRules) {
  {
    // Only the local device, no host sample: no host and no peer families.
    std::string out;
    auto self = Device("aa", "me", true, "");
    self.is_connector = true;
    WriteDaemonMetrics(out, "0.3.6", true, std::nullopt, {self}, 1.5);
    // Comparing the whole text fixes the order of families and their HELP and TYPE lines, and
    // shows that nothing is written for the absent host and peers.
    EXPECT_EQ(out,
              "# HELP corvane_build_info Version of the running Corvane daemon.\n"
              "# TYPE corvane_build_info gauge\n"
              "corvane_build_info{version=\"0.3.6\"} 1\n"
              "# HELP corvane_uptime_seconds Seconds since the daemon started.\n"
              "# TYPE corvane_uptime_seconds gauge\n"
              "corvane_uptime_seconds 1.5\n"
              "# HELP corvane_connected 1 while the data plane is connected.\n"
              "# TYPE corvane_connected gauge\n"
              "corvane_connected 1\n"
              "# HELP corvane_gateway 1 while this device is a Gateway of a Site.\n"
              "# TYPE corvane_gateway gauge\n"
              "corvane_gateway 1\n"
              "# HELP corvane_exit_node 1 while this device is an Exit Node.\n"
              "# TYPE corvane_exit_node gauge\n"
              "corvane_exit_node 0\n");
  }
  {
    std::string out;
    // The gateway's 35 is in milliseconds and is exported in seconds, as 0.035; the peer's 2.5
    // likewise becomes 0.0025.
    HostMetric host{12.5, 40, 3, agent::GatewayMetrics{100, 200, 35}};
    // The quote and newline in the host name must come out escaped in the peer label.
    auto direct = Device("bb", "web\"1\n", false, "direct");
    direct.rx_bytes = 10;
    direct.tx_bytes = 20;
    direct.latency_ms = 2.5;
    auto unknown = Device("cc", "db", false, "");
    // No device in this list is the local one, so the gateway flag is expected to be 0.
    WriteDaemonMetrics(out, "0.3.6", false, host, {direct, unknown}, 2);
    for (const char* line :
         {"corvane_cpu_usage_percent 12.5\n", "corvane_memory_usage_percent 40\n",
          "corvane_active_tunnels 3\n", "corvane_gateway_receive_kbps 100\n",
          "corvane_gateway_transmit_kbps 200\n", "corvane_controlplane_rtt_seconds 0.035\n",
          "corvane_peer_online{node_id=\"bb\",peer=\"web\\\"1\\n\"} 0\n",
          "corvane_peer_relayed{node_id=\"bb\",peer=\"web\\\"1\\n\"} 0\n",
          "corvane_peer_receive_bytes_total{node_id=\"bb\",peer=\"web\\\"1\\n\"} 10\n",
          "corvane_peer_transmit_bytes_total{node_id=\"cc\",peer=\"db\"} 0\n",
          "corvane_peer_latency_seconds{node_id=\"bb\",peer=\"web\\\"1\\n\"} 0.0025\n",
          "corvane_gateway 0\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // A peer without a connection mode or latency gets no sample in those families, since a 0
    // would read as a measurement. Its byte counters are still written.
    EXPECT_EQ(out.find("corvane_peer_relayed{node_id=\"cc\""), std::string::npos);
    EXPECT_EQ(out.find("corvane_peer_latency_seconds{node_id=\"cc\""), std::string::npos);
    // A missing second name would give npos and pass this comparison, but the loop above has
    // already shown that these families are present.
    EXPECT_LT(out.find("corvane_active_tunnels"), out.find("corvane_gateway_receive_kbps"));
    EXPECT_LT(out.find("corvane_peer_transmit_bytes_total"),
              out.find("corvane_peer_latency_seconds"));
  }
}

// Drops the listener's result to fit a task that returns nothing. The parameters are taken by
// value so that they live in the coroutine frame after the spawning lambda returns.
asio::awaitable<void> ServeMetricsTask(base::Context ctx, std::string addr) {
  (void)co_await ServeDaemonMetrics(std::move(ctx), std::move(addr),
                                    [] { return MetricsSnapshot{}; });
}

// A loopback port free a moment ago.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick an unused one; getsockname then reads it back in
  // network byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The daemon serves the endpoint as a task of its group and stops the group on shutdown, when
// a scraper may keep its connection open: the listener joins that connection's task and ends,
// also with the one loop thread that both need.
TEST(ServeDaemonMetricsTest, StoppingItsGroupEndsItWithAConnectionOpen) {
  auto rt = std::move(base::Runtime::Start(1).value());
  // Held by pointer, like the runtime, so that the failure path below can let go of it without
  // running the destructor.
  auto tasks = std::make_unique<base::TaskGroup>(rt->Io().get_executor(),
                                                 base::Context::Background(), "metrics_test");
  const std::uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Spawn returns an error, so false means that the task was started.
  ASSERT_FALSE(tasks->Spawn([&](base::Context c) { return ServeMetricsTask(c, addr); }));

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // The listener may not be bound yet, so connecting is retried. Each try takes a new socket,
  // because POSIX leaves a socket's state unspecified after a failed connect.
  ASSERT_TRUE(corvane::testing::WaitFor([&] {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }));
  // An answered request: the connection is a running task, waiting for the next one.
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Without a receive timeout a silent server would block the test; with it, recv fails after 20 s
  // and so does the assertion.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");

  tasks->Stop();
  // Bounds the wait, so that a listener stuck on its open connection shows up as a failure and not
  // as a hang.
  auto [bound, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  if (!tasks->Wait(bound)) {
    // Its loop thread is stuck: waiting for the group or joining the thread would hang.
    (void)tasks.release();
    (void)rt.release();
    ::close(fd);
    FAIL() << "the listener did not end";
  }
  ::close(fd);
}

}  // namespace
}  // namespace corvane::managed
