// The application's HTTPS client against a plain-HTTP server on loopback (TLS is the
// transport's own and tested there): replies and their caps, the time limit on the app's
// clock, cancellation of the waiting task, and no connection kept between requests.

#include "app/https/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "app/task.h"

namespace corvane::app::https {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers each connection with reply (none: holds it open without a word), one per connection;
// with hold, keeps the connection open after the reply, for More to add to.
class Server {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back for Url. The socket listens before the thread starts, so a client may connect as soon as
  // the constructor returns.
  explicit Server(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends Loop; without
  // that the join would wait forever.
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After the join no other thread touches held_, so it is walked without the lock.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string Url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Counts from the accept, so a connection may show here before its request has been read.
  int Connections() const { return connections_; }
  // Writes more to the connection held last.
  void More(const std::string& data) {
    std::lock_guard lock(mu_);
    if (!held_.empty()) ::write(held_.back(), data.data(), data.size());
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers. A body is kept only as far as it came in
      // the same reads.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Stored before the reply goes out, so a client that has its reply finds its own request
        // in LastRequest.
        std::lock_guard lock(mu_);
        last_ = req;
      }
      if (reply_.empty()) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      if (hold_) {
        // Held before the reply goes out, so that More always finds it.
        std::lock_guard lock(mu_);
        held_.push_back(c);
        ::write(c, reply_.data(), reply_.size());
        continue;
      }
      ::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  std::string reply_;
  bool hold_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Started in the constructor's body, when the members declared below are already built.
  std::thread thread_;
  std::atomic<int> connections_{0};
  // Guards last_ and held_, which the server's thread and the test both use.
  std::mutex mu_;
  std::string last_;
  std::vector<int> held_;
};

// extra is put in as it stands, so each header line in it must end with \r\n, as in "Retry-After:
// 5\r\n".
std::string Reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The order of members matters: the clock is built on io, and the client holds a pointer to the
// clock, so the client's own reference is released first and io is destroyed last. The clock moves
// when a test advances it.
struct Fixture {
  asio::io_context io;
  VirtualClock clock{io};
  std::shared_ptr<HttpsClient> client;
  Fixture() {
    auto made = HttpsClient::Create({.executor = io.get_executor(), .clock = &clock});
    EXPECT_TRUE(made.ok());
    client = *made;
  }
  // Runs the loop until the task has ended (the reply comes from the client's thread).
  void RunUntilEnded(const MainTask& task) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (task.Running() && std::chrono::steady_clock::now() < deadline) {
      // The short wait lets the loop look at the task again. A context that has run out of work
      // stops, and without the restart later calls would return at once.
      io.run_one_for(10ms);
      io.restart();
    }
    // A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_FALSE(task.Running());
  }
};

// Runs the loop until pred holds (what it waits for happens on other threads).
template <class Pred>
bool Until(Pred pred, Fixture& f) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    f.io.run_one_for(5ms);
    f.io.restart();
  }
  return pred();
}

// A request sets at most one of these. Cancelling arrives as a system_error and not as an Error,
// so it has its own flag.
struct Result {
  std::optional<Response> response;
  std::optional<Error::Kind> error;
  bool aborted = false;
};

// The task copies req but keeps references to f and out, so both must outlive it. A system_error
// other than operation_aborted leaves the result empty, which the callers' checks then report.
MainTask Start(Fixture& f, Request req, Result& out) {
  return MainTask::Start(f.io.get_executor(), [&f, req, &out]() -> asio::awaitable<void> {
    try {
      out.response = co_await f.client->Send(req);
    } catch (const Error& e) {
      out.error = e.kind();
    } catch (const boost::system::system_error& e) {
      out.aborted = e.code() == asio::error::operation_aborted;
    }
  });
}

