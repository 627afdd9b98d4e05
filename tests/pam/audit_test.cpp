#include "pam/audit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/line_writer.h"
#include "base/timer.h"
#include "pam/pam_testing.h"

namespace corvane::pam {
namespace {

using ::testing::HasSubstr;

TEST(Audit, KubernetesLineKeepsKeyOrderAndRawCharacters) {
  KubernetesRequest r;
  r.time = base::SystemTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(120));
  r.session_id = "s1";
  r.resource_id = "k1";
  r.resource_name = "prod <eu>";
  r.source = "100.64.0.2";
  r.method = "GET";
  r.path = "/api/v1/namespaces/a&b/pods<x>\xff\xe2\x80\xa8";
  r.verb = "list";
  r.status = 200;
  r.outcome = "allowed";
  r.duration_ms = 12;
  EXPECT_EQ(AuditLine(r),
            R"({"event_type":"kubernetes_request","time":"2023-11-14T22:13:20.12Z",)"
            R"("session_id":"s1","resource_id":"k1","resource_name":"prod <eu>",)"
            R"("source":"100.64.0.2","method":"GET","path":"/api/v1/namespaces/a&b/pods<x>)"
            "\xEF\xBF\xBD"
            R"(\u2028","verb":"list","status":200,"outcome":"allowed","duration_ms":12})"
            "\n");
  r.user = "alice";
  r.groups = {"ops"};
  r.kube_namespace = "a";
  r.command_bytes = 7;
  r.reason = "x";
  r.recording = "s1.cast";
  const std::string full = AuditLine(r);
  EXPECT_THAT(full, HasSubstr(R"("source":"100.64.0.2","user":"alice","groups":["ops"],"method")"));
  EXPECT_THAT(full, HasSubstr(R"("verb":"list","namespace":"a","command_bytes":7,"status":200,)"
                              R"("outcome":"allowed","reason":"x","duration_ms":12,)"
                              R"("recording":"s1.cast"})"));
}

TEST(Audit, WebAppLineHasQueryOnlyWhenTrue) {
  WebAppRequest r;
  r.time = base::SystemTime(std::chrono::seconds(1700000000));
  r.method = "POST";
  r.host = "app.example";
  r.path = "/";
  r.status = 403;
  r.outcome = "denied";
  EXPECT_EQ(AuditLine(r),
            R"({"event_type":"web_app_request","time":"2023-11-14T22:13:20Z","session_id":"",)"
            R"("resource_id":"","resource_name":"","source":"","method":"POST",)"
            R"("host":"app.example","path":"/","status":403,"duration_ms":0,)"
            R"("outcome":"denied"})"
            "\n");
  r.has_query = true;
  r.rule = 2;
  EXPECT_THAT(AuditLine(r), HasSubstr(R"("path":"/","has_query":true,"status":403)"));
  EXPECT_THAT(AuditLine(r), HasSubstr(R"("outcome":"denied","rule":2})"));
}

TEST(LineWriter, PassesOnlyWholeLines) {
  std::vector<std::string> writes;
  base::LineWriter w([&](std::string_view b) {
    writes.emplace_back(b);
    return base::Error();
  });
  EXPECT_FALSE(w.Write("ab"));
  EXPECT_TRUE(writes.empty());
  EXPECT_FALSE(w.Write("c\nd"));
  EXPECT_THAT(writes, ::testing::ElementsAre("abc\n"));
  EXPECT_FALSE(w.Write("\ne\nf"));
  EXPECT_THAT(writes, ::testing::ElementsAre("abc\n", "d\ne\n"));
}

