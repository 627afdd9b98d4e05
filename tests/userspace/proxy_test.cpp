// The local HTTP and SOCKS5 proxies with real clients (curl and raw sockets) against servers
// on loopback and behind a second user-space stack.

#include "userspace/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "helpers.h"

namespace corvane::userspace {
namespace {

using namespace testing;

// ---- Plain socket helpers ----

int ConnectTo(base::AddrPort ap) {
  // Opens a blocking TCP connection for IPv4 or IPv6, depending on the address. The caller owns
  // the returned descriptor and must close it.
  sockaddr_storage ss;
  socklen_t sl;
  base::ToSockaddr(ap, &ss, &sl);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure the descriptor is closed here and -1 comes back, so a caller has nothing to
  // release. StoppingClosesTheListenerButNotOpenTunnels relies on that -1 to see that a listener
  // is gone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would kill the test process. A failure is dropped
// silently, so a test notices it through the reply it then reads.
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer ends its side (or 10 s pass).
std::string ReadToEnd(int fd, base::Duration within = 10s) {
  std::string out;
  // The deadline is fixed once for the whole read, so a peer that trickles bytes cannot extend it.
  const auto end = base::RealClock().Now() + within;
  char buf[16384];
  for (;;) {
    // The cast drops fractions, so less than one millisecond left counts as zero and ends the loop
    // rather than polling with a zero timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - base::RealClock().Now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream, an error and a timeout all end in the same place: the caller gets whatever
    // arrived until then, possibly nothing.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Exactly n bytes, or fewer if the stream ends or 10 s pass.
std::string ReadN(int fd, std::size_t n) {
  // The 10 s limit holds for each wait, so a slow but steady stream can take longer in total.
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    // Asking for no more than is still missing leaves later bytes in the socket. Tests that read
    // several messages from one connection depend on that.
    const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

// Up to the end of an HTTP head.
std::string ReadHead(int fd) {
  // Reads a byte at a time so that nothing after the blank line is taken from the socket; the body
  // stays there for ReadN. If the stream ends early the partial head is returned, and an empty
  // result tells the server loops that no further request comes.
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

// A loopback server that runs a handler per connection on a thread of its own.
class Server {
 public:
  using Handler = std::function<void(int fd)>;
  // With port 0 the kernel picks a free port. The socket already listens when the constructor
  // returns, so a client may connect at once, even before the accept thread has run.
  explicit Server(Handler h, std::string_view at = "127.0.0.1:0") : handler_(std::move(h)) {
    auto ap = base::MustParseAddrPort(at);
    sockaddr_storage ss;
    socklen_t sl;
    base::ToSockaddr(ap, &ss, &sl);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(fd_, 256) != 0) {
      ADD_FAILURE() << "server bind";
    }
    // Read back after bind, because the requested address may have named port 0.
    addr_ = ListenerAddr(fd_);
    // Started last, when the descriptor and address are set. The members declared after accept_
    // are initialised too, since that happens before the constructor body runs.
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept4 fail, which is how this
        // thread ends.
        if (c < 0) return;
        // The count, the descriptor and the thread are recorded under one lock, so Accepted()
        // reads a consistent count from the test thread.
        std::lock_guard<std::mutex> lk(mu_);
        ++accepted_;
        conns_.push_back(c);
        threads_.emplace_back([this, c] {
          // After the handler returns, the socket is shut down but not closed. The peer sees the
          // end of the stream, while the descriptor number stays reserved until the destructor, so
          // conns_ cannot come to name some other socket.
          handler_(c);
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joining before the listening descriptor is closed keeps the accept loop from calling accept4
    // on a number that was reused. After this point no new connection or handler thread can
    // appear.
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Wakes handlers blocked in a receive or send. Without it the joins below would wait for a
      // handler's own timeout, or for ever with the echo handlers that have none.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      // The threads are moved out under the lock and joined after it is released, so no join
      // happens while mu_ is held.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    // Closed last, when no handler can still be using a descriptor.
    for (int c : conns_) ::close(c);
  }
  base::AddrPort addr() const { return addr_; }
  std::uint16_t Port() const { return addr_.Port(); }
  int Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
  }

 private:
  Handler handler_;
  int fd_ = -1;
  base::AddrPort addr_;
  std::thread accept_;
  std::mutex mu_;
  // Counts connections, not requests, which is what lets tests tell whether the proxy reused an
  // upstream connection.
  int accepted_ = 0;
  // Holds finished connections as well; entries stay until the destructor closes them.
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// An HTTP/1.1 origin server with keep-alive: answers "hello <target>" and keeps every request
// head it saw; a body (Content-Length) is read and echoed after the greeting.
struct HTTPOrigin {
  std::mutex mu;
  std::vector<std::string> heads;
  // Declared after mu and heads, so it is destroyed first: its destructor joins the handler
  // threads while the members they use still exist.
  Server server{[this](int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      // No head means that the proxy closed its kept connection, or that nothing came for 10 s.
      if (head.empty()) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Stored before the answer is sent, so once a client has its response, Heads() already
        // includes that request.
        heads.push_back(head);
      }
      std::size_t length = 0;
      std::istringstream in(head);
      std::string line, target;
      std::getline(in, line);
      // From "GET /abs?q=1 HTTP/1.1" the first cut leaves "/abs?q=1 HTTP/1.1", and the second, at
      // the next space, leaves "/abs?q=1".
      target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      while (std::getline(in, line)) {
        // The name is compared in lower case because header names ignore case. The prefix is 15
        // characters long, and stoul skips the blank after it and stops at the carriage return.
        if (base::ToLower(line).starts_with("content-length:"))
          length = std::stoul(line.substr(15));
      }
      // Reading the body here also puts the next ReadHead at the start of the next request. A POST
      // to /post with "payload" gives a length of 7 and the answer "hello /post payload".
      const std::string body = "hello " + target + (length > 0 ? " " + ReadN(fd, length) : "");
      // The Connection header names X-Hop, which makes X-Hop a hop-by-hop header that a proxy has
      // to drop. X-Origin is an ordinary one that has to get through.
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nX-Origin: yes\r\nConnection: X-Hop\r\nX-Hop: 1\r\n\r\n" + body);
    }
  }};
  std::vector<std::string> Heads() {
    // Returns a copy made under the lock, since handler threads may still append while the test
    // looks at it.
    std::lock_guard<std::mutex> lk(mu);
    return heads;
  }
};

// Reads to the end of the stream, then answers "got:<what it read>" and closes.
Server::Handler ReplyAfterEOF() {
  return [](int fd) {
    // The answer depends on the end of the stream arriving, so a proxy that does not pass a
    // half-close on leaves this read waiting until its 10 s limit.
    const std::string got = ReadToEnd(fd);
    SendAll(fd, "got:" + got);
  };
}

// ---- curl ----

struct CurlResult {
  // Stays -1 when popen fails or the shell did not exit normally.
  int status = -1;  // curl's exit status
  std::string out;
};

// The arguments pass through a shell, so callers quote values with spaces themselves. Error output
// is merged into out, where a failed expectation prints it. The outer timeout is longer than
// curl's own, so curl normally gets to report its timeout itself.
CurlResult Curl(const std::string& args) {
  const std::string cmd = "timeout 30 curl -s -S --noproxy '' --max-time 20 " + args + " 2>&1";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The read loop ran until the end of the output, so pclose just collects the exit status.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// ---- The proxies under test ----

// A stub DNS server in process: the names in the table answer with their IPv4 address, every
// other name with NXDOMAIN.
Answer StubAnswer(std::map<std::string, std::string> table) {
  // The table is captured by value, so the returned function does not depend on anything that ends
  // with this call.
  return [table](const base::Context&, std::span<const std::uint8_t> q) -> std::optional<Bytes> {
    std::string name;
    // A DNS header is 12 bytes long, and the question's name starts right after it as
    // length-prefixed labels. The bytes 3 "web" 4 "corp" 7 "example" 0 become "web.corp.example".
    std::size_t off = 12;
    while (off < q.size() && q[off] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[off + 1]), q[off]);
      off += q[off] + 1;
    }
    // The loop stops on the zero byte that ends the name, and the type follows it in two bytes,
    // high byte first.
    const std::uint16_t type = static_cast<std::uint16_t>(q[off + 1] << 8 | q[off + 2]);
    // Keeps the header, with the query's ID, and the question. The 5 covers the zero byte, two
    // bytes of type and two of class.
    Bytes r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(off + 5));
    // Marks the message as a response and keeps "recursion desired" set.
    r[2] = 0x81;
    auto it = table.find(name);
    // The low four bits are the response code: 3 for an unknown name, 0 otherwise. The high bit
    // says that recursion is available.
    r[3] = it == table.end() ? 0x83 : 0x80;
    // A known name asked for another type, such as AAAA, gets a successful answer without records:
    // the name exists but has no address of that kind.
    if (it != table.end() && type == 1) {
      // Low byte of the answer count, for the one record appended below.
      r[7] = 1;
      const auto a = A(it->second).As4();
      // One A record. 0xc0 0x0c is a compression pointer to offset 12, the question's name; then
      // come type 1, class 1, a lifetime of 60 seconds, a data length of 4 and the address.
      const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]};
      r.insert(r.end(), std::begin(rr), std::end(rr));
    }
    return r;
  };
}

// Runs an HTTP and a SOCKS5 proxy over one shared connector, each serving on its own thread until
// Stop cancels the context they share. Clients may connect as soon as the constructor returns,
// because the listeners are opened before the threads start.
class Proxies {
 public:
  explicit Proxies(std::shared_ptr<Connector> c, std::optional<ProxyAuth> auth = std::nullopt)
      : connector_(std::move(c)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    const int hl = *ListenProxy("127.0.0.1:0");
    const int sl = *ListenProxy("localhost:0");
    http_ = ListenerAddr(hl);
    socks_ = ListenerAddr(sl);
    // The context is copied into each thread's closure, since the constructor's own copy is gone
    // once it returns.
    http_thread_ = std::thread([this, ctx = ctx, hl, auth] {
      // Written by this thread and read by Stop after the join, so the error needs no lock.
      http_err_ = NewHTTPProxy(TestRuntime(), connector_->AsDialer(), auth)->Serve(ctx, hl);
    });
    socks_thread_ = std::thread([this, ctx = ctx, sl, auth] {
      socks_err_ = NewSOCKS5Proxy(TestRuntime(), connector_->AsDialer(), auth)->Serve(ctx, sl);
    });
  }
  ~Proxies() { Stop(); }
  void Stop() {
    // Clearing cancel_ makes a second call do nothing. That matters because the destructor calls
    // Stop again after a test has stopped the proxies itself.
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    // Both threads are joined before their results are read below. Serve is expected to treat
    // cancellation as a normal end and return no error.
    http_thread_.join();
    socks_thread_.join();
    EXPECT_FALSE(http_err_) << http_err_.Message();
    EXPECT_FALSE(socks_err_) << socks_err_.Message();
  }
  // A URL for curl's -x option, whereas SOCKS() gives the plain host and port that
  // --socks5-hostname takes.
  std::string HTTP() const { return "http://" + http_.String(); }
  std::string SOCKS() const { return socks_.String(); }
  base::AddrPort HttpAddr() const { return http_; }
  base::AddrPort SocksAddr() const { return socks_; }

