/*
 * Drives the daemon's HTTP server over a real Unix domain socket and checks framing, limits,
 * blocking handlers, event streams and shutdown from the client's side. Start wires a broadcaster,
 * a store, a mux with two extra test routes, a runtime and a listening server; the tests then talk
 * to it through Client, which writes raw bytes and parses replies out of one growing buffer. The
 * hold route parks its handler on the fixture's mutex and condition variable, so a test can see a
 * call in flight and then release it or watch it being cancelled. Stop undoes the wiring in
 * reverse: handlers first, then the server, then the runtime.
 */
#include "daemon/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "base/strings.h"
#include "daemon/body.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "doubles/wait.h"

namespace corvane::daemon {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking HTTP client on the socket; every read gives up after a generous bound.
class Client {
 public:
  // A failed connect is recorded and not asserted, because the shutdown test expects that a late
  // client may be turned away.
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is held back, so the copied path stays terminated; a
    // longer path is cut to fit.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The bound is 10 seconds for each recv, not for a whole response, so a server that keeps
    // sending can hold a reader longer.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  // Resetting fd_ lets a test close early, to play a client that leaves, without the destructor
  // closing the same number again.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Connected() const { return connected_; }
  int fd() const { return fd_; }

  // MSG_NOSIGNAL turns a write to a closed peer into a false result; without it SIGPIPE would end
  // the test process. A partial write counts as failure too.
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // A header that appears twice keeps its last value, since Read assigns into the map. Looking up
  // a missing name with [] yields an empty string, so such a comparison fails cleanly.
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // One response (a body by Content-Length or chunked); nullopt on EOF or timeout.
  std::optional<Response> Read(bool head = false) {
    std::size_t end;
    // in_ outlives the call: bytes past the current response stay there for the next Read, which
    // is what lets pipelined replies be taken one by one.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    const std::string head_text = in_.substr(0, end);
    in_.erase(0, end + 4);
    auto lines = base::Split(head_text, "\r\n");
    // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
    r.status = std::atoi(lines[0].substr(9, 3).c_str());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].find(':');
      r.headers[base::ToLower(lines[i].substr(0, colon))] =
          std::string(base::TrimSpace(lines[i].substr(colon + 1)));
    }
    // A HEAD reply may announce a Content-Length it does not send, and a 100 has no body. Reading
    // on would wait for bytes that do not come, or swallow the start of the next response.
    if (head || r.status == 100) return r;
    if (r.headers.count("content-length")) {
      const std::size_t n = std::stoul(r.headers["content-length"]);
      while (in_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = in_.substr(0, n);
      in_.erase(0, n);
    } else if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        while (in_.find("\r\n") == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        // The size line is hexadecimal: "1f" gives n = 31, and the loop below then waits for 33
        // bytes because a CRLF follows the data. The last chunk has n = 0, so its closing CRLF is
        // removed before the loop ends.
        const std::size_t n = std::stoul(in_.substr(0, in_.find("\r\n")), nullptr, 16);
        in_.erase(0, in_.find("\r\n") + 2);
        while (in_.size() < n + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.body += in_.substr(0, n);
        in_.erase(0, n + 2);
        if (n == 0) break;
      }
    }
    return r;
  }

