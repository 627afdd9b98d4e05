/*
 * Checks which proxy is chosen for a URL, how a dead proxy is passed over for a while, and how
 * requests travel through real SOCKS5 and CONNECT proxies. The choice tests only call functions,
 * and the dead-proxy test moves a manual clock and counts calls of its own probe. The last two
 * tests put a small proxy thread between a real client and the control-plane double. That thread
 * expects two connections in order: a reachability probe that closes without sending anything, and
 * then the request itself.
 */
#include "agent/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "agent/client.h"
#include "cp_double.h"
#include "doubles/runtime.h"

namespace corvane::agent {
namespace {

using testing::CaptureLog;

// Turns the three outcomes, an error, no proxy and a proxy, into one text, so that a table can
// hold them all in one column.
std::string Chosen(const ProxySettings& s, std::string_view url) {
  auto p = s.ProxyFor(url);
  if (!p.ok()) return "error: " + p.error().Message();
  return *p ? (*p)->String() : "direct";
}

// The scheme of the URL picks the setting, and the third setting lists the hosts that go direct.
// Names, subdomains, address ranges, single addresses and entries with a port are all mixed in one
// list, with and without spaces after the commas.
TEST(ProxySettings, Choice) {
  ProxySettings s{
      "http://web-proxy:3128", "proxy.example:8080",
      "internal.example, .corp.example,10.0.0.0/8, 192.0.2.7, cp.example:8443, [2001:db8::1]:443"};
  // An entry with a port is matched against the port in use, including the default:
  // "[2001:db8::1]:443" covers an https URL that names no port. For cp.example only 8443 goes
  // direct, and the plain https URL uses the proxy.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://cp.example/api", "http://proxy.example:8080"},  // no scheme: http://
      {"http://cp.example/api", "http://web-proxy:3128"},
      {"https://localhost:8443/", "direct"},
      {"https://127.0.0.1/", "direct"},
      {"https://[::1]:9/", "direct"},
      {"https://internal.example/", "direct"},
      {"https://a.internal.example/", "direct"},               // a name matches its subdomains
      {"https://corp.example/", "http://proxy.example:8080"},  // ".domain": subdomains only
      {"https://x.corp.example/", "direct"},
      {"https://10.1.2.3/", "direct"},
      {"https://11.1.2.3/", "http://proxy.example:8080"},
      {"https://192.0.2.7/", "direct"},
      {"https://cp.example:8443/", "direct"},  // the port must match
      {"https://[2001:db8::1]/", "direct"},
      {"ftp://cp.example/", "direct"},
  };
  for (const Case& c : cases) EXPECT_EQ(Chosen(s, c.url), c.want) << c.url;
  // A lone "*" sends every host direct, even with a proxy set.
  EXPECT_EQ(Chosen(ProxySettings{"", "https://p:1", "*"}, "https://cp.example/"), "direct");
  EXPECT_EQ(Chosen(ProxySettings{}, "https://cp.example/"), "direct");
  // The user name and password are not part of the printed URL.
  EXPECT_EQ(Chosen(ProxySettings{"", "socks5h://user:pw@[::1]:1081", ""}, "https://cp.example/"),
            "socks5h://[::1]:1081");
  // A proxy setting without a host is reported as an error and does not quietly fall back to a
  // direct connection.
  EXPECT_TRUE(
      Chosen(ProxySettings{"", "http://", ""}, "https://cp.example/").starts_with("error: "));
}

// A port of 0 means none was given, and the scheme supplies it: 80 for http, 443 for https and
// 1080 for both SOCKS forms. IPv6 hosts gain brackets.
TEST(ProxySettings, Addr) {
  struct Case {
    ProxyURL url;
    const char* want;
  } cases[] = {
      {{"http", "::1", 0}, "[::1]:80"},
      {{"socks5h", "proxy", 0}, "proxy:1080"},
      {{"socks5", "proxy", 0}, "proxy:1080"},
      {{"https", "proxy", 0}, "proxy:443"},
      {{"http", "proxy", 8080}, "proxy:8080"},
      {{"https", "2001:db8::5", 8443}, "[2001:db8::5]:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyAddr(c.url), c.want);
}

TEST(ProxySettings, FromEnvironment) {
  ::setenv("HTTPS_PROXY", "http://upper:1", 1);
  ::setenv("https_proxy", "http://lower:2", 1);
  ::setenv("http_proxy", "http://plain:3", 1);
  ::unsetenv("HTTP_PROXY");
  ::setenv("no_proxy", "a.example", 1);
  ::unsetenv("NO_PROXY");
  // The upper-case name wins when both are set, as for https. HTTP_PROXY and NO_PROXY are unset,
  // so the lower-case names supply the other two values.
  ProxySettings s = ProxySettings::FromEnvironment();
  EXPECT_EQ(s.https_proxy, "http://upper:1");
  EXPECT_EQ(s.http_proxy, "http://plain:3");
  EXPECT_EQ(s.no_proxy, "a.example");
  ::setenv("REQUEST_METHOD", "GET", 1);  // CGI: HTTP_PROXY may come from a request header
  EXPECT_EQ(ProxySettings::FromEnvironment().http_proxy, "");
  // The environment belongs to the whole process, so values left here would reach the tests that
  // run after this one.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "http_proxy", "no_proxy", "REQUEST_METHOD"})
    ::unsetenv(v);
}

// A result holds for 30 s. The clock goes from 0 to 29, 31 and 62 s, and probes run at 0, 31 and
// 62 s only.
TEST(ProxyCheck, DeadProxyGoesDirectAndIsRememberedFor30s) {
  auto log = CaptureLog::Install();
  base::ManualClock clock;
  std::atomic<int> probes{0};
  std::atomic<bool> alive{false};
  ProxyCheckOptions o;
  o.clock = &clock;
  ProxyFunc choose = ProxyOrDirectWith(
      ProxySettings{"", "http://proxy.test:3128", ""},
      [&](const base::Context& ctx, const std::string& host, std::uint16_t port) -> base::Error {
        ++probes;
        EXPECT_EQ(host, "proxy.test");
        EXPECT_EQ(port, 3128);
        EXPECT_TRUE(ctx.Deadline().has_value());  // the 2 s probe limit
        // An empty error means the proxy accepted the connection. Turning alive on stands for a
        // proxy that comes back.
        return alive ? base::Error() : base::Error::FromErrno(ECONNREFUSED);
      },
      o);
  const base::Context bg;
  auto pick = [&] {
    auto p = choose(bg, "https://cp.example/api");
    EXPECT_TRUE(p.ok());
    return p.ok() && *p ? std::string("proxy") : std::string("direct");
  };
  EXPECT_EQ(pick(), "direct");
  EXPECT_EQ(pick(), "direct");
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(pick(), "direct");
  // Three choices within 29 s cost one probe; the other two used the remembered result.
  EXPECT_EQ(probes.load(), 1);
  // The clock now reads 31 s, past the 30 s for which the first result held.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(pick(), "direct");  // probed again, still dead: not logged again
  EXPECT_EQ(probes.load(), 2);
  alive = true;
  // The last probe ran at 31 s, and the clock now reads 62 s, so its result has run out as well.
  clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(pick(), "proxy");
  EXPECT_EQ(pick(), "proxy");
  // The second "proxy" answer came from memory: a good result is remembered just like a bad one.
  EXPECT_EQ(probes.load(), 3);
  // Only a change of state is logged. Two failed probes give one warning, and the recovery gives
  // one line of its own.
  auto unreachable = log->Lines("agent.proxy.unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_NE(unreachable[0].find(
                "level=WARN msg=agent.proxy.unreachable proxy=proxy.test:3128 action=direct err="),
            std::string::npos)
      << unreachable[0];
  EXPECT_EQ(log->Lines("agent.proxy.reachable").size(), 1u);
  log->Uninstall();
}

// Copies both ways between a proxy's client and 127.0.0.1:port until both sides close.
void Splice(int c, int port) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in t{};
  t.sin_family = AF_INET;
  t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.sin_port = htons(static_cast<std::uint16_t>(port));
  ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t);
  // Each direction needs its own loop, since a read in one would block the other. When one side
  // ends, shutting down only the write half passes that end on and leaves the other direction
  // open.
  std::thread back([c, up] {
    char buf[16384];
    ssize_t n;
    while ((n = ::read(up, buf, sizeof buf)) > 0) (void)!::write(c, buf, n);
    ::shutdown(c, SHUT_WR);
  });
  char buf[16384];
  ssize_t n;
  while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(up, buf, n);
  ::shutdown(up, SHUT_WR);
  // The thread still reads from up, so the socket may be closed only after the join.
  back.join();
  ::close(up);
}

