/*
 * Runs the client against a scripted server on a real Unix socket and checks both the bytes it
 * sends and what it makes of the answer. Each server gets a function that writes its reply by
 * hand, so framing, split points and silence are under the test's control. Plain requests go
 * through Start, which stores the result in an Outcome, and Failure then extracts the expected
 * error type. Event streams are read by coroutines running on the test's own io_context.
 */
#include "app/daemon/unix_socket_client.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "fake_server.h"

namespace corvane::app::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using fakes::FakeServer;

// The done flag separates a request that never finished from one that succeeded with an empty
// body; error is null on success.
struct Outcome {
  bool done = false;
  std::string body;
  std::exception_ptr error;
};

void Start(asio::io_context& io, const UnixSocketClient& client, Outcome* out, std::string method,
           std::string path, std::optional<std::string> body,
           std::optional<Duration> timeout = std::nullopt) {
  // The request only runs while the caller drives io, and the handler writes through out. Both
  // client and out must therefore stay alive until it has completed.
  asio::co_spawn(io,
                 client.Request(std::move(method), std::move(path), {}, std::move(body), timeout),
                 [out](std::exception_ptr e, std::string b) {
                   out->done = true;
                   out->error = e;
                   out->body = std::move(b);
                 });
}

// Runs a request on the real clock; the server's answers come at once, so the bound is only a
// guard against a hang.
Outcome RunRequest(const std::string& socket_path, std::string method, std::string path,
                   std::optional<std::string> body = std::nullopt) {
  asio::io_context io;
  UnixSocketClient client(socket_path);
  Outcome out;
  Start(io, client, &out, std::move(method), std::move(path), std::move(body));
  // Returns as soon as no work is left, so a normal run does not take the full 20 seconds.
  io.run_for(20s);
  EXPECT_TRUE(out.done);
  return out;
}

