/*
 * Checks the text form of log lines and the Logger in front of it. The LogText tests call the
 * formatting functions directly and compare exact strings. The Logger tests send events through a
 * TextHandler into a Captured sink and inspect the stored lines, one per sink call.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Stores a copy of each line under a mutex, since the handler passes only a view and sinks may run
// on several threads. The sink holds a pointer to this object, so the object must outlive any
// logger using it.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

TEST(LogText, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say\"hi", R"("say\"hi")"},
      {"back\\slash", "back\\slash"},  // a backslash alone stays bare
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
      {"10.0.0.1:51820", "10.0.0.1:51820"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(LogText, LineFormat) {
  const SystemTime t = SystemTime{} + 1772352309042ms;  // 2026-03-01T08:05:09.042Z
  const std::vector<std::string> keys{"env", "team"};
  const LogAttr attrs[] = {
      {"err", Error::New("dial tcp: connection refused")},
      {"empty", ""},
      {"count", 3},
      {"ok", true},
      {"wait", 2500ms},
      {"keys", keys},
      {"ratio", 0.5},
      {"at", ZonedTime{t, 3600}},
  };
  // The same instant appears twice in the output: as 08:05:09.042Z for the record, and as
  // 09:05:09.042+01:00 for the attribute with an offset of 3600 seconds.
  LogRecord r{t, LogLevel::kWarn, "daemon.started", {}, attrs};
  EXPECT_EQ(TextHandler::Format(r),
            "time=2026-03-01T08:05:09.042Z level=WARN msg=daemon.started "
            "err=\"dial tcp: connection refused\" empty=\"\" count=3 ok=true wait=2.5s "
            "keys=\"[env team]\" ratio=0.5 at=2026-03-01T09:05:09.042+01:00\n");
}

TEST(LogText, LevelNames) {
  EXPECT_EQ(LevelName(LogLevel::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(LogLevel::kInfo), "INFO");
  EXPECT_EQ(LevelName(LogLevel::kWarn), "WARN");
  EXPECT_EQ(LevelName(LogLevel::kError), "ERROR");
  // A value between two named levels prints as the lower name plus the distance.
  EXPECT_EQ(LevelName(static_cast<LogLevel>(2)), "INFO+2");
}

TEST(Logger, ThresholdFiltersEvents) {
  Captured cap;
  Logger info(std::make_shared<TextHandler>(cap.Sink(), LogLevel::kInfo));
  Logger error(std::make_shared<TextHandler>(cap.Sink(), LogLevel::kError));
  info.Debug("hidden.debug");
  info.Info("shown.info");
  error.Warn("hidden.warn");
  error.Error("shown.error");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find("msg=shown.info"), std::string::npos);
  EXPECT_NE(cap.lines[1].find("level=ERROR msg=shown.error"), std::string::npos);
}

TEST(Logger, WithBindsOwnedAttributesFirst) {
  Captured cap;
  Logger base(std::make_shared<TextHandler>(cap.Sink(), LogLevel::kDebug));
  Logger scoped;
  {
    std::string temp = "wg0 tun";
    // Chained With calls keep their order: iface, then peer, then the attributes of the call
    // itself.
    scoped = base.With({{"iface", temp}}).With({{"peer", "abcd1234"}});
  }  // the bound text must survive its source
  scoped.Info("x.y", {{"n", 1}});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("msg=x.y iface=\"wg0 tun\" peer=abcd1234 n=1\n"), std::string::npos);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Captured cap;
  Logger logger(std::make_shared<TextHandler>(cap.Sink(), LogLevel::kInfo));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) logger.Info("stress.line", {{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  // Reading without the lock is fine here because the producers have been joined. 4 threads times
  // 500 events makes 2000 lines.
  ASSERT_EQ(cap.lines.size(), 2000u);
  const std::regex line(R"(time=\S+Z level=INFO msg=stress\.line thread=\d i=\d+\n)");
  for (const auto& l : cap.lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace corvane::base
