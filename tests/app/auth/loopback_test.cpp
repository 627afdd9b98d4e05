// The loopback callback listener over real loopback sockets, with its timers on virtual time.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/auth/loopback_server.h"
#include "app/clock.h"
#include "app/log.h"

namespace corvane::app::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Params = LoopbackCallbackServer::Params;

TEST(LoopbackParsing, RequestTargetQueryAndCompletion) {
  const std::pair<std::string, std::optional<std::string>> lines[] = {
      {"GET /callback?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?a=1"},
      {"GET   /x   HTTP/1.1\r\n", "/x"},
      {"  GET /x", "/x"},  // no CR LF: the whole text is the line
      {"GET /x\nHost: y", "/x\nHost:"},
      {"GET\r\n/x", std::nullopt},
      {"GET", std::nullopt},
      {"get /x HTTP/1.1", std::nullopt},
      {"POST /callback HTTP/1.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [req, want] : lines) {
    EXPECT_EQ(LoopbackCallbackServer::RequestTarget(req), want) << req;
  }

  const std::pair<std::string, Params> queries[] = {
      {"/callback?code=c&state=s&code=d", {{"code", "d"}, {"state", "s"}}},
      {"/callback?a&b=&c=%41%2Bz+y", {{"b", ""}, {"c", "A+z+y"}}},
      {"/callback?x=1#frag&y=2", {{"x", "1"}}},
      {"/callback", {}},
      {"/callback?bad=%zz", {}},  // broken escape: nothing parses
      {"/callback?bad=%4", {}},
      {"/callback?a=b c", {}},  // a space is no URL character
      {"/callback?a=[1]", {}},
      {"/callback?a=%FF&b=1", {{"b", "1"}}},  // a value that decodes to no UTF-8 is skipped
      {"/callback?=v&%3D=%26", {{"", "v"}, {"=", "&"}}},
      {"callback?a=1", {}},
  };
  for (const auto& [target, want] : queries) {
    EXPECT_EQ(LoopbackCallbackServer::QueryParams(target), want) << target;
  }

  const std::string base = "https://id.example.test/oauth/done";
  const std::tuple<std::string, Params, std::string> completions[] = {
      {base, {{"error", "access_denied"}}, base + "?error=access_denied"},
      {base, {{"error", "a b-c"}}, base + "?error=abc"},
      {base, {{"error", "-.!"}}, base},
      {base, {{"error", ""}, {"code", "x"}}, base},
      {base + "?x=1#top", {{"error", "e\r\nSet-Cookie: 1"}}, base + "?x=1&error=eSetCookie1#top"},
      {base + "?", {{"error", "e"}}, base + "?error=e"},
      {"not a url", {{"error", "e"}}, "not a url"},
  };
  for (const auto& [b, params, want] : completions) {
    EXPECT_EQ(LoopbackCallbackServer::CompletionLocation(b, params), want) << b;
  }
}

constexpr const char* kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "11\r\nConnection: close\r\n\r\nbad request";
constexpr const char* kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "9\r\nConnection: close\r\n\r\nnot found";

// A blocking client socket on 127.0.0.1:port; -1 when the connection was refused.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct LoopbackTest : ::testing::Test {
  asio::io_context io;
  VirtualClock clock{io};
  LogStore store{clock};
  AppLog log{store, clock, LogLevel::kDebug, [](std::string_view) {}};
  std::vector<Params> delivered;
  int timeouts = 0;
  const std::string completion = "https://id.example.test/oauth/done?x=1";

  std::unique_ptr<LoopbackCallbackServer> Make(LoopbackCallbackServer::Options extra = {}) {
    extra.completion_url = completion;
    extra.on_params = [this](Params p) { delivered.push_back(std::move(p)); };
    extra.on_timeout = [this] { ++timeouts; };
    return LoopbackCallbackServer::Create(io.get_executor(), clock, log.For("Auth"),
                                          std::move(extra));
  }
  std::uint16_t Start(LoopbackCallbackServer& s) {
    auto r = s.Start();
    EXPECT_TRUE(std::holds_alternative<std::uint16_t>(r));
    return std::holds_alternative<std::uint16_t>(r) ? std::get<std::uint16_t>(r) : 0;
  }
  // Runs the loop until f is ready.
  template <class T>
  T Drive(std::future<T>& f) {
    while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    RunUntilIdle(io);
    return f.get();
  }
  // Sends request (none: connects and ends its side at once) and reads the whole answer.
  std::string Exchange(std::uint16_t port, const std::optional<std::string>& request) {
    auto f = std::async(std::launch::async, [port, request] {
      int fd = Connect(port);
      if (fd < 0) return std::string("refused");
      if (request) ::send(fd, request->data(), request->size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      std::string answer = ReadAll(fd);
      ::close(fd);
      return answer;
    });
    return Drive(f);
  }
  bool Logged(std::string_view text) {
    for (const auto& e : store.Entries()) {
      if (e.text == text) return true;
    }
    return false;
  }
};

TEST_F(LoopbackTest, AnswersByteForByteAndServesOneCallback) {
  auto server = Make();
  const std::uint16_t port = Start(*server);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Logged("auth.loopback.started port=" + std::to_string(port)));

  // A client that connects and says nothing holds up no one.
  const int silent = Connect(port);
  ASSERT_GE(silent, 0);
  // One that connects now and asks for the callback only after another got it.
  const int late = Connect(port);
  ASSERT_GE(late, 0);

  const std::string big = "GET /favicon.ico?" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n";
  const std::pair<std::optional<std::string>, std::string> table[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kNotFound},
      {"GET /call HTTP/1.1\r\n\r\n", kNotFound},
      {"POST /callback?code=a HTTP/1.1\r\n\r\n", kBadRequest},
      {"get /callback?code=a HTTP/1.1\r\n\r\n", kBadRequest},
      {"GET\r\n\r\n", kBadRequest},
      {"GET /callback?code=\xff HTTP/1.1\r\n\r\n", kBadRequest},
      {std::nullopt, kBadRequest},  // no data
      {big, kNotFound},             // only the first 8 KiB are read; the answer still arrives
  };
  for (const auto& [request, want] : table) {
    EXPECT_EQ(Exchange(port, request), want) << (request ? request->substr(0, 40) : "(none)");
  }
  EXPECT_TRUE(delivered.empty());

  EXPECT_EQ(Exchange(port,
                     "GET  /callbackz?code=c&state=s&code=d&flag&error=a%20b-c  "
                     "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nLocation: " + completion +
                "&error=abc\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (Params{{"code", "d"}, {"state", "s"}, {"error", "a b-c"}}));

  // A second callback on a connection accepted before the first: not found, nothing handed on.
  auto second = std::async(std::launch::async, [late] {
    const std::string request = "GET /callback?code=y&state=s HTTP/1.1\r\n\r\n";
    ::send(late, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(late, SHUT_WR);
    return ReadAll(late);
  });
  EXPECT_EQ(Drive(second), kNotFound);
  ::close(late);
  EXPECT_EQ(delivered.size(), 1u);

  // The listener is gone after its one callback; the idle timer with it.
  EXPECT_EQ(Exchange(port, "GET /callback?code=x HTTP/1.1\r\n\r\n"), "refused");
  clock.Advance(301s);
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(delivered.size(), 1u);

  // The silent client was closed without an answer when its read limit passed.
  auto f = std::async(std::launch::async, [silent] { return ReadAll(silent); });
  EXPECT_EQ(Drive(f), "");
  ::close(silent);
}

TEST_F(LoopbackTest, IdleLimitClosesTheListener) {
  auto server = Make();
  const std::uint16_t port = Start(*server);
  clock.Advance(299s);
  EXPECT_EQ(Exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(timeouts, 0);
  clock.Advance(1s);
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(Logged("auth.loopback.expired action=close_listener"));
  EXPECT_EQ(Exchange(port, "GET /callback?code=x HTTP/1.1\r\n\r\n"), "refused");
  clock.Advance(1h);
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(LoopbackTest, StopRightAfterStartAndAFailedListener) {
  auto server = Make();
  const std::uint16_t port = Start(*server);
  server->Stop();
  server->Stop();
  EXPECT_EQ(Exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "refused");
  clock.Advance(1h);
  EXPECT_EQ(timeouts, 0);
  // A stopped listener does not start again.
  EXPECT_TRUE(std::holds_alternative<AuthError>(server->Start()));

  // A listener that fails is a failed start even though it was bound to a port.
  std::uint16_t bound = 0;
  LoopbackCallbackServer::Options failing;
  failing.listen = [&bound](asio::ip::tcp::acceptor& a) {
    bound = a.local_endpoint().port();
    return boost::system::error_code(EADDRINUSE, boost::system::system_category());
  };
  auto broken = Make(std::move(failing));
  auto r = broken->Start();
  ASSERT_TRUE(std::holds_alternative<AuthError>(r));
  EXPECT_EQ(std::get<AuthError>(r).kind, AuthError::Kind::kLoopbackListenFailed);
  EXPECT_NE(bound, 0);
  EXPECT_EQ(Exchange(bound, "GET /callback HTTP/1.1\r\n\r\n"), "refused");
  EXPECT_EQ(clock.Pending(), 0u);  // no idle timer waits on a dead listener
}

}  // namespace
}  // namespace corvane::app::auth