// Binds to port 0, for which the kernel picks a free port, and reads the number back for the
// caller. The socket is already listening on return, so a client may connect before the proxy
// thread reaches accept. The caller closes it.
int Listen(int& port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 8);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return lfd;
}

// A read on a stream may return fewer bytes than asked for, so this goes on until n have arrived.
// False means the peer closed or the read failed first, which is how the SOCKS5 proxy recognises
// the probe.
bool ReadN(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A SOCKS5 proxy in front of the double: the name goes to the proxy, which connects.
TEST(ProxyCheck, Socks5ProxyCarriesTheRequest) {
  // The double gets a name of its own, because loopback addresses and localhost would go past the
  // proxy.
  testing::ControlPlaneDouble cp({"--name", "cp.corvane.test"});
  cp.Control("/control/add_device", R"({"device_id":"d","device_token":"t"})");
  int proxy_port = 0;
  const int lfd = Listen(proxy_port);
  std::string asked;
  std::thread proxy([&] {
    for (int conn = 0; conn < 2; ++conn) {
      int c = ::accept(lfd, nullptr, nullptr);
      std::uint8_t hello[3];
      if (!ReadN(c, hello, 3)) {  // the reachability probe
        ::close(c);
        continue;
      }
      // The answer to the greeting: version 5, and method 0, which is no authentication.
      const std::uint8_t choose[] = {5, 0};
      (void)!::write(c, choose, 2);
      std::uint8_t head[5];
      ReadN(c, head, 5);  // 5 1 0 3 len
      // The fifth byte is the length of the name that follows, so the string is sized by it before
      // the read.
      std::string host(head[4], '\0');
      ReadN(c, host.data(), host.size());
      std::uint8_t port[2];
      ReadN(c, port, 2);
      // The port comes with its high byte first: the bytes 32 and 251 give 32 * 256 + 251 = 8443.
      const int p = port[0] << 8 | port[1];
      asked = host + ":" + std::to_string(p);
      // The success reply is version 5, status 0, a reserved byte, address type 1 for IPv4, then
      // four address bytes and two port bytes, all zero.
      const std::uint8_t ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      (void)!::write(c, ok, sizeof ok);
      // Only the port is used to connect onward; the name is kept for the check and goes to
      // loopback without a lookup.
      Splice(c, p);
      ::close(c);
      return;
    }
  });
  ClientOptions o;
  o.ca_file = cp.Ca();
  // Any name the client looks up itself becomes loopback. The check of asked below shows that the
  // proxy was given the name and not this address.
  o.resolve = [](const base::Context&, std::string_view) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{*base::Addr::Parse("127.0.0.1")};
  };
  o.proxy = ProxySettings{"", "socks5h://127.0.0.1:" + std::to_string(proxy_port), ""};
  const std::string port = cp.Url().substr(cp.Url().rfind(':') + 1);
  {
    // The inner block destroys the client before the proxy thread is joined. Splice returns only
    // when both sides have closed, so a connection still open would keep the join waiting.
    Client c(corvane::testing::TestRuntime(), "https://cp.corvane.test:" + port, "t", "d", "1", o);
    auto infra = c.GetInfra(base::Context::Background());
    ASSERT_TRUE(infra.ok()) << infra.error().Message();
  }
  EXPECT_EQ(asked, "cp.corvane.test:" + port);
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // The shutdown above wakes a thread that is still blocked in accept, so the join can finish.
  proxy.join();
}

