/*
 * Checks the client's single routes against one-answer servers on a Unix socket: the exact
 * requests sent, the decoding of replies, the errors handed to the caller and the deadlines. A
 * request test builds a server with a canned answer and a client for its path, runs one operation
 * through RunOp on a loop of its own, then looks at the result and at the request the server kept.
 * Operations without a result go through Done first, since RunOp stores a value. The deadline test
 * steps a virtual clock instead of waiting.
 */
#include "app/daemon/daemon_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/daemon/json_fields.h"
#include "fake_server.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::daemon {
namespace {

namespace asio = boost::asio;
using fakes::FakeServer;
using namespace std::chrono_literals;

// After a finished operation exactly one of value and error is set. With done still false the
// operation hit the time limit and both are empty.
template <class T>
struct Result {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// Runs one operation to its end on the real clock (the bound only guards against a hang).
template <class T>
Result<T> RunOp(asio::awaitable<T> op) {
  // A new context for each operation, so nothing left over from one case can run in the next.
  // run_for returns as soon as the work is finished and uses up the 20 s only when something
  // hangs.
  asio::io_context io;
  Result<T> r;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    r.done = true;
    r.error = e;
    // On an exception v is just a default-made T, so it is not stored; value then stays empty and
    // a test can tell a failure from a real result.
    if (!e) r.value = std::move(v);
  });
  io.run_for(20s);
  EXPECT_TRUE(r.done);
  return r;
}

// Gives a void operation a result so that it fits RunOp; what it throws still ends up in error.
asio::awaitable<bool> Done(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// The answer is captured by value, because the handler runs after this function has returned and
// its parameter is gone.
FakeServer Replying(std::string answer) {
  return FakeServer([answer](int fd) { FakeServer::Write(fd, answer); });
}

TEST(DaemonClient, RouteRequestsAreExact) {
  // Whole requests are compared, so header order and key order count too. The quote in the first
  // id has to be escaped: {"id":"p\"1"} is 13 bytes with the backslash, matching Content-Length.
  // Routes without a body send neither Content-Type nor Content-Length.
  struct Case {
    std::function<asio::awaitable<void>(DaemonClient&)> call;
    std::string request;
  } cases[] = {
      {[](DaemonClient& c) { return c.SwitchProfile("p\"1"); },
       "POST /v1/profiles/switch HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 13\r\nConnection: close\r\n\r\n{\"id\":\"p\\\"1\"}"},
      {[](DaemonClient& c) { return c.SelectExitNetwork("n1"); },
       "PUT /v1/exit-network HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 19\r\nConnection: close\r\n\r\n{\"network_id\":\"n1\"}"},
      {[](DaemonClient& c) { return c.EnrollManaged("tok", "https://cp.test"); },
       "POST /v1/managed/enroll HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 57\r\nConnection: close\r\n\r\n"
       "{\"accessToken\":\"tok\",\"controlplaneURL\":\"https://cp.test\"}"},
      {[](DaemonClient& c) { return c.LogoutManaged(); },
       "POST /v1/managed/logout HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {[](DaemonClient& c) { return c.NotifyNetworkChanged(); },
       "POST /v1/network-changed HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {[](DaemonClient& c) { return c.SendFeedback("hi", true); },
       "POST /v1/feedback HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 43\r\nConnection: close\r\n\r\n"
       "{\"message\":\"hi\",\"include_diagnostics\":true}"},
  };
  for (auto& c : cases) {
    // 204 without a body is success for every route whose reply is not read.
    FakeServer server = Replying("HTTP/1.1 204 No Content\r\n\r\n");
    DaemonClient client(server.Path());
    auto r = RunOp(Done(c.call(client)));
    EXPECT_FALSE(r.error);
    // Compared after the operation has ended, so the request has been read in full by then.
    EXPECT_EQ(server.request(), c.request);
  }
}

// Routes that send a body and decode the reply: exact bodies with every key.
TEST(DaemonClient, ConfigurationRoutes) {
  // call checks the decoded reply itself, while the loop below checks the request. An empty path
  // is still sent as a key, and the kube reply without a path still decodes.
  struct Case {
    std::string reply;
    std::function<asio::awaitable<void>(DaemonClient&)> call;
    std::string request_line, body;
  } cases[] = {
      {R"({"sent":2,"rttsMs":[1.5]})",
       [](DaemonClient& c) -> asio::awaitable<void> {
         auto r = co_await c.PingDevice("n1", 2);
         EXPECT_EQ(r.rtts_ms, std::vector<double>{1.5});
       },
       "POST /v1/ping HTTP/1.1", R"({"nodeId":"n1","count":2})"},
      {R"({"autosync":false})",
       [](DaemonClient& c) -> asio::awaitable<void> {
         auto r = co_await c.SetKubeAutosync(false, "");
         EXPECT_FALSE(r.autosync);
       },
       "PUT /v1/config/kube HTTP/1.1", R"({"autosync":false,"path":""})"},
      {R"({"path":"/k","changed":false})",
       [](DaemonClient& c) -> asio::awaitable<void> {
         auto r = co_await c.SyncKubeconfig("r1", "/k");
         EXPECT_EQ(r.path, "/k");
       },
       "POST /v1/kube/sync HTTP/1.1", R"({"resource_id":"r1","path":"/k"})"},
      {R"({"autosync":true,"path":"/h"})",
       [](DaemonClient& c) -> asio::awaitable<void> {
         auto r = co_await c.SetSSHAutosync(true);
         EXPECT_EQ(r.path, "/h");
       },
       "PUT /v1/config/ssh HTTP/1.1", R"({"autosync":true})"},
      {R"({"regions":[]})",
       [](DaemonClient& c) -> asio::awaitable<void> {
         auto r = co_await c.Netcheck();
         EXPECT_TRUE(r.empty());
       },
       "GET /v1/netcheck HTTP/1.1", ""},
  };
  for (auto& c : cases) {
    // The reply has no Content-Length, so its body ends where the connection closes.
    FakeServer server = Replying("HTTP/1.1 200 OK\r\n\r\n" + c.reply);
    DaemonClient client(server.Path());
    auto r = RunOp(Done(c.call(client)));
    EXPECT_FALSE(r.error) << c.request_line;
    const std::string request = server.request();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request_line);
    // The body starts 4 characters after the blank line's "\r\n\r\n" is found. For the GET route
    // nothing follows, which matches the empty string.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), c.body);
  }
}

