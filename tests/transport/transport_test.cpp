// The transport against raw HTTP servers on loopback that misbehave on purpose.

#include "transport/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/runtime.h"
#include "httpio/limits.h"

namespace corvane::transport {
namespace {

// Answers every connection with handler(fd, request head) on a thread of its own.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;
  // Port 0, from the zeroed address, lets the kernel pick a free port, so parallel test runs don't
  // collide; getsockname then reads the port back for Url and Port.
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      ADD_FAILURE() << "listen";
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept4 fail, which is what ends
        // this loop.
        if (c < 0) return;
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] {
          std::string head;
          char ch;
          // One byte at a time, so nothing past the blank line is consumed. A peer that closes
          // early also ends the loop, and then a partial or empty head is recorded and still
          // handed to the handler.
          while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1)
            head += ch;
          {
            std::lock_guard<std::mutex> lk(mu_);
            heads_.push_back(head);
          }
          // Called without mu_, so connections are served in parallel and a handler may block;
          // state it shares with the test needs its own lock or atomics.
          handler_(c, head);
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  // The order matters. The accept thread is joined first, so conns_ and threads_ can no longer
  // grow. Shutting down the connections then wakes threads stuck in recv or send. The joins run
  // without mu_, because a connection thread takes it to record its head, and descriptors are
  // closed only after the joins, so no thread can touch a number the system has given out again.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  std::size_t Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_.size();
  }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
  }

 private:
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  // Guards conns_, threads_ and heads_ between the accept thread, the connection threads and the
  // test.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

// Repeats partial sends. A peer that hung up ends it quietly: MSG_NOSIGNAL turns what would be a
// SIGPIPE killing the test into an error return.
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// How far the process's peak resident memory rose above where it stood while fn ran.
std::size_t PeakMemoryGrowth(const std::function<void()>& fn) {
  // Reads a line such as "VmRSS:   1234 kB": stoul skips the blanks and stops at the unit, giving
  // 1234. A missing field gives 0.
  auto kib = [](std::string_view field) -> std::size_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    return 0;
  };
  const std::size_t before = kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  fn();
  const std::size_t peak = kib("VmHWM:");
  return peak > before ? (peak - before) << 10 : 0;
}

// A reply whose chunk-size line never ends fails the read after a few KiB, although the
// server would go on sending.
TEST(Transport, EndlessChunkLineFailsTheRead) {
  constexpr std::size_t kFlood = 128 << 20;
  // Declared before the server, whose threads use them until its destructor has joined them.
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> finished{false};
  RawServer server([&](int fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x=");
    const std::string unit(1 << 16, 'a');
    while (sent < kFlood) {
      const ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    finished = true;
  });
  Transport t(corvane::testing::TestRuntime());
  // A failed ASSERT in the lambda returns only from the lambda, so the checks below still run.
  base::Error err;
  const std::size_t grew = PeakMemoryGrowth([&] {
    auto resp = t.RoundTrip(base::Context::Background(), {"GET", server.Url() + "/x", {}, {}});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = resp->ReadAll(base::Context::Background(), 64 << 10);
    ASSERT_FALSE(body.ok());
    err = body.error();
  });
  EXPECT_TRUE(err.Is(httpio::ErrChunkLineTooLong)) << err.Message();
  EXPECT_LT(grew, std::size_t{16} << 20);  // a few MiB, with room for a server thread
  // The connection was closed: the server stops well before its flood is through.
  for (int i = 0; i < 3000 && !finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished.load());
  EXPECT_LT(sent.load(), kFlood);
}

// A redirect whose host decodes to line ends or other bytes no host name holds is refused
// before anything is resolved or sent.
TEST(Transport, RedirectHostsMustBeNames) {
  // Guards location, which the test changes while server threads read it.
  std::mutex mu;
  std::string location;
  RawServer server([&](int fd, const std::string&) {
    std::lock_guard<std::mutex> lk(mu);
    SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
  std::vector<std::string> looked_up;
  TransportOptions o;
  // Records each name asked for and points it at loopback, so a host that slipped through would
  // show in looked_up rather than go to the network.
  o.resolve = [&](const base::Context&,
                  std::string_view host) -> base::Result<std::vector<base::Addr>> {
    looked_up.emplace_back(host);
    return std::vector<base::Addr>{base::MustParseAddr("127.0.0.1")};
  };
  Transport t(corvane::testing::TestRuntime(), o);
  for (const std::string& bad :
       {std::string("http://evil%0d%0aX-Injected:%201.example/"), std::string("http://a%20b/"),
        std::string("https://x%00y.example/"), std::string("http://%C3%A9.example/")}) {
    {
      // Released before the request, since the handler needs the same lock to reply.
      std::lock_guard<std::mutex> lk(mu);
      location = bad;
    }
    auto resp = t.RoundTrip(base::Context::Background(), {"GET", server.Url() + "/r", {}, {}});
    ASSERT_FALSE(resp.ok()) << bad;
    EXPECT_NE(resp.error().Message().find("in host name"), std::string::npos)
        << resp.error().Message();
    auto direct = t.RoundTrip(base::Context::Background(), {"GET", bad, {}, {}});
    EXPECT_FALSE(direct.ok()) << bad;
  }
  // The server's own URL holds a literal address, which needs no lookup, so even one entry means a
  // bad host got through.
  EXPECT_TRUE(looked_up.empty());
  for (const std::string& head : server.Heads())
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
}

}  // namespace
}  // namespace corvane::transport

namespace corvane::transport {
namespace {

// The control hook sees every socket before it connects (where the daemon marks it), and its
// error fails the dial without a connection being made.
TEST(Transport, ControlHookSeesEachSocketBeforeItConnects) {
  RawServer server(
      [](int fd, const std::string&) { SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  struct Seen {
    std::string network, address;
    bool connected = true;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  bool refuse = false;
  TransportOptions o;
  o.control = [&](std::string_view network, std::string_view address, int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername succeeds only on a connected socket, so this tells whether the hook ran before
    // connect.
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back({std::string(network), std::string(address), connected});
    return refuse ? base::Error::New("mark refused") : base::Error();
  };
  Transport t(corvane::testing::TestRuntime(), o);
  auto resp = t.RoundTrip(base::Context::Background(), {"GET", server.Url() + "/a", {}, {}});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status(), 204);
  resp->Close();
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].network, "tcp4");
    EXPECT_EQ(seen[0].address, server.Url().substr(std::string("http://").size()));
    EXPECT_FALSE(seen[0].connected);
    refuse = true;
  }
  // Taken before the refused dial, as the first request has already been accepted; an unchanged
  // count shows no new connection.
  const std::size_t accepted = server.Accepted();
  base::Error err = t.Dial(base::Context::Background(), "127.0.0.1", server.Port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("mark refused"), std::string::npos) << err.Message();
  EXPECT_EQ(server.Accepted(), accepted);
}

}  // namespace
}  // namespace corvane::transport