// A real CONNECT proxy in front of the double: the client reaches it through the proxy.
TEST(ProxyCheck, ConnectProxyCarriesTheRequest) {
  testing::ControlPlaneDouble cp({"--name", "cp.corvane.test"});
  // A minimal CONNECT proxy: one connection, then it splices.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int proxy_port = ntohs(a.sin_port);
  std::string connect_line;
  std::thread proxy([&] {
    // The reachability probe connects and closes first; then the real connection.
    for (int conn = 0; conn < 2; ++conn) {
      int c = ::accept(lfd, nullptr, nullptr);
      std::string head;
      char ch;
      // Read one byte at a time up to the blank line. A larger read could swallow the first bytes
      // of the tunnelled traffic, which have to reach the double.
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1)
        head.push_back(ch);
      // The probe closes without sending, so its header is empty.
      if (head.empty()) {
        ::close(c);
        continue;
      }
      connect_line = head.substr(0, head.find("\r\n"));
      // "CONNECT " is 8 characters long, and the target runs from there to the next space:
      // "CONNECT a.test:8443 HTTP/1.1" gives "a.test:8443", and the text after the last colon
      // gives port 8443.
      const std::string target = connect_line.substr(8, connect_line.find(' ', 8) - 8);
      const int port = std::stoi(target.substr(target.rfind(':') + 1));
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t.sin_port = htons(static_cast<std::uint16_t>(port));
      ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t);
      // The array also holds the closing zero byte, which the write leaves out; sent along, it
      // would be the first byte of the tunnel and spoil the TLS handshake.
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok, sizeof ok - 1);
      std::thread back([c, up] {
        char buf[16384];
        ssize_t n;
        while ((n = ::read(up, buf, sizeof buf)) > 0) (void)!::write(c, buf, n);
        ::shutdown(c, SHUT_WR);
      });
      char buf[16384];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(up, buf, n);
      ::shutdown(up, SHUT_WR);
      // The thread uses both sockets, so they are closed only once it has ended.
      back.join();
      ::close(up);
      ::close(c);
      return;
    }
  });
  cp.Control("/control/add_device", R"({"device_id":"d","device_token":"t"})");
  ClientOptions o;
  o.ca_file = cp.Ca();
  // localhost and loopback addresses never use a proxy: name the double differently.
  o.resolve = [](const base::Context&, std::string_view) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{*base::Addr::Parse("127.0.0.1")};
  };
  o.proxy = ProxySettings{"", "http://127.0.0.1:" + std::to_string(proxy_port), ""};
  const std::string port = cp.Url().substr(cp.Url().rfind(':') + 1);
  {
    Client c(corvane::testing::TestRuntime(), "https://cp.corvane.test:" + port, "t", "d", "1", o);
    auto infra = c.GetInfra(base::Context::Background());
    ASSERT_TRUE(infra.ok()) << infra.error().Message();
  }
  // The request line carries the host name, not the loopback address that resolve would give.
  EXPECT_EQ(connect_line, "CONNECT cp.corvane.test:" + port + " HTTP/1.1");
  {
    // localhost never goes through a proxy.
    Client c(corvane::testing::TestRuntime(), "https://localhost:" + port, "t", "d", "1", o);
    // The proxy thread has served its connection and returned, so a request sent through the proxy
    // would get no answer. Success here shows that the client went direct.
    ASSERT_TRUE(c.GetInfra(base::Context::Background()).ok());
  }
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  proxy.join();
}

}  // namespace
}  // namespace corvane::agent
