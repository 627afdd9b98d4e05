// The daemon's output on its way to the application's log and the daemon log file: lines cut
// from chunks, their levels, the file's rotation and repair, and the log folder's export.

#include "app/daemon_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/clock.h"
#include "app/fakes/env.h"
#include "app/log.h"
#include "app/log_folder.h"
#include "app/main_loop.h"
#include "app/url_opener.h"
#include "doubles/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test's folder under /tmp.
class TempDir : public corvane::testing::TempDir {
 public:
  TempDir() : corvane::testing::TempDir("corvane-log") {}
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct Logs {
  boost::asio::io_context io;
  VirtualClock boot{io};
  LogStore store{boot};
  std::vector<std::string> lines;
  AppLog log{store, boot, LogLevel::kDebug, [this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(DaemonLogForwarder, ChunksBecomeTrimmedLinesWithTheirLevels) {
  const std::string big(20000, 'x');
  const std::string exact(DaemonLogForwarder::kMaxPending, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool flush;
    std::vector<std::pair<std::string, LogLevel>> want;
  };
  const std::vector<Case> cases = {
      {"line split across chunks",
       {"a\nb", "c\n"},
       false,
       {{"a", LogLevel::kInfo}, {"bc", LogLevel::kInfo}}},
      {"CRLF and white space trimmed",
       {"  x\r\n\ty \n"},
       false,
       {{"x", LogLevel::kInfo}, {"y", LogLevel::kInfo}}},
      {"empty lines dropped", {"\n\n \r\n"}, false, {}},
      {"CR without LF stays inside the line", {"a\rb\r\n"}, false, {{"a\rb", LogLevel::kInfo}}},
      {"unterminated rest held until flush", {"tail"}, true, {{"tail", LogLevel::kInfo}}},
      {"nothing held without flush", {"tail"}, false, {}},
      {"invalid UTF-8 replaced",
       {"a\xff\xfe b\xc3\n"},
       false,
       {{"a\xEF\xBF\xBD\xEF\xBF\xBD b\xEF\xBF\xBD", LogLevel::kInfo}}},
      {"NUL and escape kept in the line",
       {std::string("n\0u\x1b[31m\n", 9)},
       false,
       {{std::string("n\0u\x1b[31m", 8), LogLevel::kInfo}}},
      {"more than 16 KiB without LF is one line", {big}, false, {{big, LogLevel::kInfo}}},
      {"exactly 16 KiB stays pending", {exact}, false, {}},
      {"pending 16 KiB goes once the rest grows",
       {exact, "z"},
       false,
       {{exact + "z", LogLevel::kInfo}}},
      {"levels",
       {"time=t level=WARN msg=a\ntime=t level=ERROR msg=b\ntime=t level=DEBUG msg=c\n"
        "time=t level=INFO msg=d\nlevel=ERROR msg=e\nlevel=DEBUG x level=WARN\n"},
       false,
       {{"time=t level=WARN msg=a", LogLevel::kError},
        {"time=t level=ERROR msg=b", LogLevel::kError},
        {"time=t level=DEBUG msg=c", LogLevel::kDebug},
        {"time=t level=INFO msg=d", LogLevel::kInfo},
        {"level=ERROR msg=e", LogLevel::kInfo},
        {"level=DEBUG x level=WARN", LogLevel::kError}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Logs logs;
    RotatingLogFile file(dir / "logs/corvane-sdwan.log");
    DaemonLogForwarder forwarder(logs.log.For("Daemon"), &file);
    for (const auto& chunk : c.chunks) forwarder.Consume(chunk);
    if (c.flush) forwarder.Flush();
    // Every line reaches the application's log at its level as "daemon.output line=<value>",
    // the line escaped as a log value: one line there per daemon line, whatever it held.
    std::string written;
    for (const auto& l : logs.lines) written += l;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < written.size();) {
      std::size_t nl = written.find('\n', at);
      std::string line = written.substr(at, nl - at);
      got.push_back(line.substr(line.find(" level=")));
      at = nl + 1;
    }
    std::string want_file;
    std::vector<std::string> want_log, want_store;
    for (const auto& [line, level] : c.want) {
      const std::string text = FormatEvent("daemon.output", {{"line", line}});
      want_log.push_back(" level=" + std::string(LevelName(level)) +
                         " category=Daemon msg=" + text);
      // Only its warnings and errors stay in the store: the export leaves the daemon out.
      if (level == LogLevel::kError) want_store.push_back(text);
      want_file += line + "\n";
    }
    EXPECT_EQ(got, want_log);
    std::vector<std::string> stored;
    for (const auto& e : logs.store.Entries()) {
      EXPECT_EQ(e.category, "Daemon");
      EXPECT_EQ(e.level, LogLevel::kError);
      stored.push_back(e.text);
    }
    EXPECT_EQ(stored, want_store);
    EXPECT_EQ(Slurp(file.Path()), want_file);
    // TakeLines, the same cut as a function of a buffer, gives the same lines chunk by chunk.
    std::string buffer;
    std::vector<std::string> cut, want_cut;
    for (const auto& chunk : c.chunks) {
      buffer += chunk;
      for (auto& l : DaemonLogForwarder::TakeLines(buffer, DaemonLogForwarder::kMaxPending)) {
        cut.push_back(std::move(l));
      }
    }
    if (c.flush) {
      if (auto rest = DaemonLogForwarder::Decode(buffer)) cut.push_back(std::move(*rest));
    }
    for (const auto& [line, level] : c.want) want_cut.push_back(line);
    EXPECT_EQ(cut, want_cut);
    EXPECT_EQ(written.find('\0'), std::string::npos);
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
  }
}

TEST(DaemonLogForwarder, OutputWithoutNewlineIsCutAndHeldBounded) {
  // As the pipe delivers it: the held rest never grows past the limit and one chunk.
  std::string buffer;
  const std::string chunk(65536, 'q');
  std::size_t emitted = 0;
  for (int i = 0; i < 64; ++i) {
    buffer += chunk;
    auto lines = DaemonLogForwarder::TakeLines(buffer, DaemonLogForwarder::kMaxPending);
    for (const auto& l : lines) emitted += l.size();
    EXPECT_LE(buffer.size(), DaemonLogForwarder::kMaxPending);
  }
  buffer += "\n";
  for (const auto& l : DaemonLogForwarder::TakeLines(buffer, DaemonLogForwarder::kMaxPending)) {
    emitted += l.size();
  }
  EXPECT_EQ(emitted, 64u * 65536u);
  EXPECT_TRUE(buffer.empty());

  // 16 MiB without a newline through the forwarder, as the pipe's chunks: after every chunk
  // all but at most the limit has come out in lines, none longer than the limit and a chunk,
  // so what it holds does not grow with the stream; the rest comes with the flush.
  Logs logs;
  std::size_t lines = 0;
  std::size_t bytes = 0;
  std::size_t longest = 0;
  AppLog counting(logs.store, logs.boot, LogLevel::kDebug, [&](std::string_view l) {
    ++lines;
    const auto n = static_cast<std::size_t>(std::count(l.begin(), l.end(), 'q'));
    bytes += n;
    longest = std::max(longest, n);
  });
  DaemonLogForwarder forwarder(counting.For("Daemon"), nullptr);
  constexpr std::size_t kChunks = 256;
  for (std::size_t i = 1; i <= kChunks; ++i) {
    forwarder.Consume(chunk);
    ASSERT_LE(i * chunk.size() - bytes, DaemonLogForwarder::kMaxPending) << i;
  }
  forwarder.Flush();
  EXPECT_EQ(bytes, kChunks * chunk.size());
  EXPECT_LE(longest, DaemonLogForwarder::kMaxPending + chunk.size());
  EXPECT_GE(lines, kChunks / 2);
  EXPECT_TRUE(logs.store.Entries().empty());  // the daemon's info lines are not kept
}

TEST(RotatingLogFile, RotatesBeforeTheLimitIntoOneBackup) {
  TempDir dir;
  const std::string path = dir / "logs/corvane-sdwan.log";
  RotatingLogFile file(path);
  EXPECT_EQ(file.RotatedPath(), dir / "logs/corvane-sdwan.1.log");
  ASSERT_FALSE(RotatingLogFile::PrepareFile(path));
  const std::string old(5'242'800 - 1, 'o');
  { std::ofstream(path, std::ios::binary) << old << "\n"; }
  { std::ofstream(file.RotatedPath(), std::ios::binary) << "older backup\n"; }
  const std::string line(99, 'n');  // 100 bytes with its LF: past 5,242,880
  file.Append(line);
  EXPECT_EQ(Slurp(path), line + "\n");
  EXPECT_EQ(Slurp(file.RotatedPath()), old + "\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "logs"), 0700u);

  // A line that fits exactly stays; a single line longer than the limit is written whole.
  TempDir dir2;
  RotatingLogFile small(dir2 / "d.log", 10);
  small.AppendLines({"123456789"});
  EXPECT_FALSE(fs::exists(small.RotatedPath()));
  small.Append("abc");  // would pass 10: rotated
  EXPECT_EQ(Slurp(small.RotatedPath()), "123456789\n");
  EXPECT_EQ(Slurp(small.Path()), "abc\n");
  small.AppendLines({"a-line-longer-than-ten", "b"});
  EXPECT_EQ(Slurp(small.RotatedPath()), "a-line-longer-than-ten\n");
  EXPECT_EQ(Slurp(small.Path()), "b\n");
}

TEST(RotatingLogFile, RepairsADeletedFileAndWaitsForReopenAfterAFailure) {
  TempDir dir;
  const std::string folder = dir / "logs";
  const std::string path = folder + "/corvane-sdwan.log";
  RotatingLogFile file(path);
  file.Append("one");
  ASSERT_EQ(Slurp(path), "one\n");
  // Loose modes are put right again when the file is opened anew.
  ::chmod(folder.c_str(), 0755);
  fs::remove(path);
  file.Append("two");
  EXPECT_EQ(Slurp(path), "two\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  // Moved away: the next line starts a new file.
  fs::rename(path, folder + "/moved.log");
  file.Append("three");
  EXPECT_EQ(Slurp(path), "three\n");
  EXPECT_EQ(Slurp(folder + "/moved.log"), "two\n");

  // The folder cannot be made (a file in its place): unavailable, and it stays so after the
  // repair until Reopen.
  TempDir dir2;
  { std::ofstream(dir2 / "logs") << "in the way"; }
  RotatingLogFile broken(dir2 / "logs/corvane-sdwan.log");
  broken.Append("lost");
  EXPECT_TRUE(broken.Unavailable());
  fs::remove(dir2 / "logs");
  broken.Append("still lost");
  EXPECT_FALSE(fs::exists(dir2 / "logs"));
  broken.Reopen();
  broken.Append("back");
  EXPECT_EQ(Slurp(dir2 / "logs/corvane-sdwan.log"), "back\n");
}

LogEntry Entry(std::chrono::system_clock::time_point t, Duration boot, LogLevel level,
               std::string category, std::string text) {
  LogEntry e;
  e.time = t;
  e.boot_time = boot;
  e.level = level;
  e.category = std::move(category);
  e.text = std::move(text);
  return e;
}

TEST(LogFolder, ExportsTheAppsRecentLinesButNotTheDaemons) {
  TempDir dir;
  const auto t0 =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'518'592'123));
  const Duration now = 100h;
  std::vector<LogEntry> entries = {
      Entry(t0 - 25h, now - 25h, LogLevel::kInfo, "Auth", "auth.too_old"),
      Entry(t0, now - 1h, LogLevel::kInfo, "Auth", "auth.signed_in account=a"),
      Entry(t0 + 1ms, now - 1h, LogLevel::kError, "Daemon", "daemon.output line=x"),
      Entry(t0 + 2ms, now - 1h, LogLevel::kWarn, "VPN", "vpn.slow"),
      Entry(t0 + 3ms, now, LogLevel::kDebug, "Logs", "multi\nline"),
  };
  const std::string file = dir / "logs/Corvane.log";
  ASSERT_FALSE(LogFolder::ExportAppLog(file, entries, now));
  EXPECT_EQ(Slurp(file),
            "2026-06-15T10:16:32.123Z [Auth] info auth.signed_in account=a\n"
            "2026-06-15T10:16:32.125Z [VPN] error vpn.slow\n"
            "2026-06-15T10:16:32.126Z [Logs] debug multi\nline\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir / "logs"), 0700u);
  ASSERT_FALSE(LogFolder::ExportAppLog(file, {}, now));
  EXPECT_EQ(Slurp(file), "");
}

TEST(LogFolder, OpenReopensTheDaemonLogExportsAndShowsTheFolderEvenOnFailure) {
  TempDir dir;
  MainLoop loop;
  VirtualClock boot(loop.Io());
  LogStore store(boot);
  AppLog log(store, boot, LogLevel::kInfo, [](std::string_view) {});
  FakeLocalPathOpener opener;
  const std::string folder = dir / "logs";
  {
    LogFolder logs(folder, loop, log, boot, opener);
    log.For("Auth").Info("auth.signed_in");
    log.For("Daemon").Error("daemon.output", {{"line", "level=ERROR"}});
    bool done = false;
    logs.Open([&] {
      done = true;
      loop.Stop();
    });
    loop.Run();
    ASSERT_TRUE(done);
    const std::string text = Slurp(folder + "/Corvane.log");
    EXPECT_NE(text.find(" [Auth] info auth.signed_in\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Daemon]"), std::string::npos) << text;
    EXPECT_EQ(opener.opened, std::vector<std::string>{folder});

    // The daemon log, unavailable since its folder broke, writes again after the opening.
    fs::remove_all(folder);
    { std::ofstream(folder) << "in the way"; }
    logs.DaemonLog().Append("lost");
    ASSERT_TRUE(logs.DaemonLog().Unavailable());
    fs::remove(folder);
    ::mkdir(folder.c_str(), 0700);
    // The export fails (its file's place is a folder); the folder is shown all the same.
    ::mkdir((folder + "/Corvane.log").c_str(), 0700);
    done = false;
    logs.Open([&] {
      done = true;
      loop.Stop();
    });
    loop.Run();
    ASSERT_TRUE(done);
    EXPECT_FALSE(logs.DaemonLog().Unavailable());
    logs.DaemonLog().Append("back");
    EXPECT_EQ(Slurp(folder + "/corvane-sdwan.log"), "back\n");
    EXPECT_EQ(opener.opened.size(), 2u);
  }
  bool failed = false;
  for (const auto& e : store.Entries()) {
    if (e.category == "Logs" && e.level == LogLevel::kError &&
        e.text.starts_with("log_export.failed err=")) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
}

TEST(LocalPathOpener, TakesOnlyAbsolutePathsThatExist) {
  TempDir dir;
  FakeLocalPathOpener opener;
  EXPECT_FALSE(opener.Open(dir.Path()));
  EXPECT_TRUE(opener.Open("relative/path"));
  EXPECT_TRUE(opener.Open("--help"));
  EXPECT_TRUE(opener.Open(dir / "missing"));
  EXPECT_TRUE(opener.Open(dir.Path() + "\n/x"));
  EXPECT_TRUE(opener.Open("https://example.com/"));
  EXPECT_EQ(opener.opened, std::vector<std::string>{dir.Path()});
}

}  // namespace
}  // namespace corvane::app