  // Leaves the connection open after the reply, so a test can call it again or use the client as
  // an idle connection.
  std::optional<Response> Get(std::string_view path) {
    if (!Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
    return Read();
  }

  // Reads raw bytes until needle has arrived (searching everything read so far).
  bool ReadUntil(std::string_view needle) {
    // Nothing is removed from in_, so text that arrived earlier matches at once. Call Consume
    // first when only new bytes should count.
    while (in_.find(needle) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }
  const std::string& Raw() const { return in_; }
  void Consume() { in_.clear(); }

  // True when the server closed the connection (EOF or reset) within the read bound.
  bool ClosedByServer() {
    // Bytes that arrive before the close are kept in in_, so a test can look at Raw afterwards for
    // a last chunk or an unwanted extra reply.
    char b[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      // A receive timeout also lands here with a different errno and gives false, so a connection
      // left open fails the test and does not hang it.
      if (n < 0) return errno == ECONNRESET;
      in_.append(b, n);
    }
  }

 private:
  // EOF, an error and a timeout all give false; callers that must tell them apart use
  // ClosedByServer.
  bool Fill() {
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    in_.append(b, n);
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

class ServerTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, hence a local array and not a literal. The
  // run folder is not made here, so in tests that do not create it Listen has to.
  ServerTest() {
    char tmpl[] = "/tmp/api-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/run/daemon.sock";
  }
  // The server and runtime must be gone before the folder holding their socket is removed.
  ~ServerTest() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // Returns void because the ASSERT macros need it; a failure here leaves Start but not the
  // calling test. The test routes go into the mux before Listen receives it, and the runtime has
  // to exist by then because Listen takes its Io().
  void Start(ServerOptions opt = {}, int threads = 2) {
    broadcaster_ = std::make_shared<Broadcaster>();
    store_ = std::make_shared<StateStore>(broadcaster_);
    mux_ = NewServeMux(store_, broadcaster_, ServeMuxOptions{});
    AddTestRoutes();
    auto rt = base::Runtime::Start(threads);
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
    auto srv = Server::Listen(path_, rt_->Io(), mux_, opt);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(*srv);
    // Start returns an error value that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(server_->Start(base::Context::Background()));
  }

  // Can be called repeatedly, and after a test has shut the server down itself. Held handlers are
  // released first so that Shutdown need not wait for them, and the runtime goes last because the
  // server was built on its Io().
  void Stop() {
    if (server_) {
      {
        // Setting the flag under the mutex keeps a handler from missing the wakeup between testing
        // released_ and going to sleep.
        std::lock_guard<std::mutex> lk(mu_);
        released_ = true;
      }
      cv_.notify_all();
      server_->Shutdown();
      server_.reset();
    }
    if (rt_) rt_->Shutdown();
    rt_.reset();
  }

  void AddTestRoutes() {
    Route echo;
    echo.method = "POST";
    echo.path = "/v1/test/echo";
    echo.body = Route::Body::kCapped;
    // Small enough to overrun easily: {"nodeId":"ab"} takes 15 bytes, while an id of 100
    // characters goes well past 64.
    echo.body_cap = 64;
    echo.handle = [](const Request& r) {
      std::string node_id;
      const BodyField fields[] = {BodyField::String("nodeId", &node_id)};
      // DecodeBody gives a true value on failure. It is told whether the cap cut the body, and it
      // writes through the pointer to node_id, which lives for this call only.
      if (DecodeBody(r.body, r.body_truncated, fields)) {
        return WriteError(400, "invalid_request", "bad body");
      }
      return WriteJSONStatus(200, "\"" + node_id + "\"");
    };
    mux_->Add(std::move(echo));

    Route hold;
    hold.method = "POST";
    hold.path = "/v1/test/hold";
    hold.body = Route::Body::kNotRead;
    // Marks the handler as one that may wait, so it must not occupy the I/O loop;
    // BlockingCallsLeaveTheLoopFree checks this with a single thread.
    hold.blocking = true;
    hold.handle = [this](const Request& r) {
      // Ties the wait to the request's context: Wait gives true once released_ is set and false
      // when the context ended first.
      base::ContextWaiter waiter(r.ctx);
      std::unique_lock<std::mutex> lk(mu_);
      ++holding_;
      cv_.notify_all();
      const bool released = waiter.Wait(lk, cv_, [this] { return released_; });
      // cancelled_ is raised before holding_ drops, under the same lock, so a test that has seen
      // holding_ reach 0 also sees the final count.
      if (!released) ++cancelled_;
      --holding_;
      cv_.notify_all();
      return OKReply();
    };
    mux_->Add(std::move(hold));
  }

  // Waits for exactly n, not at least n. With 0 it waits until the handlers have left, and after
  // 10 seconds it gives false.
  bool WaitHolding(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return holding_ == n; });
  }

  std::string dir_, path_;
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<StateStore> store_;
  std::shared_ptr<ServeMux> mux_;
  std::unique_ptr<Server> server_;

  // Guards holding_, cancelled_ and released_, which handlers and the test thread share; cv_ is
  // notified on changes to them.
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  int cancelled_ = 0;
  bool released_ = false;
};

TEST_F(ServerTest, SocketIsPrivateAndReplacesAStaleOne) {
  // A socket left behind by an earlier run.
  std::filesystem::create_directories(dir_ + "/run");
  {
    // Closing a bound Unix socket does not remove its file, so the path is still occupied when
    // Listen runs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ::chmod((dir_ + "/run").c_str(), 0700);
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder was set to 0700 above, so this checks that Listen leaves that mode as it was.
  ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Client c(path_);
  auto r = c.Get("/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r->headers["content-type"], "application/json");
  // Nothing but the socket is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/run"), {}), 1);
}

// Builds its own runtime and mux because Start asserts that Listen succeeds, and here it has to
// fail.
TEST_F(ServerTest, RefusesToReplaceWhatIsNotASocket) {
  auto rt = base::Runtime::Start(1);
  ASSERT_TRUE(rt.ok());
  auto b = std::make_shared<Broadcaster>();
  auto mux = NewServeMux(std::make_shared<StateStore>(b), b, {});
  const std::string file = dir_ + "/notes.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("keep me", f);
    std::fclose(f);
  }
  auto srv = Server::Listen(file, (*rt)->Io(), mux);
  EXPECT_FALSE(srv.ok());
  // "keep me" is 7 bytes, so an unchanged size shows the file was neither replaced nor emptied.
  EXPECT_EQ(std::filesystem::file_size(file), 7u);
  // A name of 120 characters does not fit in sun_path; Listen has to report that and not bind a
  // shortened path.
  EXPECT_FALSE(Server::Listen(dir_ + "/" + std::string(120, 'x'), (*rt)->Io(), mux).ok());
}

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
  Start();
  Client c(path_);
  // All three requests go out in one write, so the server must keep the unparsed rest of its input
  // and answer in order.
  ASSERT_TRUE(c.Send(
      "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\nHEAD /v1/version HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /v1/version?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.Read();
  // Without head set, Read would wait for 49 body bytes and take them from the third reply.
  auto b = c.Read(/*head=*/true);
  auto d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(b->status, 200);
  // The length is that of the JSON a GET returns: 48 characters plus the newline.
  EXPECT_EQ(b->headers["content-length"], "49");
  EXPECT_EQ(d->body, "{\"daemon\":\"corvane-sdwan\",\"version\":\"0.1.0-dev\"}\n")
      << "the HEAD reply carried no body bytes";

  // HTTP/1.0 without a Connection header means close after the reply.
  Client old(path_);
  ASSERT_TRUE(old.Send("GET /v1/health HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(old.ClosedByServer());

  // Sends the absolute form of the request target; the route must be found by its path alone.
  Client abs(path_);
  auto e = abs.Get("http://localhost/v1/health");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200);
}

TEST_F(ServerTest, MalformedRequestsAndHeaderLimits) {
  ServerOptions opt;
  // Both limits are short so the slow and the idle client below are cut quickly.
  opt.read_header_timeout = 300ms;
  opt.idle_timeout = 300ms;
  Start(opt);

  Client garbage(path_);
  ASSERT_TRUE(garbage.Send("\x01\x02 nonsense\r\n\r\n"));
  auto r = garbage.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(garbage.ClosedByServer());

  Client big(path_);
  // A single 20000-byte header goes past the size limit, which has its own status, 431, and not
  // the 400 for bad syntax.
  ASSERT_TRUE(
      big.Send("GET /v1/health HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"));
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(big.ClosedByServer());

  // One byte now and then: cut at the header limit while others are served.
  Client slow(path_);
  const auto began = Clock::now();
  std::atomic<bool> stop{false};
  // The text is 34 bytes at 50 ms each, about 1.7 s, and the blank line that ends the headers is
  // not sent. Every pause is far below 300 ms, so the cut shows that the limit covers the whole
  // header and not the gap between bytes.
  std::thread dribble([&] {
    const std::string req = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
    for (char ch : req) {
      if (stop || !slow.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  Client other(path_);
  auto ok = other.Get("/v1/health");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(slow.ClosedByServer());
  EXPECT_LT(Clock::now() - began, 5s);
  // Ends the dribble early if it still runs; the join must come before slow and stop go out of
  // scope.
  stop = true;
  dribble.join();

  // A kept-alive connection that goes quiet is closed after the idle limit.
  EXPECT_TRUE(other.ClosedByServer());
}

TEST_F(ServerTest, BodiesAreReadThroughTheRouteCap) {
  ServerOptions opt;
  opt.read_timeout = 500ms;
  Start(opt);
  // Sends the exact body length and reads one reply, leaving the connection open so that a second
  // call shows whether it was kept.
  auto post = [&](Client& c, std::string body, std::string extra = "") {
    c.Send("POST /v1/test/echo HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.Read();
  };
  {
    Client c(path_);
    auto r = post(c, R"({"nodeId":"ab"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "\"ab\"\n");
    // 35 bytes in all, still under the cap of 64, so the body is read to its end and the
    // connection can be reused.
    r = post(c, R"({"nodeId":"cd"} {"nodeId":"second"})");  // a second value is ignored
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "\"cd\"\n");
    EXPECT_EQ(r->headers.count("connection"), 0u) << "whole body read: the connection stays";
  }
  {
    // The value ends within the cap of 64 bytes; what follows is neither read nor an error.
    Client c(path_);
    // The body is 10019 bytes and the cap 64, so unread bytes remain; keeping the connection would
    // let them pass for the next request.
    auto r = post(c, R"({"nodeId":"ef"})" + std::string(10000, ' ') + "junk");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["connection"], "close");
  }
  {
    Client c(path_);
    auto r = post(c, R"({"nodeId":")" + std::string(100, 'x') + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << "the value did not end within the cap";
  }
  // In turn: no body, an unfinished object, a wrong top-level type, a number where a string is
  // expected, and bytes that are not UTF-8.
  for (std::string bad : {"", "{", "[1]", R"({"nodeId":7})", "\xff\xfe"}) {
    Client c(path_);
    auto r = post(c, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  {
    Client c(path_);
    // The chunks split the key: 5 bytes {"nod, then A (10) bytes eId":"ch"}, which join to a valid
    // object.
    c.Send(
        "POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"nod\r\nA\r\neId\":\"ch\"}\r\n0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "\"ch\"\n");
  }
  {
    // A chunk-size line that never ends is bounded by the read buffer.
    Client c(path_);
    c.Send("POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(100000, '1'));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Client c(path_);
    c.Send(
        "POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: 15\r\n\r\n");
    // The body is held back until the interim 100 arrives, so the server has to ask for it before
    // reading.
    auto cont = c.Read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    c.Send(R"({"nodeId":"gh"})");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "\"gh\"\n");
  }
  {
    // A body that stops coming is cut at the read limit.
    Client c(path_);
    // Announces 40 bytes and sends 6; the read_timeout of 500 ms has to end the wait.
    c.Send("POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"node");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // A route that does not read its body answers and closes, so the body is never taken
    // for a request.
    Client c(path_);
    c.Send(
        "POST /v1/up HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\nGET /v1/health "
        "HTTP/1.1\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    EXPECT_TRUE(c.ClosedByServer());
    // If the body had been parsed as a request, the health reply would be left in the buffer here.
    EXPECT_EQ(c.Raw(), "");
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosed) {
  ServerOptions opt;
  opt.max_connections = 3;
  Start(opt);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(path_));
    // A full exchange proves that the server has accepted this connection before the next one is
    // opened.
    ASSERT_TRUE(idle.back()->Get("/v1/health")) << "served while under the limit";
  }
  Client extra(path_);
  EXPECT_TRUE(extra.ClosedByServer());
  idle.pop_back();
  // The server notices the dropped client in its own time, so new connections are tried until one
  // is served.
  EXPECT_TRUE(WaitFor([&] {
    Client c(path_);
    auto r = c.Get("/v1/health");
    return r && r->status == 200;
  }));
}

TEST_F(ServerTest, BlockingCallsLeaveTheLoopFree) {
  // With one runtime thread, a handler that ran on the loop would leave the health request below
  // unanswered.
  Start({}, /*threads=*/1);
  Client a(path_);
  ASSERT_TRUE(a.Send("POST /v1/test/hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitHolding(1));
  Client b(path_);
  auto health = b.Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
  auto r = a.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The first handler must be out before released_ is cleared, or it could test the flag again and
  // stay.
  ASSERT_TRUE(WaitHolding(0));
  {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = false;
  }

  // A client that goes away ends its call's context.
  Client c(path_);
  ASSERT_TRUE(c.Send("POST /v1/test/hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitHolding(1));
  c.Close();
  ASSERT_TRUE(WaitHolding(0));
  std::lock_guard<std::mutex> lk(mu_);
  // Only the second call counts: the first was released and did not end through its context.
  EXPECT_EQ(cancelled_, 1);
}

TEST_F(ServerTest, EventStream) {
  ServerOptions opt;
  opt.ping_interval = 200ms;
  Start(opt);
  // Set before anyone subscribes, so the connecting event read below must come from the state sent
  // to a new subscriber.
  store_->SetConnection("connecting", std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  Client fast(path_);
  ASSERT_TRUE(fast.Send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(fast.ReadUntil("\r\n\r\n"));
  EXPECT_NE(fast.Raw().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(fast.Raw().find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(fast.Raw().find("X-Accel-Buffering: no\r\n"), std::string::npos);
  ASSERT_TRUE(fast.ReadUntil("event: connection_state\ndata: {\"status\":\"connecting\""));
  ASSERT_TRUE(fast.ReadUntil("event: ping\ndata: {\"ts\":\""));
  // Drops the headers and first events, so the numbered search further down starts from a clean
  // buffer.
  fast.Consume();

  // A subscriber that never reads, with little room in its socket.
  Client stuck(path_);
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.Send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Subscribing happens on the server's side after the request is sent; publishing sooner could
  // miss the second stream.
  ASSERT_TRUE(WaitFor([&] { return broadcaster_->SubscriberCount() == 2; }));

  // Published in batches smaller than a queue, each read by the fast one before the next.
  const std::string pad(2000, 'p');
  // 40 batches of 16 make 640 events of about 2000 bytes, well over a megabyte in total.
  constexpr int kBatches = 40, kBatch = 16;
  for (int b = 0; b < kBatches; ++b) {
    const auto before = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      store_->SetConnection("error", std::nullopt, std::nullopt, "relay",
                            std::to_string(b * kBatch + i) + pad);
    }
    EXPECT_LT(Clock::now() - before, 2s) << "publishing never waits for a subscriber";
    // Waits for the last number of the batch: 15 for the first, 639 for the last. The opening
    // quote and the trailing ppp make the whole number match, so 5 is not found inside 15.
    ASSERT_TRUE(fast.ReadUntil("\"error\":\"" + std::to_string(b * kBatch + kBatch - 1) + "ppp"));
  }
  // The fast one got every event, in order.
  std::size_t at = 0;
  // Each search starts where the previous one hit, so an event out of order would not be found.
  for (int i = 0; i < kBatches * kBatch; ++i) {
    const std::size_t found = fast.Raw().find("\"error\":\"" + std::to_string(i) + "ppp", at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
  // The stuck one lost events but is still subscribed; once it reads, new events arrive.
  EXPECT_EQ(broadcaster_->SubscriberCount(), 2u);
  // Draining on a thread gives the queue room while the pause runs, so the last event is not lost
  // like the earlier ones. The join must come before Raw, as the client's buffer has no lock.
  std::thread reader([&] { stuck.ReadUntil("\"error\":\"last\""); });
  std::this_thread::sleep_for(100ms);
  store_->SetConnection("error", std::nullopt, std::nullopt, "relay", "last");
  reader.join();
  EXPECT_NE(stuck.Raw().find("\"error\":\"last\""), std::string::npos);
  int got = 0;
  for (std::size_t p = 0; (p = stuck.Raw().find("event: connection_state", p)) != std::string::npos;
       ++p) {
    ++got;
  }
  EXPECT_LT(got, kBatches * kBatch) << "the stuck subscriber missed events";

  // Shutting down ends the streams with the last chunk.
  server_->Shutdown();
  EXPECT_TRUE(fast.ClosedByServer());
  // The zero-length chunk marks a proper end of stream; it can only be looked for once
  // ClosedByServer has collected the remaining bytes.
  EXPECT_NE(fast.Raw().find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(broadcaster_->SubscriberCount(), 0u);
}

TEST_F(ServerTest, StreamEndsWhenTheClientLeaves) {
  Start();
  {
    Client c(path_);
    ASSERT_TRUE(c.Send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("connection_state"));
    ASSERT_TRUE(WaitFor([&] { return broadcaster_->SubscriberCount() == 1; }));
  }
  // The client's destructor closed the socket, and the server has to drop both the subscription
  // and the connection by itself.
  EXPECT_TRUE(WaitFor([&] { return broadcaster_->SubscriberCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return server_->Connections() == 0; }));

  Client head(path_);
  ASSERT_TRUE(head.Send("HEAD /v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = head.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "text/event-stream");
  // A HEAD request gets the stream's headers without subscribing.
  EXPECT_EQ(broadcaster_->SubscriberCount(), 0u);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndBoundsBusyOnes) {
  ServerOptions opt;
  // The held call does not finish by itself, so this is the time Shutdown gives it before
  // cancelling.
  opt.shutdown_timeout = 300ms;
  Start(opt);
  Client idle(path_);
  ASSERT_TRUE(idle.Get("/v1/health"));
  Client busy(path_);
  ASSERT_TRUE(busy.Send("POST /v1/test/hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitHolding(1));
  const auto began = Clock::now();
  EXPECT_FALSE(server_->Shutdown()) << "the held call had to be cancelled";
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_TRUE(idle.ClosedByServer());
  // The cancelled handler may still be on its way out when Shutdown returns, so its exit is
  // awaited before the count is read.
  ASSERT_TRUE(WaitHolding(0));
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_EQ(cancelled_, 1);
  // A new client finds nobody listening.
  Client late(path_);
  EXPECT_TRUE(!late.Connected() || late.ClosedByServer());
}

}  // namespace
}  // namespace corvane::daemon
