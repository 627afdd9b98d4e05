/*
 * Checks three helpers for serving HTTP on a single connection: the recorder of response statuses,
 * the idle watch on request bodies and the listener that yields one connection. The helpers are
 * coroutines or are driven by them, so each test starts a runtime, spawns a task on a strand and
 * waits for its future. FakeWriter and ScriptBody stand at the two ends, one recording what
 * reaches the response side and the other scripting what the request body returns.
 */
#include "pam/serving.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/runtime.h"
#include "userspace/hostnet.h"

namespace corvane::pam {
namespace {

namespace asio = boost::asio;

// A writer that records what reaches it.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return h; }
  http::Header& Trailer() override { return t; }
  void WriteHeader(int code) override { codes.push_back(code); }
  http::Task<base::Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    body.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  http::Task<base::Error> Flush() override { co_return base::Error{}; }
  // Calls are kept in order, and a default MonoTime stands for a cleared deadline.
  void SetReadDeadline(base::MonoTime t) override { deadlines.push_back(t); }
  void Abort() override {}
  http::Header h, t;
  std::vector<int> codes;
  std::string body;
  std::vector<base::MonoTime> deadlines;
};

// A body that hands out scripted results.
class ScriptBody final : public http::Body {
 public:
  std::vector<base::Error> script;  // an empty error: one byte of data
  http::Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // When the script runs out the body reports its end, so an empty script is an empty body.
    // Reads hand out one byte at a time, and buf must have room for it.
    base::Error e = script.empty() ? http::ErrBodyEOF : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (e) co_return e;
    buf[0] = 'x';
    co_return std::size_t{1};
  }
};

template <class T>
T RunOn(base::Runtime& rt, http::Task<T> task) {
  // Blocks the calling thread until the task is done, so call it from the test and not from inside
  // a task. An exception in the task is thrown again by get().
  return asio::co_spawn(asio::make_strand(rt.Io()), std::move(task), asio::use_future).get();
}

struct Loop {
  std::unique_ptr<base::Runtime> rt = std::move(base::Runtime::Start(2).value());
  // The runtime is shut down explicitly before its pointer frees it.
  ~Loop() { rt->Shutdown(); }
};

// codes is taken by value so that the coroutine's frame owns it, as it does the writer and
// recorder.
http::Task<int> RecordCodes(std::vector<int> codes, bool write) {
  FakeWriter w;
  StatusRecorder rec(w);
  for (int c : codes) rec.WriteHeader(c);
  if (write) co_await rec.Write(http::AsBytes("body"));
  EXPECT_EQ(rec.Unwrap(), &w);
  co_return rec.status;
}

TEST(StatusRecorder, CapturesTheFinalStatus) {
  Loop loop;
  // Informational codes such as 100 don't count as the response's status, so the later 200 is
  // recorded.
  EXPECT_EQ(RunOn(*loop.rt, RecordCodes({100, 200}, false)), 200);
  // Writing a body without a header implies 200, while doing neither leaves 0.
  EXPECT_EQ(RunOn(*loop.rt, RecordCodes({}, true)), 200);
  EXPECT_EQ(RunOn(*loop.rt, RecordCodes({}, false)), 0);
  // 103 is passed over, 404 is the first final code and sticks, and neither the later 500 nor the
  // write changes it.
  EXPECT_EQ(RunOn(*loop.rt, RecordCodes({103, 404, 500}, true)), 404);
}

http::Task<bool> WatchAndRead(std::vector<base::Error> script, bool upgrade, std::int64_t length,
                              std::vector<base::MonoTime>* deadlines) {
  FakeWriter w;
  http::Request r;
  r.method = "PUT";
  auto body = std::make_shared<ScriptBody>();
  body->script = std::move(script);
  r.body = body;
  r.content_length = length;
  if (upgrade) {
    r.header.Add("Connection", "Upgrade");
    r.header.Add("Upgrade", "SPDY/3.1");
  }
  // A null result means the request isn't watched. Otherwise r.body has been replaced by the
  // watching wrapper, so the reads below go through it.
  auto watched = WatchRequestBody(w, r, std::chrono::seconds(60));
  if (!watched) co_return false;
  EXPECT_EQ(r.body, watched);
  std::uint8_t buf[4];
  // The end of the body arrives as an error too, so this loop ends on it just as on a failed read.
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) break;
  }
  *deadlines = w.deadlines;
  // A body counts as expired exactly when its last deadline was left standing instead of cleared.
  EXPECT_EQ(watched->Expired(), !deadlines->empty() && deadlines->back() != base::MonoTime{});
  co_return watched->Expired();
}

TEST(IdleBody, WatchesOnlyBodiesAndMarksDeadlines) {
  Loop loop;
  std::vector<base::MonoTime> d;
  // No body, an upgrade: no watch.
  EXPECT_FALSE(RunOn(*loop.rt, WatchAndRead({}, false, 0, &d)));
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(RunOn(*loop.rt, WatchAndRead({}, true, 5, &d)));
  EXPECT_TRUE(d.empty());
  // A body read to its end: armed once, cleared at the end; reads in between leave it alone.
  EXPECT_FALSE(RunOn(*loop.rt, WatchAndRead({{}, {}, {}}, false, 3, &d)));
  // Three bytes and the end make four reads but only two deadline calls.
  ASSERT_EQ(d.size(), 2u);
  // The limit is 60 seconds; comparing with 50 leaves room for a slow machine.
  EXPECT_GT(d[0], std::chrono::steady_clock::now() + std::chrono::seconds(50));
  EXPECT_EQ(d[1], base::MonoTime{});
  // A read that fails at its deadline marks the body expired.
  EXPECT_TRUE(RunOn(*loop.rt, WatchAndRead({{}, http::ErrReadDeadline}, false, -1, &d)));
}

// The shared pointers are held by value, so the listener and the promise live as long as the
// coroutine does.
http::Task<std::string> AcceptTwice(std::shared_ptr<SingleConnListener> l,
                                    std::shared_ptr<std::promise<void>> second_started) {
  auto first = co_await l->Accept();
  if (!first) co_return "first failed";
  // Signalled before the second Accept, so the test can time that wait alone.
  second_started->set_value();
  auto second = co_await l->Accept();
  if (second) co_return "second succeeded";
  co_return second.error().Message();
}

TEST(SingleConnListener, SecondAcceptWaitsForClose) {
  Loop loop;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = userspace::NewSocketConn(fds[0]);
  auto l = std::make_shared<SingleConnListener>(conn);
  auto started = std::make_shared<std::promise<void>>();
  auto ready = started->get_future();
  auto result =
      asio::co_spawn(asio::make_strand(loop.rt->Io()), AcceptTwice(l, started), asio::use_future);
  ready.wait();
  // Still pending after 100 ms: a server loop that accepts again must be held, because an early
  // error would make it stop while its one connection is being served.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Close wakes the waiting Accept, which then fails with the usual text for a closed listener.
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(result.get(), "use of closed network connection");
  EXPECT_FALSE(l->Close());  // again: still fine
  (void)conn->Close();       // only the listener's close is under test
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::pam
