#include "runtime/network_runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "daemon/networking.h"
#include "runtime/off_loop.h"
#include "tunnel/engine.h"

namespace corvane::runtime {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Loopback(std::uint16_t port, bool listen_too) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_too) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port nobody listens on right now.
std::uint16_t FreePort() {
  const int fd = Loopback(0, true);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

bool Listening(std::uint16_t port) {
  const int fd = Loopback(port, false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One request on an open connection to the HTTP proxy; the status line of its answer.
std::string AskHTTP(int fd) {
  const std::string req = "GET http://198.51.100.1/ HTTP/1.1\r\nHost: 198.51.100.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return "send failed";
  }
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "closed: " + got;
    got.append(buf, n);
  }
  // The body of the refusal follows its head.
  const auto cl = got.find("Content-Length: ");
  if (cl != std::string::npos) {
    const std::size_t len = std::stoul(got.substr(cl + 16));
    const std::size_t body_at = got.find("\r\n\r\n") + 4;
    while (got.size() < body_at + len) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
  }
  return got.substr(0, got.find("\r\n"));
}

// The SOCKS5 greeting without authentication; true when the proxy accepts it.
bool SOCKS5Greets(std::uint16_t port) {
  const int fd = Loopback(port, false);
  if (fd < 0) return false;
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[2] = {};
  const bool ok = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == 3 &&
                  ::recv(fd, reply, sizeof reply, MSG_WAITALL) == 2 && reply[0] == 5 &&
                  reply[1] == 0;
  ::close(fd);
  return ok;
}

class NetworkRuntimeTest : public ::testing::Test {
 protected:
  NetworkRuntimeTest() {
    rt_ = std::move(base::Runtime::Start(2).value());
    char tmpl[] = "/tmp/corvane-netrt-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/etc/network-config.json";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    resolver_ = userspace::NewResolver(nullptr, nullptr);
    connector_ = userspace::NewConnector(resolver_, std::chrono::seconds(2));
  }
  ~NetworkRuntimeTest() override {
    cancel_();
    net_.reset();
    rt_->Shutdown();
    SetUserspaceMode(false);
    (void)!std::system(("rm -rf " + dir_).c_str());
  }

  // Resolves the file (written first when given) with flags and starts the runtime.
  void StartWith(const std::optional<std::string>& file, NetworkConfigFile flags = {}) {
    if (file) ASSERT_FALSE(WriteNetworkConfigFile(path_, {})) << "folders";
    if (file) std::ofstream(path_, std::ios::binary | std::ios::trunc) << *file;
    NetworkConfigSources sources;
    sources.flags = std::move(flags);
    sources.path = path_;
    auto resolved = sources.Resolve();
    ASSERT_TRUE(resolved) << resolved.error().Message();
    NetworkRuntime::Deps deps{sources, connector_, resolver_, nullptr};
    net_ = NewNetworkRuntime(*rt_, ctx_, std::move(deps), resolved->config, resolved->sources);
    ASSERT_FALSE(net_->Start());
  }

  base::Result<daemon::NetworkingConfig> Set(daemon::NetworkingUpdate u) {
    return net_->SetNetworkingConfig(base::Context::Background(), u);
  }

  std::unique_ptr<base::Runtime> rt_;
  std::string dir_, path_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<userspace::Resolver> resolver_;
  std::shared_ptr<userspace::Connector> connector_;
  std::shared_ptr<NetworkRuntime> net_;
};

// The API server's last handler can let go of the runtime on a loop thread after the daemon
// has: it is not joined there (its listener threads may need that loop) but by the reaper.
TEST_F(NetworkRuntimeTest, LetGoOfOnALoopThreadItIsEndedByTheReaper) {
  SetUserspaceMode(true);
  const std::uint16_t h = FreePort();
  StartWith("{\"http-proxy\": \"" + Addr(h) + "\", \"tun\": \"off\"}");
  ASSERT_TRUE(Listening(h));
  std::promise<void> released;
  boost::asio::post(rt_->Io(), [net = std::move(net_), &released]() mutable {
    net.reset();
    released.set_value();
  });
  released.get_future().wait();
  EXPECT_GE(connector_.use_count(), 2);  // not ended on the loop: its settings hold it
  ReapReleased();
  EXPECT_EQ(connector_.use_count(), 1);
  EXPECT_FALSE(Listening(h));
}

TEST_F(NetworkRuntimeTest, ReadAfterStartHasTheSourcesOfStartAndNoNotes) {
  SetUserspaceMode(true);
  const std::uint16_t h = FreePort();
  StartWith("{\"http-proxy\": \"" + Addr(h) + "\", \"tun\": \"off\"}",
            NetworkConfigFile{.proxy_direct = "off"});
  const daemon::NetworkingConfig got = net_->NetworkingConfig();
  EXPECT_EQ(got.tun, (daemon::NetworkingSetting{"off", "file"}));
  EXPECT_EQ(got.http_proxy, (daemon::NetworkingSetting{Addr(h), "file"}));
  EXPECT_EQ(got.socks5_proxy, (daemon::NetworkingSetting{"", "default"}));
  EXPECT_EQ(got.proxy_allow_remote, (daemon::NetworkingSetting{"off", "default"}));
  EXPECT_EQ(got.proxy_direct, (daemon::NetworkingSetting{"off", "flag"}));
  EXPECT_EQ(got.proxy_auth, (daemon::NetworkingSetting{"off", "default"}));
  EXPECT_EQ(got.file, path_);
  EXPECT_EQ(got.active, "userspace");
  EXPECT_TRUE(got.notes.empty());
  EXPECT_TRUE(Listening(h));
  EXPECT_EQ(net_->HTTPListenAddr(), Addr(h));
}

TEST_F(NetworkRuntimeTest, MovingAProxyOpensTheNewAddressAndClosesTheOld) {
  const std::uint16_t h1 = FreePort(), s1 = FreePort();
  StartWith("{\"http-proxy\": \"" + Addr(h1) + "\", \"socks5-proxy\": \"" + Addr(s1) + "\"}");
  ASSERT_TRUE(Listening(h1));
  ASSERT_TRUE(SOCKS5Greets(s1));

  // A change of the other proxy keeps this one's listener and its open connections.
  const int kept = Loopback(h1, false);
  ASSERT_GE(kept, 0);
  EXPECT_EQ(AskHTTP(kept), "HTTP/1.1 403 Forbidden");
  const std::uint16_t s2 = FreePort();
  auto got = Set({.socks5_proxy = Addr(s2)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(AskHTTP(kept), "HTTP/1.1 403 Forbidden");
  ::close(kept);
  EXPECT_TRUE(SOCKS5Greets(s2));
  EXPECT_FALSE(Listening(s1));

  const std::uint16_t h2 = FreePort();
  got = Set({.http_proxy = Addr(h2)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->http_proxy, (daemon::NetworkingSetting{Addr(h2), "file"}));
  EXPECT_TRUE(got->notes.empty());
  EXPECT_TRUE(Listening(h2));
  EXPECT_FALSE(Listening(h1));
  EXPECT_EQ(ReadAll(path_), "{\n  \"http-proxy\": \"" + Addr(h2) + "\",\n  \"socks5-proxy\": \"" +
                                Addr(s2) + "\"\n}\n");

  // The empty string removes the member: the proxy is off.
  got = Set({.http_proxy = ""});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->http_proxy, (daemon::NetworkingSetting{"", "default"}));
  EXPECT_FALSE(Listening(h2));
  EXPECT_EQ(ReadAll(path_), "{\n  \"socks5-proxy\": \"" + Addr(s2) + "\"\n}\n");
  EXPECT_EQ(net_->HTTPListenAddr(), "");
}

TEST_F(NetworkRuntimeTest, ABusyPortChangesNothing) {
  const std::uint16_t h1 = FreePort(), s1 = FreePort();
  const std::string before =
      "{\"http-proxy\": \"" + Addr(h1) + "\", \"socks5-proxy\": \"" + Addr(s1) + "\"}";
  StartWith(before);
  const int busy = Loopback(0, true);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busy_addr = Addr(ntohs(sa.sin_port));

  const std::uint16_t h_new = FreePort();
  struct Case {
    const char* what;
    daemon::NetworkingUpdate update;
    const char* prefix;
  } cases[] = {
      {"http", {.http_proxy = busy_addr}, "http proxy: "},
      {"socks5", {.socks5_proxy = busy_addr}, "socks5 proxy: "},
      // The HTTP proxy moved first; the SOCKS5 failure moves it back.
      {"both", {.http_proxy = Addr(h_new), .socks5_proxy = busy_addr}, "socks5 proxy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Set(c.update);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind(c.prefix, 0), 0u) << got.error().Message();
    EXPECT_TRUE(got.error().IsErrno(EADDRINUSE)) << got.error().Message();
    EXPECT_FALSE(got.error().Is(daemon::ErrInvalidNetworkingConfig));
    EXPECT_EQ(ReadAll(path_), before);
    EXPECT_TRUE(Listening(h1));
    EXPECT_TRUE(SOCKS5Greets(s1));
    EXPECT_EQ(net_->HTTPListenAddr(), Addr(h1));
    EXPECT_EQ(net_->NetworkingConfig().http_proxy.value, Addr(h1));
  }
  EXPECT_FALSE(Listening(h_new));
  ::close(busy);
}

TEST_F(NetworkRuntimeTest, AFlagOverridesTheFileAndNothingMoves) {
  const std::uint16_t h1 = FreePort();
  StartWith(std::nullopt, NetworkConfigFile{.http_proxy = Addr(h1)});
  const std::uint16_t h2 = FreePort();
  auto got = Set({.http_proxy = Addr(h2)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->http_proxy, (daemon::NetworkingSetting{Addr(h1), "flag"}));
  EXPECT_EQ(got->notes, std::vector<std::string>{
                            "http-proxy is set by the daemon's flag and overrides the file"});
  EXPECT_TRUE(Listening(h1));
  EXPECT_FALSE(Listening(h2));
  // Still written to the file.
  EXPECT_EQ(ReadAll(path_), "{\n  \"http-proxy\": \"" + Addr(h2) + "\"\n}\n");
}

TEST_F(NetworkRuntimeTest, NotesForTheModeAndForAFileThatRelyOnTheFlags) {
  StartWith("{}", NetworkConfigFile{.proxy_allow_remote = "on"});
  // tun=off on a TUN daemon: written, still active "tun", and the restart note.
  auto got = Set({.tun = "off"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->active, "tun");
  EXPECT_EQ(got->tun, (daemon::NetworkingSetting{"off", "file"}));
  ASSERT_EQ(got->notes.size(), 2u);
  EXPECT_EQ(got->notes[0], "tun=off takes effect after the daemon restarts");
  EXPECT_EQ(got->notes[1], "proxy-allow-remote is set by the daemon's flag and overrides the file");

  // A proxy beyond this host is valid only with the flag's proxy-allow-remote.
  const std::string wide = "0.0.0.0:" + std::to_string(FreePort());
  got = Set({.tun = "on", .socks5_proxy = wide});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->notes.size(), 2u);
  EXPECT_EQ(got->notes[0], "proxy-allow-remote is set by the daemon's flag and overrides the file");
  EXPECT_EQ(got->notes[1],
            "the file alone is not a valid config (daemon: invalid networking config: "
            "socks5-proxy \"" +
                wide +
                "\" listens beyond this host; set proxy-allow-remote=on to accept that (and "
                "CORVANE_PROXY_AUTH if proxy-direct is on)); it relies on the daemon's flags or "
                "environment");
}

TEST_F(NetworkRuntimeTest, InvalidSettingsAreTheCallersFault) {
  StartWith("{}");
  auto got = Set({.proxy_direct = "maybe"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(daemon::ErrInvalidNetworkingConfig)) << got.error().Message();
  EXPECT_EQ(ReadAll(path_), "{}");
  // A file that no longer parses is a failure of its own, not wrapped.
  std::ofstream(path_, std::ios::trunc) << "{\"tun\": 1}";
  got = Set({.tun = "on"});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(daemon::ErrInvalidNetworkingConfig)) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind(path_ + ": ", 0), 0u) << got.error().Message();
}

TEST_F(NetworkRuntimeTest, AFailedWriteTakesTheListenersBack) {
  const std::uint16_t h1 = FreePort();
  const std::string before = "{\"http-proxy\": \"" + Addr(h1) + "\"}";
  StartWith(before);
  const std::uint16_t h2 = FreePort();
  // No file may grow beyond 0 bytes while the change runs.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  auto got = Set({.http_proxy = Addr(h2)});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("write " + path_ + ": ", 0), 0u) << got.error().Message();
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_TRUE(Listening(h1));
  EXPECT_FALSE(Listening(h2));
  EXPECT_EQ(net_->NetworkingConfig().http_proxy.value, Addr(h1));
}

TEST_F(NetworkRuntimeTest, BypassPrefixesAreTheConnectorsAndAlwaysSucceed) {
  StartWith("{}");
  const auto tunnel = base::MustParsePrefix("100.64.0.0/10");
  connector_->SetTunnelRoutes([tunnel] { return std::vector<base::Prefix>{tunnel}; });
  const base::Addr a = *base::ParseAddr("100.64.1.2");
  ASSERT_TRUE(connector_->Captures(a));
  EXPECT_FALSE(net_->Reconcile({base::MustParsePrefix("100.64.1.0/24")}));
  EXPECT_FALSE(connector_->Captures(a));
  EXPECT_FALSE(net_->Clear());
  EXPECT_TRUE(connector_->Captures(a));
}

TEST_F(NetworkRuntimeTest, RunEngineRefusesAnOverlayAddressThatIsNoPrefix) {
  StartWith("{}");
  peer::Config cfg;
  auto engine = tunnel::Engine::New(*rt_, cfg, nullptr, nullptr);
  base::Error err = net_->RunEngine(ctx_, *engine, "100.64.0.1", "");
  EXPECT_EQ(err.Message().rfind("userspace: parse overlay address \"100.64.0.1\": ", 0), 0u)
      << err.Message();
  err = net_->RunEngine(ctx_, *engine, "", "");
  EXPECT_EQ(err.Message(), "userspace stack: no local address");
}

}  // namespace
}  // namespace corvane::runtime