// 10,000 records into an output nobody reads: the callers never wait, the drops are counted
// and reported at the next tick once the output moves again.
TEST(Audit, StalledOutputDropsInsteadOfBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  testing::ScopedLog log;
  PamAuditLog audit(timers);
  base::LineWriter out(base::FdWriter(fds[1]));
  std::thread writer([&] { audit.Run(out); });

  KubernetesRequest r;
  r.path = std::string(200, 'p');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) audit.RecordKubernetes(r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));  // generous: only a blocked caller takes that long
  const std::uint64_t dropped = audit.DroppedKubernetes();
  EXPECT_GT(dropped, 5000u);
  EXPECT_LT(dropped, 10000u - 4096u + 1);

  // Drain the pipe until every record that was not dropped has arrived.
  std::thread reader([&] {
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  });
  // The tick reports the drops once the writer is free again.
  for (int i = 0; i < 2000 && log->Lines("pam.kubernetes.audit.dropped").empty(); ++i) {
    clock.Advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto lines = log->Lines("pam.kubernetes.audit.dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("dropped=" + std::to_string(dropped) + " interval=1m0s"));
  EXPECT_EQ(audit.DroppedKubernetes(), 0u);
  // A tick with no drops logs nothing.
  clock.Advance(std::chrono::seconds(60));
  audit.close();
  writer.join();
  EXPECT_EQ(log->Lines("pam.kubernetes.audit.dropped").size(), 1u);
  EXPECT_TRUE(log->Lines("pam.web_app.audit.dropped").empty());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

TEST(Audit, CloseWritesWhatIsQueued) {
  std::string written;
  std::mutex mu;
  base::LineWriter out([&](std::string_view b) {
    std::lock_guard lk(mu);
    written.append(b);
    return base::Error();
  });
  PamAuditLog audit;
  WebAppRequest r;
  r.path = "/x";
  for (int i = 0; i < 3; ++i) audit.RecordWebApp(r);
  std::thread writer([&] { audit.Run(out); });
  audit.close();
  writer.join();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
}

// Without a writer there is nothing to wait for: close returns on a clock that never moves,
// and a writer that starts afterwards still writes what was queued and ends at once.
TEST(Audit, CloseWithoutWriterReturnsAtOnce) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  PamAuditLog audit(timers);
  WebAppRequest r;
  r.path = "/late";
  audit.RecordWebApp(r);
  audit.RecordWebApp(r);
  audit.close();
  std::string written;
  base::LineWriter out([&](std::string_view b) {
    written.append(b);
    return base::Error();
  });
  audit.Run(out);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
}

// A writer stuck in its output holds close for 2 s of the timers' clock, then close gives up.
TEST(Audit, CloseWaitsForARunningWriterAtMostTwoSeconds) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  PamAuditLog audit(timers);
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool release = false;
  base::LineWriter out([&](std::string_view) {
    std::unique_lock lk(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return base::Error();
  });
  std::thread writer([&] { audit.Run(out); });
  audit.RecordWebApp(WebAppRequest{});
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return writing; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    audit.close();
    closed = true;
  });
  // close arms its bound before it waits; step the clock until it gives up.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(closed.load());
  for (int i = 0; i < 3000 && !closed.load(); ++i) {
    clock.Advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed.load());
  closer.join();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  writer.join();
}

// A reader that stopped reading must not keep the writer, nor another log sharing the output's
// line lock, once close has given up on it: the writer ends and the other log gets the lock.
TEST(Audit, CloseLetsGoOfAWriterStuckOnAStalledReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  testing::ScopedLog log;
  PamAuditLog audit(timers);
  base::LineWriter out(base::FdWriter(fds[1], audit.OutputContext()));
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    audit.Run(out);
    ended = true;
  });
  // More than the pipe holds: the writer ends up waiting for room with the line lock held.
  KubernetesRequest r;
  r.path = std::string(1000, 'p');
  for (int i = 0; i < 200; ++i) audit.RecordKubernetes(r);
  int queued = 0;
  for (int i = 0; i < 3000 && queued < 32768; ++i) {
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(queued, 32768);  // half the pipe: the writer soon waits for room

  auto [other_ctx, cancel_other] = base::WithCancel(base::Context::Background());
  std::atomic<bool> other_done{false};
  std::thread other([&, ctx = other_ctx] {
    base::LineWriter lines(base::FdWriter(fds[1], ctx));
    (void)lines.Write("other\n");
    other_done = true;
  });

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    audit.close();
    closed = true;
  });
  for (int i = 0; i < 3000 && !closed.load(); ++i) {
    clock.Advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closed.load());
  closer.join();
  EXPECT_TRUE(audit.OutputContext().Done());
  writer.join();  // hangs without the give-up
  EXPECT_TRUE(ended.load());
  // The other log's writer got the lock and gives up on its own context.
  cancel_other();
  other.join();
  EXPECT_TRUE(other_done.load());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::pam