 private:
  std::shared_ptr<Connector> connector_;
  base::CancelFunc cancel_;
  base::AddrPort http_, socks_;
  std::thread http_thread_, socks_thread_;
  base::Error http_err_, socks_err_;
};

std::vector<base::Prefix> Overlay() {
  return {base::MustParsePrefix("100.64.0.0/10"), base::MustParsePrefix("fd48:e067:47b4::/48")};
}

// Gives each test a fresh resolver, connector and origin, so the origin's heads and connection
// count start empty. Tests create their own Proxies on the connector, which lets them change its
// settings first.
struct ProxyFixture : ::testing::Test {
  std::shared_ptr<Resolver> resolver =
      NewResolver(StubAnswer({{"web.corp.example", "127.0.0.1"}}), nullptr);
  std::shared_ptr<Connector> connector = NewConnector(resolver, 15s);
  HTTPOrigin origin;
  void SetUp() override {
    // Lets the short name "web" be completed to "web.corp.example", the one name the stub knows.
    resolver->SetSearchDomains({"corp.example"});
    // The origin sits on loopback, outside the overlay. With direct dialling off, the proxies
    // refuse it, as OutsideWithoutProxyDirect shows.
    connector->SetDirect(true);
  }
  std::string Origin(std::string_view host = "127.0.0.1") const {
    return base::Sprintf("http://%s:%d", host, origin.server.Port());
  }
};

// ---- SOCKS5 by hand ----

std::string Bin(std::initializer_list<int> bytes) {
  // Builds the string byte by byte, so zero bytes are kept; a string made from a literal would end
  // at the first one. The int elements allow values such as 0xff without a narrowing error.
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// A CONNECT request for a name.
std::string NameRequest(std::string_view name, std::uint16_t port, int cmd = 1) {
  // Version 5, the command, a reserved zero, address type 3, then the name behind its length byte
  // and the port with the high byte first. Port 5432 becomes 21, 56 (21 * 256 + 56).
  return Bin({5, cmd, 0, 3, static_cast<int>(name.size())}) + std::string(name) +
         Bin({port >> 8, port & 0xff});
}

std::string IPv4Request(base::AddrPort ap, int cmd = 1) {
  // Address type 1 is followed by four address bytes and two port bytes, 10 bytes in all.
  const auto a = ap.Addr().As4();
  return Bin({5, cmd, 0, 1, a[0], a[1], a[2], a[3], ap.Port() >> 8, ap.Port() & 0xff});
}

// Greets without credentials and sends req; returns the 10-byte reply (fewer if closed).
std::string SocksAsk(base::AddrPort proxy, const std::string& req) {
  const int fd = ConnectTo(proxy);
  // Version 5 offering one method, 0, which means no authentication.
  SendAll(fd, Bin({5, 1, 0}));
  if (ReadN(fd, 2) != Bin({5, 0})) {
    ::close(fd);
    // Not a valid reply on purpose: it differs from the byte strings that callers compare with,
    // and the failure message then says which step went wrong.
    return "bad method reply";
  }
  SendAll(fd, req);
  // A reply with an IPv4 address takes 10 bytes: four of header, four of address and two of port.
  std::string r = ReadN(fd, 10);
  ::close(fd);
  return r;
}

std::string Failure(int rep) {
  return Bin({5, rep, 0, 1, 0, 0, 0, 0, 0, 0});
}

// ---- Tests ----

TEST_F(ProxyFixture, CurlReachesLoopbackThroughEachWay) {
  Proxies p(connector);
  // Absolute form, with the names a client sends for the proxy only.
  auto r = Curl("-x " + p.HTTP() + " -U u:p -H 'Connection: X-Private' -H 'X-Private: 1' " +
                "-H 'X-Kept: 2' " + Origin("web") + "/abs?q=1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The origin echoes the target it received, so this also shows that the path and query survived
  // the trip.
  EXPECT_EQ(r.out, "hello /abs?q=1");
  // CONNECT, then the same request inside the tunnel.
  r = Curl("-p -x " + p.HTTP() + " " + Origin() + "/tunnelled");
  EXPECT_EQ(r.out, "hello /tunnelled");
  // SOCKS5 with the name resolved by the proxy: the search domain completes it.
  r = Curl("--socks5-hostname " + p.SOCKS() + " " + Origin("web") + "/socks");
  EXPECT_EQ(r.out, "hello /socks");

  // Curl waits for each client to finish, so the heads are in request order and the first is the
  // forwarded absolute-form request.
  auto heads = origin.Heads();
  ASSERT_EQ(heads.size(), 3u);
  const std::string& fwd = heads[0];
  // The client sent the full URL in its request line. The origin has to see just the path and
  // query.
  EXPECT_TRUE(fwd.starts_with("GET /abs?q=1 HTTP/1.1\r\n")) << fwd;
  // Host keeps the name the client used, not the completed name or the resolved address.
  EXPECT_NE(fwd.find(base::Sprintf("\r\nHost: web:%d\r\n", origin.server.Port())),
            std::string::npos)
      << fwd;
  EXPECT_NE(fwd.find("X-Kept: 2"), std::string::npos) << fwd;
  // Proxy-Authorization comes from curl's -U option and is meant for the proxy alone; X-Private
  // goes because the client listed it in Connection. The search for "Connection" would also match
  // inside "Proxy-Connection".
  for (std::string_view gone :
       {"Proxy-Authorization", "Proxy-Connection", "X-Private", "Connection"})
    EXPECT_EQ(fwd.find(gone), std::string::npos) << gone << " in " << fwd;
}

TEST_F(ProxyFixture, ForwardedResponseLosesHopByHopHeadersAndUpstreamIsReused) {
  Proxies p(connector);
  auto r = Curl("-i -x " + p.HTTP() + " " + Origin() + "/one");
  EXPECT_NE(r.out.find("X-Origin: yes"), std::string::npos) << r.out;
  // With -i the response head is part of the output, so this covers X-Hop as a header and as a
  // name inside Connection.
  EXPECT_EQ(r.out.find("X-Hop"), std::string::npos) << r.out;
  // Separate clients, one upstream connection.
  r = Curl("-x " + p.HTTP() + " " + Origin() + "/two");
  EXPECT_EQ(r.out, "hello /two");
  // A body streams through.
  r = Curl("-x " + p.HTTP() + " --data-binary 'payload' " + Origin() + "/post");
  EXPECT_EQ(r.out, "hello /post payload");
  // Three curl processes made three requests, yet the origin accepted one connection: upstream
  // connections are shared between clients and not tied to one of them.
  EXPECT_EQ(origin.server.Accepted(), 1);
}

TEST_F(ProxyFixture, OutsideWithoutProxyDirect) {
  // Undoes what SetUp switched on. It is set before the proxies start serving.
  connector->SetDirect(false);
  Proxies p(connector);
  const std::string outside = "destination is outside the Corvane network and proxy-direct is off";
  auto r = Curl("-i -x " + p.HTTP() + " " + Origin() + "/");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.out;
  EXPECT_NE(r.out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.out;
  // Matching from the blank line to the end pins the complete body, not just a part of it.
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nupstream request failed: " + outside + "\n")) << r.out;

  const int fd = ConnectTo(p.HttpAddr());
  SendAll(fd,
          base::Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n", origin.server.Port()));
  const std::string reply = ReadHead(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
  const std::string body = "dial failed: " + outside + "\n";
  // Reads exactly the expected length instead of waiting for a close, so the check does not depend
  // on whether the proxy keeps the connection open.
  EXPECT_EQ(ReadN(fd, body.size()), body);
  ::close(fd);

  // Reply code 2 means that the rules do not allow the connection, the SOCKS counterpart of the
  // 403 above.
  EXPECT_EQ(SocksAsk(p.SocksAddr(), IPv4Request(origin.server.addr())), Failure(2));
  // The refusals happened before any dialling, so the origin never saw a connection.
  EXPECT_EQ(origin.server.Accepted(), 0);
}

TEST_F(ProxyFixture, CredentialsRequired) {
  Proxies p(connector, ProxyAuth{"alice", "s3cret"});
  // HTTP: none, wrong password with a lower-case scheme, not Base64 -> 407.
  struct Case {
    std::string header;
    bool ok;
  };
  // The accepted cases show that the scheme name ignores case and that extra blanks around the
  // value do no harm. Among the refused ones, "alice" decodes well but has no colon to separate a
  // password.
  const Case cases[] = {
      {"", false},
      {"basic " + base::Base64Encode(std::string_view("alice:wrong")), false},
      {"Basic not*base64", false},
      {"Basic " + base::Base64Encode(std::string_view("alice")), false},
      {"bAsIc " + base::Base64Encode(std::string_view("alice:s3cret")), true},
      {"Basic   " + base::Base64Encode(std::string_view("alice:s3cret")) + "  ", true},
  };
  for (const Case& c : cases) {
    // The header is written by hand instead of through -U, which could not produce the malformed
    // values.
    const std::string h = c.header.empty() ? "" : " -H 'Proxy-Authorization: " + c.header + "'";
    auto r = Curl("-i -x " + p.HTTP() + h + " " + Origin() + "/a");
    if (c.ok) {
      EXPECT_TRUE(r.out.ends_with("hello /a")) << c.header << ": " << r.out;
    } else {
      EXPECT_TRUE(r.out.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r.out;
      EXPECT_NE(r.out.find("\r\nProxy-Authenticate: Basic realm=\"Corvane\"\r\n"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(r.out.ends_with("\r\n\r\nproxy authentication required\n")) << r.out;
    }
  }
  // CONNECT is checked as well.
  auto r = Curl("-p -x " + p.HTTP() + " -w '%{http_connect}' " + Origin() + "/");
  // The -w option prints the status of the CONNECT answer, which is not the status of a request
  // inside the tunnel.
  EXPECT_NE(r.out.find("407"), std::string::npos) << r.out;
  r = Curl("-p -x " + p.HTTP() + " -U alice:s3cret " + Origin() + "/c");
  EXPECT_EQ(r.out, "hello /c");
  // SOCKS5: only user name and password is offered; curl with credentials gets through.
  r = Curl("--socks5-hostname " + p.SOCKS() + " -U alice:s3cret " + Origin("web") + "/s");
  EXPECT_EQ(r.out, "hello /s");

  // Sends just a greeting and returns the two bytes with which the proxy picks a method.
  auto method = [&](const std::string& greeting) {
    const int fd = ConnectTo(p.SocksAddr());
    SendAll(fd, greeting);
    std::string got = ReadN(fd, 2);
    ::close(fd);
    return got;
  };
  // 0xff means that none of the offered methods is acceptable. It is the answer when no
  // authentication is the sole offer and when nothing is offered; with 0 and 2 on offer the proxy
  // has to pick 2, user name and password.
  EXPECT_EQ(method(Bin({5, 1, 0})), Bin({5, 0xff}));
  EXPECT_EQ(method(Bin({5, 0})), Bin({5, 0xff}));
  EXPECT_EQ(method(Bin({5, 2, 0, 2})), Bin({5, 2}));

  auto login = [&](std::string_view user, std::string_view pass) {
    const int fd = ConnectTo(p.SocksAddr());
    SendAll(fd, Bin({5, 1, 2}));
    EXPECT_EQ(ReadN(fd, 2), Bin({5, 2}));
    // The login message has its own version, 1, followed by the user name and the password, each
    // behind a length byte. The status is 1, 0 for success and 1, 1 for failure.
    SendAll(fd, Bin({1, static_cast<int>(user.size())}) + std::string(user) +
                    Bin({static_cast<int>(pass.size())}) + std::string(pass));
    std::string status = ReadN(fd, 2);
    // After a successful login the proxy waits for a request, so this read may use its full 2 s,
    // and the status test then makes closed false. For a refused login, no further byte may follow
    // the status.
    const bool closed = ReadToEnd(fd, 2s).empty() && status != Bin({1, 0});
    ::close(fd);
    return std::make_pair(status, closed);
  };
  EXPECT_EQ(login("alice", "s3cret").first, Bin({1, 0}));
  EXPECT_EQ(login("alice", "wrong"), std::make_pair(Bin({1, 1}), true));
  // The remaining cases are empty credentials, and the right password with a user name one
  // character too long.
  EXPECT_EQ(login("", ""), std::make_pair(Bin({1, 1}), true));
  EXPECT_EQ(login("alicex", "s3cret"), std::make_pair(Bin({1, 1}), true));
}

TEST_F(ProxyFixture, SocksReplyCodes) {
  // Starting and destroying a server yields a port that was free a moment ago, so a dial to it is
  // refused.
  auto closed = std::make_unique<Server>([](int) {});
  const base::AddrPort refused = closed->addr();
  closed.reset();  // nothing listens there now
  Proxies p(connector);

  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  const auto ok_reply = [&] {
    // Drops the last two bytes, the port: it is chosen by the kernel for the upstream connection
    // and cannot be predicted.
    return SocksAsk(p.SocksAddr(), IPv4Request(origin.server.addr())).substr(0, 8);
  };
  // Code 8 covers a name without an address as well as a malformed destination: an unknown address
  // type, port 0 or an empty name. Code 7 rejects commands other than CONNECT, and a refused dial
  // ends as the general failure, 1.
  const Case cases[] = {
      {"no address for the name", NameRequest("nowhere.invalid", 80), Failure(8)},
      {"refused", IPv4Request(refused), Failure(1)},
      {"BIND", IPv4Request(origin.server.addr(), 2), Failure(7)},
      {"UDP ASSOCIATE", IPv4Request(origin.server.addr(), 3), Failure(7)},
      {"address type 9", Bin({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), Failure(8)},
      {"port 0", IPv4Request(base::MustParseAddrPort("127.0.0.1:0")), Failure(8)},
      {"empty name", NameRequest("", 80), Failure(8)},
  };
  for (const Case& c : cases) EXPECT_EQ(SocksAsk(p.SocksAddr(), c.request), c.reply) << c.name;
  // Success names the upstream connection's local address.
  EXPECT_EQ(ok_reply(), Bin({5, 0, 0, 1, 127, 0, 0, 1}));

  // A captured destination without a tunnel path.
  connector->SetTunnelRoutes(Overlay);
  EXPECT_EQ(SocksAsk(p.SocksAddr(), IPv4Request(base::MustParseAddrPort("100.64.0.9:80"))),
            Failure(5));
}

TEST_F(ProxyFixture, HTTPErrorAnswers) {
  Proxies p(connector);
  auto ask = [&](const std::string& request) {
    const int fd = ConnectTo(p.HttpAddr());
    SendAll(fd, request);
    // Reads until the proxy closes, which is why the requests in the table ask for Connection:
    // close. Otherwise each one would use up the 5 s.
    std::string got = ReadToEnd(fd, 5s);
    ::close(fd);
    return got;
  };
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // The table covers a target that is not absolute, ports just outside 1 to 65535, empty brackets
  // as host, a name that does not resolve, and a scheme the proxy cannot forward. The first four
  // are the client's mistake and give 400; the last two fail on the way upstream and give 502.
  const Case cases[] = {
      {"GET /path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400 Bad Request",
       "this is a proxy: use an absolute URI or CONNECT\n"},
      {"CONNECT 127.0.0.1:0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400 Bad Request",
       "invalid port \"0\"\n"},
      {"CONNECT 127.0.0.1:65536 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "400 Bad Request", "invalid port \"65536\"\n"},
      {"CONNECT [] HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400 Bad Request",
       "missing host\n"},
      {"CONNECT nowhere.invalid:80 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "502 Bad Gateway", "dial failed: no address for host: nowhere.invalid\n"},
      {"GET ftp://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "502 Bad Gateway",
       "upstream request failed: unsupported protocol scheme \"ftp\"\n"},
  };
  for (const Case& c : cases) {
    const std::string got = ask(c.request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.request << got;
    // Includes the blank line before the body, so extra text in front of the message would fail as
    // well.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.request << got;
  }
  // Malformed input: an answer or a close, and the proxy serves on.
  EXPECT_TRUE(ask("NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400 ")) << "garbage";
  // Grows to about 2 MiB in lines of 1011 bytes and never gets its closing blank line, so the
  // proxy has to give up on size alone.
  std::string flood = "GET http://127.0.0.1/ HTTP/1.1\r\n";
  while (flood.size() < (2u << 20)) flood += "X-Flood: " + std::string(1000, 'a') + "\r\n";
  const std::string flooded = ask(flood);
  // No reply is accepted too: if the proxy closes with unread input in its socket, the resulting
  // reset can discard a 431 before the client reads it.
  EXPECT_TRUE(flooded.empty() || flooded.starts_with("HTTP/1.1 431 ")) << flooded.substr(0, 100);
  {
    const int fd = ConnectTo(p.HttpAddr());
    SendAll(fd, "GET http://127.0.0.1/");
    // With the head unfinished there is nothing to answer yet, so silence is expected for the
    // second the client waits.
    EXPECT_EQ(ReadToEnd(fd, 1s), "");
    ::close(fd);
  }  // the client stops half way
  EXPECT_EQ(Curl("-x " + p.HTTP() + " " + Origin() + "/after").out, "hello /after");
}

// Sends prefix, then the same bytes over and over until the peer stops taking them or cap
// bytes went out; how many did.
std::size_t SendEndless(int fd, std::string_view prefix, char fill, std::size_t cap) {
  SendAll(fd, prefix);
  // Since each byte of the unit is the same, a partial send needs no bookkeeping; the next one
  // just starts at the front again.
  const std::string unit(1 << 16, fill);
  std::size_t sent = 0;
  // The count leaves out the prefix and may pass cap by less than one unit. It measures what the
  // local kernel accepted, which includes bytes still in socket buffers that the peer never read.
  while (sent < cap) {
    const ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// How far the process's peak resident memory rose above where it stood while fn ran.
std::size_t PeakMemoryGrowth(const std::function<void()>& fn) {
  // Reads one field of the status file. For "VmRSS:    1234 kB", stoul skips the blanks and stops
  // before the unit, giving 1234; an absent field gives 0.
  auto kib = [](std::string_view field) -> std::size_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    return 0;
  };
  const std::size_t before = kib("VmRSS:");
  // The temporary stream is closed at the end of this statement, so the value is written out
  // before fn runs.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  fn();
  const std::size_t peak = kib("VmHWM:");
  // The comparison prevents an unsigned subtraction from wrapping when the peak is not higher. The
  // shift turns KiB into bytes. The figure covers the whole process, so the test's own servers and
  // clients count too.
  return peak > before ? (peak - before) << 10 : 0;
}

// A chunk-size line that never ends, from a client or from an upstream, ends that connection
// after a few KiB instead of growing a buffer without end.
TEST_F(ProxyFixture, EndlessChunkLinesEndTheConnection) {
  constexpr std::size_t kFlood = 128 << 20;
  // Far below the flood, with room for a thread or two of the servers (more under ASan).
  constexpr std::size_t kFewMiB = 16 << 20;
  Proxies p(connector);

  // Collects whatever the proxy passes on, so a flood that got through would also show up as
  // memory growth here.
  Server sink([](int fd) { ReadToEnd(fd, 30s); });
  std::string reply;
  std::size_t sent = 0;
  const int fd = ConnectTo(p.HttpAddr());
  // The reply is read on a second thread while the flood is still being sent, since the proxy
  // answers before the client has stopped sending.
  std::thread reader([&] { reply = ReadToEnd(fd, 30s); });
  std::size_t grew = PeakMemoryGrowth([&] {
    // The prefix ends inside a chunk-size line: size 1, then an extension whose value never
    // reaches a line end.
    sent = SendEndless(fd,
                       "POST http://" + sink.addr().String() +
                           "/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=",
                       'a', kFlood);
  });
  // After the join, reply belongs to this thread again and can be checked.
  reader.join();
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nupstream request failed: http: chunk line too long\n"))
      << reply.substr(0, 200);
  // Staying under the cap shows that the proxy stopped the client and not that the client ran out
  // of bytes.
  EXPECT_LT(sent, kFlood);
  EXPECT_LT(grew, kFewMiB);

  // Atomic because the server's handler thread stores it while the test thread polls.
  std::atomic<std::size_t> flooded{0};
  Server flood([&](int fd) {
    ReadHead(fd);
    flooded =
        SendEndless(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", 'b', kFlood);
  });
  const int down = ConnectTo(p.HttpAddr());
  grew = PeakMemoryGrowth([&] {
    SendAll(down, "GET http://" + flood.addr().String() + "/down HTTP/1.1\r\nHost: x\r\n\r\n");
    reply = ReadToEnd(down, 30s);
  });
  ::close(down);
  // The head went on before the body failed; the client sees the body cut short.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
  // A complete chunked body ends with a zero-size chunk. Its absence is how a client can tell that
  // the body was cut short.
  EXPECT_FALSE(reply.ends_with("0\r\n\r\n")) << reply;
  // The handler stores its count when SendEndless returns, which may be after the client has
  // already seen its connection end.
  EXPECT_TRUE(WaitFor([&] { return flooded.load() > 0; }, 30s));
  EXPECT_LT(flooded.load(), kFlood);
  EXPECT_LT(grew, kFewMiB);
  EXPECT_EQ(Curl("-x " + p.HTTP() + " " + Origin() + "/after").out, "hello /after");
}

// The request line of each head an upstream received.
std::vector<std::string> RequestLines(const std::vector<std::string>& heads) {
  std::vector<std::string> out;
  // Cuts each head at its first line end, so tests can compare the order of requests without the
  // headers.
  for (const std::string& h : heads) out.push_back(h.substr(0, h.find("\r\n")));
  return out;
}

// A Connection header naming the framing cannot take it away: the body stays the body of the
// request (or response) it came with.
TEST_F(ProxyFixture, ConnectionTokensNeverRemoveTheFraming) {
  Proxies p(connector);
  // The body is itself a complete request of 35 bytes. If the proxy forwarded it without its
  // length, the origin would read it as a second request and record "GET /smuggled".
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fd = ConnectTo(p.HttpAddr());
  SendAll(fd, base::Sprintf("POST %s/post HTTP/1.1\r\nHost: x\r\n"
                            "Connection: keep-alive, Content-Length, Transfer-Encoding, Host\r\n"
                            "Content-Length: %d\r\n\r\n",
                            Origin(), hidden.size()) +
                  hidden);
  std::string head = ReadHead(fd);
  // The origin's greeting "hello /post " adds 12 characters to the 35 of the body, so the response
  // length has to be 47.
  const std::string echoed = "hello /post " + hidden;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(echoed.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(ReadN(fd, echoed.size()), echoed);
  // A second request on the same client connection works only if both sides agreed on where the
  // first one ended.
  SendAll(fd, "GET " + Origin() + "/next HTTP/1.1\r\nHost: x\r\n\r\n");
  head = ReadHead(fd);
  EXPECT_EQ(ReadN(fd, 11), "hello /next");
  ::close(fd);
  const auto heads = origin.Heads();
  // Exactly two requests: the body was not taken for a third.
  EXPECT_EQ(RequestLines(heads),
            (std::vector<std::string>{"POST /post HTTP/1.1", "GET /next HTTP/1.1"}));
  // An assertion, because the next check indexes the first element.
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads[0].find("Content-Length: " + std::to_string(hidden.size()) + "\r\n"),
            std::string::npos)
      << heads[0];

  // The same from an upstream: its length survives, and the next response reads apart.
  Server upstream([](int fd) {
    while (!ReadHead(fd).empty())
      SendAll(fd,
              "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello");
  });
  const int c = ConnectTo(p.HttpAddr());
  // Two rounds on one client connection: if the length were lost in the first response, the client
  // could not find the start of the second.
  for (int i = 0; i < 2; ++i) {
    SendAll(c, "GET http://" + upstream.addr().String() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    head = ReadHead(c);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
    EXPECT_EQ(ReadN(c, 5), "hello");
  }
  ::close(c);
}

// Empty bodies passed on chunked end exactly once: no stray last chunk follows a message
// (the next hop would read it as the start of the next one).
TEST_F(ProxyFixture, EmptyChunkedBodiesEndOnce) {
  Proxies p(connector);
  std::mutex mu;
  std::vector<std::string> heads;
  Server upstream([&](int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        // A stray last chunk after a request body would be read here as a head of its own and
        // recorded as "0", which the final comparison would catch.
        heads.push_back(head.substr(0, head.find("\r\n")));
      }
      if (head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
        std::string body;
        // Takes the body a byte at a time up to the first last chunk, so that anything following
        // it stays in the socket for the next ReadHead.
        while (!body.ends_with("0\r\n\r\n")) {
          const std::string b = ReadN(fd, 1);
          if (b.empty()) return;
          body += b;
        }
      }
      if (head.starts_with("GET /chunked ")) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
      } else if (head.starts_with("GET /ten ")) {
        // An HTTP/1.0 answer without a length, which forces the proxy to find the end of the body
        // through the end of the connection.
        SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
        return;  // the end of the connection ends the body
      } else {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    }
  });
  const std::string at = "http://" + upstream.addr().String();
  const int fd = ConnectTo(p.HttpAddr());
  SendAll(fd, "POST " + at +
                  "/empty HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(ReadHead(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ReadN(fd, 2), "ok");
  for (const std::string path : {"/chunked", "/ten"}) {
    SendAll(fd, "GET " + at + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = ReadHead(fd);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << path << ": " << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    // Both upstream answers reach the client in the same shape, one last chunk of 5 bytes,
    // although the second did not come chunked.
    EXPECT_EQ(ReadN(fd, 5), "0\r\n\r\n") << path;
  }
  SendAll(fd, "GET " + at + "/last HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string last = ReadHead(fd);
  // Were there a stray chunk after the previous response, this head would start with "0" and not
  // with the status line.
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
  EXPECT_EQ(ReadN(fd, 2), "ok");
  ::close(fd);
  // Declared after upstream, so the lock is released before upstream's destructor joins the
  // handler threads, which take the same mutex.
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(heads, (std::vector<std::string>{"POST /empty HTTP/1.1", "GET /chunked HTTP/1.1",
                                             "GET /ten HTTP/1.1", "GET /last HTTP/1.1"}));
}

// Messages whose body length is ambiguous are refused, and their connection is closed: a
// client's with 400, an upstream's with 502 (and the upstream connection is not kept).
TEST_F(ProxyFixture, AmbiguousFramingIsRefused) {
  Proxies p(connector);
  // Everything until the proxy ends the connection (empty when it never does).
  auto until_closed = [](int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      // A timeout discards what has arrived, so a 400 on a connection that stays open fails the
      // test as well. ReadToEnd would return the text in both cases.
      if (::poll(&pf, 1, 10000) <= 0) return std::string();
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  };
  const std::string target = "POST " + Origin() + "/x HTTP/1.1\r\nHost: x\r\n";
  // Both headers together in either order, two different lengths as separate lines and as one
  // list, and a transfer coding in which chunked is not the last step.
  const std::string requests[] = {
      target + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      target + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      target + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      target + "Content-Length: 3, 4\r\n\r\nabcd",
      target + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  for (const std::string& req : requests) {
    const int fd = ConnectTo(p.HttpAddr());
    SendAll(fd, req);
    const std::string got = until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << req << got;
  }
  // The refusal comes before forwarding: the origin never received a head from these requests.
  EXPECT_TRUE(origin.Heads().empty());

  std::mutex mu;
  std::string answer;
  Server upstream([&](int fd) {
    while (!ReadHead(fd).empty()) {
      // The lock covers the answer, which the test thread replaces between rounds while this
      // handler may still be running.
      std::lock_guard<std::mutex> lk(mu);
      SendAll(fd, answer);
    }
  });
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
      "5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
  };
  int round = 0;
  for (const std::string& a : answers) {
    {
      std::lock_guard<std::mutex> lk(mu);
      answer = a;
    }
    const int fd = ConnectTo(p.HttpAddr());
    SendAll(fd, "GET http://" + upstream.addr().String() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = ReadHead(fd);
    ::close(fd);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << a << head;
    // Each round has to open a new upstream connection. Had the proxy kept one after a refused
    // answer, the count would lag behind, for example 1 instead of 2 in the second round.
    EXPECT_EQ(upstream.Accepted(), ++round) << "an upstream connection was kept: " << a;
  }
}

TEST_F(ProxyFixture, MalformedSocksClientsAreClosed) {
  Proxies p(connector);
  auto ask = [&](const std::string& bytes, bool half_close) {
    const int fd = ConnectTo(p.SocksAddr());
    SendAll(fd, bytes);
    // For truncated input the client ends its sending side, so the proxy meets the end of the
    // stream instead of waiting for the missing bytes. Without it, an early end of the read below
    // is the proxy's doing.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string got = ReadToEnd(fd, 5s);
    ::close(fd);
    return got;
  };
  EXPECT_EQ(ask(Bin({4, 1, 0, 80, 127, 0, 0, 1, 0}), false), "");  // SOCKS4: no reply at all
  EXPECT_EQ(ask(Bin({5}), true), "");                              // truncated greeting
  EXPECT_EQ(ask(Bin({5, 255, 0, 1, 2}), true), "");                // fewer methods than said
  EXPECT_EQ(ask(Bin({5, 1, 0, 4, 1, 0, 1}), false), Bin({5, 0}));  // request version 4
  EXPECT_EQ(ask(Bin({5, 1, 0, 5, 1, 0, 3, 200}) + "short", true), Bin({5, 0}));  // name cut short
  // Still serving.
  EXPECT_EQ(SocksAsk(p.SocksAddr(), IPv4Request(origin.server.addr())).substr(0, 2), Bin({5, 0}));
}

TEST_F(ProxyFixture, ConnectDeliversEarlyBytesAndHalfCloses) {
  Server upstream(ReplyAfterEOF());
  Proxies p(connector);
  // The first bytes travel with the request head; then the client ends its side and still
  // gets the answer, which comes only after the upstream saw the end.
  const int fd = ConnectTo(p.HttpAddr());
  SendAll(fd,
          base::Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\nearly,", upstream.Port()));
  // The exact head is compared, so an added header would fail here. ReadHead leaves the tunnel's
  // bytes in the socket.
  EXPECT_EQ(ReadHead(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  SendAll(fd, "late");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "got:early,late");
  ::close(fd);

  // The same through SOCKS5, with a large transfer.
  const int s = ConnectTo(p.SocksAddr());
  // The greeting and the request go out together, without waiting for the method reply; the proxy
  // has to keep the early bytes. The 12 bytes read next are the 2 of the method reply and the 10
  // of the final one.
  SendAll(s, Bin({5, 1, 0}) + IPv4Request(upstream.addr()));
  EXPECT_EQ(ReadN(s, 12).substr(0, 4), Bin({5, 0, 5, 0}));
  std::string big(8 << 20, 'x');
  // Marks the start of each 4 KiB block with a letter derived from its offset, so that lost or
  // swapped blocks show. At offset 4096 the remainder by 26 is 14, which gives "o".
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    SendAll(s, big);
    ::shutdown(s, SHUT_WR);
  });
  const std::string back = ReadToEnd(s, 30s);
  writer.join();
  // The extra 4 characters are the "got:" in front of the echoed data.
  EXPECT_EQ(back.size(), big.size() + 4);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8 MiB.
  EXPECT_TRUE(back == "got:" + big);
  ::close(s);
}

// A client that gives up while the upstream has not answered yet ends the upstream request.
TEST_F(ProxyFixture, ForwardedRequestEndsWhenTheClientGoesAway) {
  std::atomic<bool> upstream_saw_end{false};
  Server silent([&](int fd) {
    ReadHead(fd);
    // Empty also after 20 s without data, but the test waits just 5 s for the flag, so a timeout
    // here cannot pass for a close.
    upstream_saw_end = ReadToEnd(fd, 20s).empty();
  });
  Proxies p(connector);
  const int fd = ConnectTo(p.HttpAddr());
  SendAll(fd, "GET http://" + silent.addr().String() + "/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client must not leave before the proxy has reached the upstream; otherwise there would be
  // no upstream request to end.
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() == 1; }));
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return upstream_saw_end.load(); }, 5s));
}

// A TLS server on loopback with a self-signed certificate for 127.0.0.1 (made by the openssl
// tool in dir unless one is there already), answering one request per connection with "hello
// over tls".
class TLSOrigin {
 public:
  explicit TLSOrigin(const std::string& dir)
      : cert_(dir + "/cert.pem"), ctx_(boost::asio::ssl::context::tls_server) {
    const std::string key = dir + "/key.pem";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                             cert_ + " -subj /CN=localhost" +
                             " -addext subjectAltName=IP:127.0.0.1 -days 1 >/dev/null 2>&1";
    // An existing certificate is kept, so a second TLSOrigin on the same folder presents the same
    // one.
    if (::access(cert_.c_str(), R_OK) != 0 && std::system(make.c_str()) != 0) {
      ADD_FAILURE() << "openssl req";
    }
    ctx_.use_certificate_chain_file(cert_);
    ctx_.use_private_key_file(key, boost::asio::ssl::context::pem);
    // Started after the certificate and key are loaded, since handlers use ctx_ from their first
    // connection on. server_ is also the last member, so it is destroyed, and its threads joined,
    // before ctx_.
    server_ = std::make_unique<Server>([this](int fd) {
      boost::asio::io_context io;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(io, ctx_);
      // The stream's socket closes its descriptor when destroyed, while Server still shuts down
      // and closes fd itself. The duplicate gives each its own.
      s.next_layer().assign(boost::asio::ip::tcp::v4(), ::dup(fd));
      boost::system::error_code ec;
      // A client that rejects the certificate makes the handshake fail. The error code keeps that
      // from becoming an exception, which would end the process if it left the thread.
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) return;
      std::string head;
      boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) return;
      // The length 14 is that of "hello over tls".
      const std::string res =
          "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello over tls";
      boost::asio::write(s, boost::asio::buffer(res), ec);
      s.shutdown(ec);
    });
  }
  base::AddrPort addr() const { return server_->addr(); }
  const std::string& Cert() const { return cert_; }

 private:
  std::string cert_;
  boost::asio::ssl::context ctx_;
  std::unique_ptr<Server> server_;
};

// A folder for the whole test process, removed at its end. The proxy's TLS client loads the
// trusted roots once per process, so the certificate trusted through SSL_CERT_FILE must be
// the same in every round of a repeated run.
class ProcessDir {
 public:
  static const std::string& Path() {
    // Created on first use and destroyed when the process exits, so repeated rounds of the test
    // share one folder.
    static ProcessDir dir;
    return dir.path_;
  }

 private:
  ProcessDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/proxy_tls_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  ~ProcessDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string path_;
};

// An https URL in absolute form: the proxy speaks TLS to the upstream and checks its
// certificate against the trusted roots (here the one named by SSL_CERT_FILE).
TEST_F(ProxyFixture, HttpsInAbsoluteForm) {
  const std::string& dir = ProcessDir::Path();
  ::mkdir((dir + "/trusted").c_str(), 0700);
  // From the second round of a repeated run on, the certificate is already in the folder and is
  // used again.
  TLSOrigin trusted(dir + "/trusted");
  char tmpl[] = "/tmp/proxy_tls_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  TLSOrigin stranger(tmpl);
  ::setenv("SSL_CERT_FILE", trusted.Cert().c_str(), 1);
  // SSL_CERT_FILE has to be set before the proxy first speaks TLS, because the roots are loaded
  // once.
  Proxies p(connector);
  auto ask = [&](const TLSOrigin& o) {
    const int fd = ConnectTo(p.HttpAddr());
    SendAll(fd, "GET https://" + o.addr().String() +
                    "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = ReadToEnd(fd);
    ::close(fd);
    return got;
  };
  const std::string good = ask(trusted);
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200 OK\r\n")) << good;
  EXPECT_TRUE(good.ends_with("\r\n\r\nhello over tls")) << good;
  const std::string bad = ask(stranger);
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << bad;
  // Just the prefix up to "tls: " is checked, leaving the wording of the certificate error open.
  EXPECT_NE(bad.find("\r\n\r\nupstream request failed: tls: "), std::string::npos) << bad;
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

// Clients that vanish mid-transfer (their socket reset under a flowing tunnel) end their
// tunnels and nothing else: the process lives on and so do the proxies.
TEST_F(ProxyFixture, ClientsVanishingMidTransfer) {
  Server flood([](int fd) {
    const std::string chunk(1 << 16, 'f');
    // Sends until an error, so the tunnel stays full until the client is gone.
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  Proxies p(connector);
  // The rounds alternate between CONNECT and SOCKS5, two of each.
  for (int round = 0; round < 4; ++round) {
    const bool socks = round % 2 == 1;
    const int fd = ConnectTo(socks ? p.SocksAddr() : p.HttpAddr());
    if (socks) {
      SendAll(fd, Bin({5, 1, 0}) + IPv4Request(flood.addr()));
      ASSERT_EQ(ReadN(fd, 12).substr(0, 2), Bin({5, 0}));
    } else {
      SendAll(fd, "CONNECT " + flood.addr().String() + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(ReadHead(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    // Taking 1 MiB first makes sure that data is flowing when the client disappears.
    ASSERT_EQ(ReadN(fd, 1 << 20).size(), 1u << 20);
    // Lingering switched on with a time of zero makes close drop unsent data and reset the
    // connection instead of ending it in order.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    // Gives the proxy time to run into the reset before the next round starts.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Curl("-x " + p.HTTP() + " " + Origin() + "/alive").out, "hello /alive");
  EXPECT_EQ(Curl("--socks5-hostname " + p.SOCKS() + " " + Origin() + "/alive").out, "hello /alive");
}

TEST_F(ProxyFixture, ManyTunnelsShareAFewThreads) {
  Server echo([](int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  });
  Proxies p(connector);
  // Counts the threads of the whole process, which includes the test's own servers.
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
  };
  constexpr int kTunnels = 100;
  std::vector<int> fds;
  for (int i = 0; i < kTunnels; ++i) {
    const int fd = ConnectTo(i % 2 ? p.SocksAddr() : p.HttpAddr());
    if (i % 2) {
      SendAll(fd, Bin({5, 1, 0}) + IPv4Request(echo.addr()));
      ASSERT_EQ(ReadN(fd, 12).substr(0, 2), Bin({5, 0}));
    } else {
      SendAll(fd, "CONNECT " + echo.addr().String() + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(ReadHead(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    fds.push_back(fd);
  }
  // The echo server holds a thread per connection; the proxies must not.
  const int during = threads();
  // The echo server alone accounts for 100 threads, which leaves fewer than 40 for everything
  // else. One more thread per tunnel in the proxies would bring the total to at least 200.
  EXPECT_LT(during, kTunnels + 40) << "threads with " << kTunnels << " open tunnels";
  // Each tunnel is written to before the first is read, so they carry data side by side. The
  // number in the text would reveal bytes delivered to the wrong tunnel.
  for (int i = 0; i < kTunnels; ++i) SendAll(fds[i], "ping " + std::to_string(i));
  for (int i = 0; i < kTunnels; ++i) {
    const std::string want = "ping " + std::to_string(i);
    EXPECT_EQ(ReadN(fds[i], want.size()), want);
    ::close(fds[i]);
  }
}

TEST_F(ProxyFixture, StoppingClosesTheListenerButNotOpenTunnels) {
  Server echo([](int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  });
  // Held by pointer and stopped explicitly below; the destructor's later call to Stop then does
  // nothing.
  auto p = std::make_unique<Proxies>(connector);
  const int fd = ConnectTo(p->HttpAddr());
  SendAll(fd, "CONNECT " + echo.addr().String() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for the answer makes sure that the tunnel is established before the proxies stop.
  ASSERT_EQ(ReadHead(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  const int idle = ConnectTo(p->HttpAddr());  // connected, no request yet
  const auto http = p->HttpAddr(), socks = p->SocksAddr();
  p->Stop();
  EXPECT_EQ(ConnectTo(http), -1);
  EXPECT_EQ(ConnectTo(socks), -1);
  EXPECT_EQ(ReadToEnd(idle, 5s), "");  // closed by the shutdown
  ::close(idle);
  // By now Stop has joined both serving threads, so the open tunnel is carried on by something
  // that outlives Serve.
  SendAll(fd, "still here");
  EXPECT_EQ(ReadN(fd, 10), "still here");
  ::close(fd);
}

// What the proxies hand the dialer, and how its errors come back, with a dialer that only
// records.
TEST(ProxyDialer, TargetsAndErrorsPassThrough) {
  std::mutex mu;
  std::vector<std::string> asked;
  base::Error next;
  Dialer dial = [&](const base::Context&, std::string_view network, std::string_view host,
                    std::uint16_t port) -> base::Result<std::shared_ptr<Conn>> {
    std::lock_guard<std::mutex> lk(mu);
    asked.push_back(base::Sprintf("%s %s %d", network, host, port));
    // Returns the current error for each dial, so no request here ever gets an upstream
    // connection.
    return next;
  };
  auto ask = [&](base::AddrPort at, const std::string& bytes, std::size_t want) {
    const int fd = ConnectTo(at);
    SendAll(fd, bytes);
    // A want of 0 means to read until the proxy closes; SOCKS5 callers pass the exact reply
    // length.
    std::string got = want ? ReadN(fd, want) : ReadToEnd(fd, 5s);
    ::close(fd);
    return got;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Opened before the threads start, so requests can connect right away.
  const int hl = *ListenProxy("127.0.0.1:0"), sl = *ListenProxy("127.0.0.1:0");
  const auto http = ListenerAddr(hl), socks = ListenerAddr(sl);
  std::thread h(
      [&, ctx = ctx] { (void)NewHTTPProxy(TestRuntime(), dial, std::nullopt)->Serve(ctx, hl); });
  std::thread s(
      [&, ctx = ctx] { (void)NewSOCKS5Proxy(TestRuntime(), dial, std::nullopt)->Serve(ctx, sl); });

  next = base::Error::New("nope");
  struct Case {
    std::string target;  // CONNECT target, or an absolute URL
    std::string dialled;
  };
  // CONNECT without a port falls back to 443 and an http URL to 80. Brackets around an IPv6
  // address are removed for the dialer. The scheme ignores case, while the host keeps the spelling
  // the client used.
  const Case cases[] = {
      {"example.org", "tcp example.org 443"},
      {"[fd48:e067:47b4::7]:22", "tcp fd48:e067:47b4::7 22"},
      {"[fd48:e067:47b4::7]", "tcp fd48:e067:47b4::7 443"},
      {"http://example.org/x", "tcp example.org 80"},
      {"http://[fd48:e067:47b4::7]:8080/x", "tcp fd48:e067:47b4::7 8080"},
      {"HTTP://Example.ORG:81", "tcp Example.ORG 81"},
  };
  for (const Case& c : cases) {
    asked.clear();
    const bool absolute = c.target.find("://") != std::string::npos;
    const std::string got = ask(http,
                                (absolute ? "GET " : "CONNECT ") + c.target +
                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                0);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << c.target << got;
    EXPECT_TRUE(got.ends_with(absolute ? "\r\n\r\nupstream request failed: nope\n"
                                       : "\r\n\r\ndial failed: nope\n"))
        << got;
    std::lock_guard<std::mutex> lk(mu);
    // The list has to hold exactly one entry: a failed dial is not tried again.
    EXPECT_EQ(asked, std::vector<std::string>{c.dialled}) << c.target;
  }

  // SOCKS5: the first matching row decides, and a joined error matches through any part.
  const base::Error refused = base::Error::FromErrno(ECONNREFUSED);
  struct Code {
    base::Error err;
    int rep;
  };
  // The joined errors show the order of precedence. A missing tunnel wins over the refused dial it
  // is joined with, giving 5 and not 1, and a name without an address wins over a destination
  // outside the network, giving 8 and not 2.
  const Code codes[] = {
      {base::Errorf("%w: db", ErrNoAddressForHost), 8},
      {base::Error::Join({base::Errorf("tunnel dial x: %w", refused), ErrTunnelNotConnected}), 5},
      {base::Error::Join({ErrOutsideNetwork, ErrNoAddressForHost}), 8},
      {ErrOutsideNetwork, 2},
      {refused, 1},
  };
  for (const Code& c : codes) {
    next = c.err;
    // The first two of the 12 bytes are the method reply and are cut off before comparing.
    EXPECT_EQ(ask(socks, Bin({5, 1, 0}) + NameRequest("db", 5432), 12).substr(2), Failure(c.rep))
        << c.err.Message();
  }
  EXPECT_EQ(asked.back(), "tcp db 5432");
  // Both threads use locals of this test by reference, so they are cancelled and joined before
  // those go away.
  cancel();
  h.join();
  s.join();
}

// Through the user-space stack: a second stack joined back to back plays the overlay peer.
TEST(ProxyThroughStack, CurlReachesAServerBehindTheStack) {
  auto a = *NewStack({A("100.64.0.1")}, 1420);
  auto b = *NewStack({A("100.64.0.2")}, 1420);
  Wire wire(a, b);
  auto l = b->ListenTCP(A("100.64.0.2"), 80);
  ASSERT_TRUE(l.ok());
  // Filled by the acceptor thread and read here after that thread has been joined, so it needs no
  // lock.
  std::vector<std::thread> handlers;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept();
      // Accept fails once the listener is closed at the end of the test, which ends this thread.
      if (!c) return;
      handlers.emplace_back([c = *c] {
        std::string head;
        Bytes buf(4096);
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = c->Read(buf);
          if (!n) return;
          head.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        // Skips "GET " and stops at the next space: in "GET /abs HTTP/1.1" that space is at index
        // 8, and 8 - 4 gives the four characters "/abs".
        const std::string target = head.substr(4, head.find(' ', 4) - 4);
        std::string body = "overlay " + target;
        // A body of 4 MiB makes the transfer span many packets between the stacks.
        if (target == "/big") body.assign(4 << 20, 'z');
        const std::string res = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)c->Write(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(res.data()), res.size()));
        (void)c->CloseWrite();
        // Keeps reading until the client's side ends and closes only after that.
        while (c->Read(buf)) {
        }
        (void)c->Close();
      });
    }
  });

  // Port 81 counts what arrives until the client ends its side, then answers.
  auto counter = b->ListenTCP(A("100.64.0.2"), 81);
  ASSERT_TRUE(counter.ok());
  std::thread count_thread([&] {
    for (;;) {
      auto c = (*counter)->Accept();
      if (!c) return;
      std::size_t total = 0;
      Bytes buf(65536);
      for (;;) {
        auto n = (*c)->Read(buf);
        // The read fails when the client's end of stream arrives, so the answer below depends on
        // the half-close crossing the proxy and both stacks.
        if (!n) break;
        total += *n;
      }
      const std::string res = "got:" + std::to_string(total);
      (void)(*c)->Write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(res.data()), res.size()));
      (void)(*c)->CloseWrite();
      (void)(*c)->Close();
    }
  });

  auto resolver = NewResolver(StubAnswer({{"db.corp.example", "100.64.0.2"}}), nullptr);
  resolver->SetSearchDomains({"corp.example"});
  auto connector = NewConnector(resolver, 15s);
  connector->SetTunnelRoutes(Overlay);
  // The connector dials from stack a, so servers on b see connections from 100.64.0.1.
  connector->SetStack(a);
  {
    Proxies p(connector);
    EXPECT_EQ(Curl("-x " + p.HTTP() + " http://db/abs").out, "overlay /abs");
    EXPECT_EQ(Curl("-p -x " + p.HTTP() + " http://100.64.0.2/tunnel").out, "overlay /tunnel");
    EXPECT_EQ(Curl("--socks5-hostname " + p.SOCKS() + " http://db/socks").out, "overlay /socks");
    auto big = Curl("--socks5-hostname " + p.SOCKS() + " http://db/big");
    EXPECT_EQ(big.out.size(), 4u << 20) << big.out.substr(0, 200);
    // The success reply names the overlay address.
    std::string r = SocksAsk(p.SocksAddr(), NameRequest("db", 80));
    // The address is that of stack a, the local end of the upstream connection, and not the
    // server's 100.64.0.2.
    EXPECT_EQ(r.substr(0, 8), Bin({5, 0, 0, 1, 100, 64, 0, 1})) << r.size();

    // Half-close across the stack: the upload ends, the answer still comes back.
    for (bool socks : {false, true}) {
      const int fd = ConnectTo(socks ? p.SocksAddr() : p.HttpAddr());
      if (socks) {
        // The SOCKS5 round asks for the server by name and the CONNECT round by address, so both
        // ways of reaching port 81 are covered.
        SendAll(fd, Bin({5, 1, 0}) + NameRequest("db", 81));
        ASSERT_EQ(ReadN(fd, 12).substr(0, 2), Bin({5, 0}));
      } else {
        SendAll(fd, "CONNECT 100.64.0.2:81 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(ReadHead(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
      }
      // Uploads on a thread of its own, so this thread is already reading when the answer comes.
      std::thread up([fd] {
        SendAll(fd, std::string(3 << 20, 'u'));
        ::shutdown(fd, SHUT_WR);
      });
      // 3 << 20 is 3145728, so a complete upload is answered with "got:3145728".
      EXPECT_EQ(ReadToEnd(fd, 30s), "got:" + std::to_string(3 << 20)) << socks;
      up.join();
      ::close(fd);
    }
  }
  (void)(*counter)->Close();
  // Closing the listener first makes Accept fail; without that the join would never return.
  count_thread.join();
  (void)(*l)->Close();
  // The acceptor must be finished before the loop below walks the vector it appends to.
  acceptor.join();
  for (auto& t : handlers) t.join();
}

}  // namespace
}  // namespace corvane::userspace