TEST(DaemonClient, DecodesRepliesAndPassesErrorsOn) {
  {
    FakeServer server = Replying(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n"
        "{\"available\":[],\"requested_network_id\":\"\",\"status\":\"direct\"}\r\n0\r\n\r\n");
    DaemonClient client(server.Path());
    auto r = RunOp(client.FetchExitNetworks());
    ASSERT_TRUE(r.value);
    // The chunk size 3c is hexadecimal for 60, the exact length of the JSON, and the chunk of size
    // 0 ends the body. The decoder must see the text without these markers.
    EXPECT_EQ(*r.value, ExitNetworkStatus::Direct());
  }
  {
    // One bad element fails the whole reply with the decoder's error.
    FakeServer server = Replying(
        "HTTP/1.1 200 "
        "OK\r\n\r\n{\"available\":[{\"id\":\"a\",\"name\":\"A\"},{\"id\":1,\"name\":\"B\"}],"
        "\"requested_network_id\":\"\",\"status\":\"direct\"}");
    DaemonClient client(server.Path());
    auto r = RunOp(client.FetchExitNetworks());
    // The second entry has the number 1 where a string id belongs. The valid first entry is not
    // returned on its own.
    EXPECT_THROW(std::rethrow_exception(r.error), DecodeError);
  }
  {
    FakeServer server = Replying(
        "HTTP/1.1 404 Not Found\r\n\r\n{\"ok\":false,\"code\":\"unknown_peer\",\"error\":\"no "
        "peer\"}");
    DaemonClient client(server.Path());
    auto r = RunOp(client.FetchState());
    try {
      std::rethrow_exception(r.error);
    } catch (const HTTPStatusError& e) {
      // The error carries both the HTTP status and the code from the JSON body, so a caller can
      // tell an unknown peer from another 404.
      EXPECT_EQ(e.status_code, 404);
      EXPECT_EQ(e.code, "unknown_peer");
    }
  }
  {
    // The network-change notice swallows failures.
    DaemonClient client("/nonexistent-corvane/daemon.sock");
    // Nothing listens at this path, so the request fails while connecting, and the operation still
    // has to end normally.
    auto r = RunOp(Done(client.NotifyNetworkChanged()));
    EXPECT_FALSE(r.error);
  }
}