// Rethrows the stored error to get at its real type and returns a copy of it. With a different
// error, or with none, there is no E to return, so it marks the test as failed and throws to leave
// it.
template <class E>
E Failure(const Outcome& out) {
  try {
    if (out.error) std::rethrow_exception(out.error);
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "succeeded with " << out.body;
  throw std::logic_error("no error");
}

TEST(UnixSocketClient, SendsExactRequestAndReadsToClose) {
  FakeServer server([](int fd) {
    // The header claims 2 bytes but 7 follow, and the client must return all 7: it reads until the
    // server closes and does not stop at Content-Length.
    FakeServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1}");
  });
  Outcome out = RunRequest(server.Path(), "POST", "/v1/prefs", std::string("{\"x\":true}"));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "{\"a\":1}");
  // The length 10 is the byte count of the JSON body. The GET further down has no body and must
  // send neither Content-Type nor Content-Length.
  EXPECT_EQ(server.request(),
            "POST /v1/prefs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\n{\"x\":true}");

  FakeServer get_server([](int fd) { FakeServer::Write(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  out = RunRequest(get_server.Path(), "GET", "/v1/state");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(get_server.request(),
            "GET /v1/state HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(UnixSocketClient, ChunkedAnswerInPiecesWithHeadSplitOverTwoReads) {
  FakeServer server([](int fd) {
    // The cut falls inside the name of the header that announces chunking, so the client has to
    // gather the head up to the blank line before it can choose how to read the body.
    FakeServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Enc");
    FakeServer::WaitDrained(fd);
    // The text after the semicolon is a chunk extension; it must be ignored and the size read as
    // 4.
    FakeServer::Write(fd, "oding: chunked\r\n\r\n4;ext=\"v\"\r\nabcd\r\n");
    FakeServer::WaitDrained(fd);
    FakeServer::Write(fd, "2\r\nef\r\n0\r\n\r\n");
  });
  Outcome out = RunRequest(server.Path(), "GET", "/v1/exit-nodes");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "abcdef");
}

TEST(UnixSocketClient, StatusAndMalformedAnswers) {
  FakeServer server([](int fd) {
    // Chunk sizes are hexadecimal: 2e is 46, the length of the JSON text. The body of an error
    // answer therefore has to be unchunked before its code and message can be read.
    FakeServer::Write(
        fd,
        "HTTP/1.1 409 Conflict\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2e\r\n{\"ok\":false,\"code\":\"busy\",\"error\":\"try later\"}\r\n0\r\n\r\n");
  });
  auto status =
      Failure<HTTPStatusError>(RunRequest(server.Path(), "POST", "/v1/connect", std::string()));
  EXPECT_EQ(status.status_code, 409);
  EXPECT_EQ(status.code, "busy");
  EXPECT_EQ(status.message, "try later");
  EXPECT_EQ(status.reason, std::nullopt);

  // The connection ends before the blank line that closes the head, which must be reported as a
  // bad answer and not as a network failure.
  FakeServer truncated([](int fd) { FakeServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Len"); });
  EXPECT_EQ(Failure<TransportError>(RunRequest(truncated.Path(), "GET", "/v1/state")).kind(),
            TransportErrorKind::kBadServerResponse);
}

TEST(UnixSocketClient, OversizedAnswerIsRefused) {
  FakeServer server([](int fd) {
    FakeServer::Write(fd, "HTTP/1.1 200 OK\r\n\r\n");
    std::string block(1 << 20, 'x');
    // Sends 17 blocks of 1 MiB without announcing a length, so the client can notice the excess
    // only by counting what it has received.
    for (int i = 0; i < 17; ++i) FakeServer::Write(fd, block);
  });
  EXPECT_EQ(Failure<TransportError>(RunRequest(server.Path(), "GET", "/v1/state")).kind(),
            TransportErrorKind::kBadServerResponse);
}

TEST(UnixSocketClient, MissingSocketFailsAtOnceWithTheSystemError) {
  auto error =
      Failure<TransportError>(RunRequest("/nonexistent-corvane/daemon.sock", "GET", "/v1/state"));
  EXPECT_EQ(error.kind(), TransportErrorKind::kNetwork);
  // The operating system's own error must survive inside the TransportError, so callers can tell a
  // missing socket from other failures.
  EXPECT_EQ(error.SystemError(), std::errc::no_such_file_or_directory);
}

// A server that takes the request and never answers: the request fails with a time-out once
// its deadline passes on the virtual clock, not before.
TEST(UnixSocketClient, SilentServerTimesOutAtTheDeadline) {
  struct Case {
    std::optional<Duration> timeout;
    // Without an explicit timeout the request must end after 10 seconds; a given 60 seconds
    // replaces that limit.
    Duration deadline;
  } cases[] = {{std::nullopt, 10s}, {60s, 60s}};
  for (const auto& c : cases) {
    FakeServer server([](int fd) { FakeServer::WaitClosed(fd); });
    asio::io_context io;
    VirtualClock clock(io);
    UnixSocketClient client(server.Path(), clock);
    Outcome out;
    Start(io, client, &out, "GET", "/v1/state", std::nullopt, c.timeout);
    // Connecting and sending use the real socket, so io is run in short real steps until the
    // server has the request. The virtual clock stands still meanwhile, which keeps the deadline
    // measurable from its start.
    for (int i = 0; i < 5000 && !server.GotRequest(); ++i) {
      io.run_for(1ms);
    }
    ASSERT_TRUE(server.GotRequest());
    // Stops one millisecond short of the deadline to prove that the request does not end early.
    // There is no further io.run_for, so Advance itself has to let the due handlers run before
    // done is checked.
    clock.Advance(c.deadline - 1ms);
    EXPECT_FALSE(out.done);
    clock.Advance(1ms);
    ASSERT_TRUE(out.done);
    EXPECT_EQ(Failure<TransportError>(out).kind(), TransportErrorKind::kTimedOut);
  }
}

// Collects every event of one stream until it ends; the error, if any, ends it.
asio::awaitable<void> Drain(const UnixSocketClient* client, std::vector<SSEEvent>* events,
                            std::exception_ptr* error, bool* done) {
  try {
    // The coroutine holds plain pointers and runs after it has been spawned, so everything they
    // point to must outlive the io run. Errors are caught below because asio::detached would
    // discard them.
    EventStreamConnection stream = co_await client->EventStream("/v1/events");
    while (auto event = co_await stream.Next()) events->push_back(std::move(*event));
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

TEST(UnixSocketClient, EventStreamReadsChunkedEventsUntilClose) {
  FakeServer server([](int fd) {
    // The head is split between two header lines. The chunk sizes match the bytes exactly: 2e is
    // 46 for the first event, and 1d is 29 for the ping event plus the ": idle" line.
    FakeServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n");
    FakeServer::WaitDrained(fd);
    FakeServer::Write(fd,
                      "Transfer-Encoding: chunked\r\n\r\n"
                      "2e\r\nevent: connection_state\ndata: {\"state\":\"up\"}\n\n\r\n");
    FakeServer::WaitDrained(fd);
    FakeServer::Write(fd, "1d;n=1\r\nevent: ping\ndata: {}\n\n: idle\n\r\n");
    FakeServer::WaitDrained(fd);
    FakeServer::Write(fd, "0\r\n\r\n");
  });
  asio::io_context io;
  UnixSocketClient client(server.Path());
  std::vector<SSEEvent> events;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, Drain(&client, &events, &error, &done), asio::detached);
  io.run_for(20s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(error);
  // The ": idle" line is an SSE comment, so it must not produce a third event.
  EXPECT_EQ(events,
            (std::vector<SSEEvent>{{"connection_state", "{\"state\":\"up\"}"}, {"ping", "{}"}}));
  EXPECT_EQ(server.request(),
            "GET /v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

TEST(UnixSocketClient, ClosingTheEventStreamEndsThePendingRead) {
  FakeServer server([](int fd) {
    // This answer is not chunked and names no event, so the stream must also handle a raw body
    // with only a data line.
    FakeServer::Write(fd, "HTTP/1.1 200 OK\r\n\r\ndata: first\n\n");
    FakeServer::WaitClosed(fd);
  });
  asio::io_context io;
  UnixSocketClient client(server.Path());
  // The stream is created inside the coroutine but closed from outside it, hence an optional that
  // both can reach.
  std::optional<EventStreamConnection> stream;
  std::optional<SSEEvent> first;
  std::exception_ptr error;
  bool done = false;
  // A lambda coroutine reads its captures through the lambda object, so it is kept in a named
  // variable that outlives the run.
  auto body = [&]() -> asio::awaitable<void> {
    stream.emplace(co_await client.EventStream("/v1/events"));
    first = co_await stream->Next();
    try {
      co_await stream->Next();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  for (int i = 0; i < 5000 && !first; ++i) io.run_for(1ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "first");
  // The first event has arrived and the second Next is still waiting, which is the situation Close
  // has to resolve.
  EXPECT_FALSE(done);
  stream->Close();
  // The waiting read can only resume while io runs, so closing alone would not set done.
  io.run_for(5s);
  ASSERT_TRUE(done);
  // A local close must surface as kCancelled, distinct from the normal end of a stream, which ends
  // the loop in Drain without an error.
  EXPECT_EQ(Failure<TransportError>(Outcome{true, "", error}).kind(),
            TransportErrorKind::kCancelled);
}

}  // namespace
}  // namespace corvane::app::daemon