TEST(HttpsClient, RepliesWithTheirHeadersAndNoConnectionKept) {
  Server server(Reply(R"({"ok":true})", "Retry-After: 5\r\n"));
  Fixture f;
  for (int i = 0; i < 2; ++i) {
    Result r;
    Request req{.method = "POST",
                .url = server.Url("/oauth/token"),
                .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                .body = "a=b",
                .read_headers = {"retry-after", "x-missing"}};
    f.RunUntilEnded(Start(f, req, r));
    ASSERT_TRUE(r.response) << i;
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, R"({"ok":true})");
    // Only headers that were asked for come back, under the lower-case name of the request:
    // Content-Type was sent but not asked for, and x-missing is left out, not returned empty.
    EXPECT_EQ(r.response->headers, (Headers{{"retry-after", "5"}}));
  }
  EXPECT_EQ(server.Connections(), 2);
  const std::string sent = server.LastRequest();
  EXPECT_NE(sent.find("POST /oauth/token HTTP/1.1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("application/x-www-form-urlencoded"), std::string::npos) << sent;
}

TEST(HttpsClient, BodiesOverTheCapAndUnreachableServersFail) {
  Server server(Reply(std::string(100, 'x')));
  Fixture f;
  Result big;
  // The cap is inclusive: 100 bytes fail at 99 and pass at 100.
  f.RunUntilEnded(Start(f, {.url = server.Url(), .max_body = 99}, big));
  EXPECT_EQ(big.error, Error::Kind::kTooLarge);
  Result fits;
  f.RunUntilEnded(Start(f, {.url = server.Url(), .max_body = 100}, fits));
  ASSERT_TRUE(fits.response);
  EXPECT_EQ(fits.response->body.size(), 100u);

  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 without listening reserves a port that is free. It is read while still
  // bound, and connecting after the close is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  ::close(fd);
  Result refused;
  f.RunUntilEnded(Start(f, {.url = url}, refused));
  EXPECT_EQ(refused.error, Error::Kind::kTransport);
}

TEST(HttpsClient, TimesOutOnTheAppsClockAndEndsAtOnceWhenCancelled) {
  Server server("");  // holds every request unanswered
  Fixture f;
  Result slow;
  MainTask task = Start(f, {.url = server.Url()}, slow);
  // The request has to be under way before the clock moves, or the advance wouldn't count against
  // it.
  ASSERT_TRUE(Until([&] { return server.Connections() == 1; }, f));
  // The default limit is 60 s: nothing may end at 59 s, and the next second ends the request. poll
  // runs what is ready without waiting, so an early timeout would show.
  f.clock.Advance(59s);
  f.io.poll();
  EXPECT_TRUE(task.Running());
  f.clock.Advance(1s);
  f.RunUntilEnded(task);
  EXPECT_EQ(slow.error, Error::Kind::kTimedOut);

  Result cancelled;
  MainTask second = Start(f, {.url = server.Url()}, cancelled);
  ASSERT_TRUE(Until([&] { return server.Connections() == 2; }, f));
  // The clock stands still from here on, so the end can't come from the time limit.
  second.Cancel();
  f.RunUntilEnded(second);
  EXPECT_TRUE(cancelled.aborted);
  EXPECT_FALSE(cancelled.response || cancelled.error);
}

// A file of the test's, and what a download wrote into it.
struct Sink {
  // mkstemp replaces the X's in place, so path must be a writable array and be declared before fd,
  // whose initialiser fills it in.
  char path[64] = "/tmp/corvane-https-dl-XXXXXX";
  int fd = ::mkstemp(path);
  ~Sink() {
    if (fd >= 0) ::close(fd);
    ::unlink(path);
  }
  // pread takes its own position and leaves the file's offset alone, so a test can poll this while
  // the download is still writing.
  std::string Written() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
};

struct DownloadResult {
  std::optional<DownloadResponse> response;
  std::optional<Error::Kind> error;
  bool aborted = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

MainTask StartDownload(Fixture& f, DownloadRequest req, DownloadResult& out) {
  req.on_progress = [&out](std::int64_t got, std::int64_t total) {
    out.progress.emplace_back(got, total);
  };
  return MainTask::Start(f.io.get_executor(), [&f, req, &out]() -> asio::awaitable<void> {
    try {
      out.response = co_await f.client->Download(req);
    } catch (const Error& e) {
      out.error = e.kind();
    } catch (const boost::system::system_error& e) {
      out.aborted = e.code() == asio::error::operation_aborted;
    }
  });
}

TEST(HttpsClientDownload, WritesAGoodReplysBodyWithItsProgress) {
  // 1 << 20 is 1,048,576 bytes. The reports must grow strictly, and the last must have the
  // received count equal to the total.
  const std::string body(1 << 20, 'p');  // several reports' worth, however it is read
  Server server(Reply(body));
  Fixture f;
  Sink sink;
  DownloadResult r;
  f.RunUntilEnded(StartDownload(f, {.url = server.Url("/c.deb"), .fd = sink.fd}, r));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->received, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(r.response->url, server.Url("/c.deb"));
  EXPECT_EQ(sink.Written(), body);
  ASSERT_GE(r.progress.size(), 2u);
  EXPECT_EQ(r.progress.back(), std::make_pair(static_cast<std::int64_t>(body.size()),
                                              static_cast<std::int64_t>(body.size())));
  for (std::size_t i = 1; i < r.progress.size(); ++i) {
    EXPECT_GT(r.progress[i].first, r.progress[i - 1].first);
  }
  EXPECT_NE(server.LastRequest().find("GET /c.deb HTTP/1.1"), std::string::npos);

  // Another status: returned, its body not written.
  Server missing("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  Sink empty;
  DownloadResult gone;
  f.RunUntilEnded(StartDownload(f, {.url = missing.Url(), .fd = empty.fd}, gone));
  ASSERT_TRUE(gone.response);
  EXPECT_EQ(gone.response->status, 404);
  EXPECT_EQ(empty.Written(), "");
  EXPECT_TRUE(gone.progress.empty());

  // Over the cap, announced or not.
  Sink big;
  DownloadResult large;
  f.RunUntilEnded(StartDownload(f, {.url = server.Url(), .fd = big.fd, .max_bytes = 1000}, large));
  EXPECT_EQ(large.error, Error::Kind::kTooLarge);
  // No length is announced and the close marks the body's end, so the cap of 100 << 10, or 102,400
  // bytes, can be noticed only by counting what arrives.
  Server unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  DownloadResult chunked;
  Sink sink2;
  f.RunUntilEnded(StartDownload(
      f, {.url = unannounced.Url(), .fd = sink2.fd, .max_bytes = 100 << 10}, chunked));
  EXPECT_EQ(chunked.error, Error::Kind::kTooLarge);
}

TEST(HttpsClientDownload, TheTimeLimitRunsBetweenReadsAndCancellingEndsAtOnce) {
  // 30 bytes announced, 10 sent, then nothing until the test says.
  Server server("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n0123456789", true);
  Fixture f;
  Sink sink;
  DownloadResult r;
  MainTask task = StartDownload(f, {.url = server.Url(), .fd = sink.fd}, r);
  ASSERT_TRUE(Until([&] { return sink.Written().size() == 10; }, f));
  // The second part arrives at 45 s and is noticed at 60 s, where the limit starts anew. At 60 +
  // 59 = 119 s the task must still run, and at 120 s it times out. A limit on the whole download
  // would have ended it at 60 s.
  f.clock.Advance(45s);
  server.More("0123456789");
  // The read of the second part is seen at the next look, 60 s in.
  ASSERT_TRUE(Until([&] { return sink.Written().size() == 20; }, f));
  f.clock.Advance(15s);
  f.clock.Advance(59s);
  f.io.poll();
  EXPECT_TRUE(task.Running());
  f.clock.Advance(1s);
  f.RunUntilEnded(task);
  EXPECT_EQ(r.error, Error::Kind::kTimedOut);

  Server held("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n0123456789", true);
  DownloadResult cancelled;
  Sink sink2;
  MainTask second = StartDownload(f, {.url = held.Url(), .fd = sink2.fd}, cancelled);
  // Waits for the connection, not for the first bytes, so cancelling must work whether or not part
  // of the body was written.
  ASSERT_TRUE(Until([&] { return held.Connections() == 1; }, f));
  second.Cancel();
  f.RunUntilEnded(second);
  EXPECT_TRUE(cancelled.aborted);
  EXPECT_FALSE(cancelled.response || cancelled.error);
}

}  // namespace
}  // namespace corvane::app::https