TEST(DaemonClient, FeedbackDiagnosticsSortsKeysAndRefusesNonJson) {
  {
    FakeServer server =
        Replying("HTTP/1.1 200 OK\r\n\r\n{\"b\":1,\"a\":{\"d\":[1,\"x\"],\"c\":null}}");
    DaemonClient client(server.Path());
    auto r = RunOp(client.FeedbackDiagnostics());
    ASSERT_TRUE(r.value);
    // The reply arrives with b before a and d before c, and the text comes out sorted at both
    // levels with two spaces per level. Array order is kept, since it carries meaning.
    EXPECT_EQ(
        *r.value,
        "{\n  \"a\" : {\n    \"c\" : null,\n    \"d\" : [\n      1,\n      \"x\"\n    ]\n  },\n"
        "  \"b\" : 1\n}");
  }
  // The last two bodies are valid JSON but a bare string and a bare number, so being parseable is
  // not enough to be accepted as diagnostics.
  for (const char* body : {"not json", "\"text\"", "12"}) {
    FakeServer server = Replying(std::string("HTTP/1.1 200 OK\r\n\r\n") + body);
    DaemonClient client(server.Path());
    auto r = RunOp(client.FeedbackDiagnostics());
    EXPECT_TRUE(r.error) << body;
  }
}

// Feedback waits up to 60 s for the daemon; other routes give up after 10 s.
TEST(DaemonClient, FeedbackDeadlineIsLonger) {
  struct Case {
    std::function<asio::awaitable<void>(DaemonClient&)> call;
    Duration deadline;
  } cases[] = {
      {[](DaemonClient& c) { return c.SendFeedback("m", false); }, 60s},
      {[](DaemonClient& c) -> asio::awaitable<void> { co_await c.FeedbackDiagnostics(); }, 60s},
      {[](DaemonClient& c) { return c.LogoutManaged(); }, 10s},
  };
  for (auto& c : cases) {
    // This server reads the request and then holds the connection without answering until the
    // client closes it, so only the deadline can end the call.
    FakeServer server([](int fd) { FakeServer::WaitClosed(fd); });
    asio::io_context io;
    VirtualClock clock(io);
    DaemonClient client(server.Path(), {}, clock);
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, c.call(client), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    // Real time passes here while the virtual clock stands still, so the request can travel over
    // the socket without using up any of the deadline.
    for (int i = 0; i < 5000 && !server.GotRequest(); ++i) io.run_for(1ms);
    ASSERT_TRUE(server.GotRequest());
    // Tests both sides of the limit. For 60 s the clock first stands at 59.999 s, where the call
    // must still wait, and one millisecond later it must have ended.
    clock.Advance(c.deadline - 1ms);
    EXPECT_FALSE(done);
    clock.Advance(1ms);
    ASSERT_TRUE(done);
    try {
      std::rethrow_exception(error);
    } catch (const TransportError& e) {
      // Running out of time has to be reported as kTimedOut and not as a general connection
      // failure.
      EXPECT_EQ(e.kind(), TransportErrorKind::kTimedOut);
    }
  }
}

TEST(DaemonClient, DefaultSocketPathIsInTheSharedFolder) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folders.
  const auto home =
      std::filesystem::temp_directory_path() / ("corvane-home-" + std::to_string(::getpid()));
  // The old value is copied before setenv, which may invalidate the pointer. old itself is kept to
  // tell an unset HOME from an empty one when restoring.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  std::string path = DaemonClient::DefaultSocketPath();
  // HOME is put back before the expectations, so a failure below does not leave later tests with
  // the temporary folder.
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(path, (home / ".local/share/net.corvane.Corvane/daemon.sock").string());
  // Nothing in the test creates the folder, so asking for the path must have done it, missing
  // parents included.
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/net.corvane.Corvane"));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace corvane::app::daemon
