/*
 * Tests session recordings as they end up on disk or in the stderr sink. Most tests open a
 * recording through the fixture, feed it output, close it and parse the lines back: a header
 * first, then events of time, kind and data. A clock set by the test makes the times exact. The
 * rest covers what stops a recording, namely a spent byte budget, a failing sink or a volume short
 * of space, and what is left behind then.
 */
#include "pam/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "pam/pam_testing.h"
#include "pam/private_file.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::ReadText;
using ssh::testing::TempDir;
using ::testing::HasSubstr;

constexpr std::string_view kLimitData =
    "\r\n[corvane: recording stopped at the session size limit, the gateway closed the "
    "channel]\r\n";
constexpr std::string_view kSpaceData =
    "\r\n[corvane: recording stopped, the gateway's recording directory is almost full, the "
    "gateway closed the channel]\r\n";

// Text that ends in a newline splits into one empty last piece, which is dropped so that the size
// is the number of lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = base::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The data of every event line (all lines but the header).
std::vector<std::string> EventData(const std::string& text) {
  std::vector<std::string> out;
  const auto lines = Lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A malformed line is reported and then skipped, so the test goes on to show its other
    // failures instead of reading a missing element.
    auto v = base::ParseJson(lines[i]);
    EXPECT_TRUE(v.ok() && v->is_array() && v->as_array().size() == 3) << lines[i];
    if (v.ok() && v->is_array() && v->as_array().size() == 3)
      out.emplace_back(v->as_array()[2].as_string());
  }
  return out;
}

// The recordings go on a tmpfs of their own where that can be mounted: the refusal below 5 %
// free space would otherwise make these tests depend on how full the machine's disk is.
struct RecordingVolume {
  TempDir dir;
  bool mounted = false;
  // Mounting needs root. If it fails, the plain temporary directory is used and SetUp decides
  // whether it has enough space.
  RecordingVolume() {
    if (::geteuid() == 0)
      mounted = ::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=256m") == 0;
  }
  // Runs before the dir member is destroyed, so the mount is detached before its directory goes.
  // MNT_DETACH works even while files on it are still open.
  ~RecordingVolume() {
    if (mounted) ::umount2(dir.Path().c_str(), MNT_DETACH);
  }
  std::string operator/(const std::string& name) const { return dir / name; }
};

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dir_.mounted && LowOnSpace(dir_.dir.Path()))
      GTEST_SKIP() << "the temporary directory's volume is almost full";
  }
  RecordingVolume dir_;
  testing::TestClock clock_;
  RecordingOptions opts_{std::string(kRecordingFile), dir_ / "rec", 0, {}};

  // Without a budget the recording gets one of its own. Pass the same budget twice to make two
  // recordings draw on one limit, as the parts of a session do.
  std::unique_ptr<Recording> Open(const std::string& name, bool onlcr = false,
                                  std::shared_ptr<RecordingBudget> budget = nullptr) {
    CastHeader h;
    h.width = 80;
    h.height = 24;
    auto r = Recording::OpenRecording(opts_, budget ? budget : NewRecordingBudget(opts_.max_bytes),
                                      name, onlcr, h, clock_.Func());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // On failure the caller gets a null pointer, after the check above has reported the error.
    return r.ok() ? std::move(*r) : nullptr;
  }
  std::string Text(const std::string& name) { return ReadText(opts_.dir + "/" + name); }
};

TEST_F(RecordingTest, HeaderAndEventLines) {
  CastHeader h;
  h.width = 120;
  h.height = 40;
  h.title = "ssh <root>";
  h.env = {{"TERM", "xterm"}, {"SHELL", "/bin/sh"}};
  auto r =
      Recording::OpenRecording(opts_, NewRecordingBudget(0), "s.cast", false, h, clock_.Func());
  ASSERT_TRUE(r.ok());
  // Event times are seconds since the start: 500 ns is written as 5e-7, and 1500 ms more makes
  // 1.5000005. The resize and the note follow without a further advance and share that time.
  clock_.Advance(std::chrono::nanoseconds(500));
  EXPECT_FALSE((*r)->Output(0, "hello"));
  clock_.Advance(std::chrono::milliseconds(1500));
  (*r)->resize(100, 30);
  (*r)->Note("bye");
  (*r)->CloseWithNote("");
  const auto lines = Lines(Text("s.cast"));
  // Header, output, resize and note make four lines, so closing with an empty note adds none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"version":2,"width":120,"height":40,"timestamp":1700000000,)"
            R"("title":"ssh \u003croot\u003e","env":{"SHELL":"/bin/sh","TERM":"xterm"}})");
  EXPECT_EQ(lines[1], R"([5e-7,"o","hello"])");
  EXPECT_EQ(lines[2], R"([1.5000005,"r","100x30"])");
  EXPECT_EQ(lines[3], R"([1.5000005,"o","bye\r\n"])");
  struct stat st {};
  ::stat((opts_.dir + "/s.cast").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exclusive creation: a name that exists fails.
  auto again = Recording::CreateRecording(opts_, NewRecordingBudget(0), "s.cast", false, {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kErrRecordingUnavailable));
}

// Output may be cut in the middle of a character, so the unfinished bytes wait for the next call
// on the same stream. Here E2 82 waits until AC completes the euro sign. Bytes that can no longer
// become a character are written at once as U+FFFD, one for each bad byte in E0 80. The lone F0 of
// stream 1 is still waiting at the close and comes out as the last event.
TEST_F(RecordingTest, HoldsBackIncompleteCharacters) {
  auto r = Open("u.cast");
  EXPECT_FALSE(r->Output(0, "a\xE2\x82"));  // the first two bytes of the euro sign
  EXPECT_FALSE(r->Output(1, "x\xF0"));      // the other stream keeps its own bytes
  EXPECT_FALSE(r->Output(0, "\xAC!"));
  EXPECT_FALSE(r->Output(0, "b\xE0\x80"));  // 80 cannot follow E0: written at once
  EXPECT_FALSE(r->Output(0, ""));           // nothing
  r->CloseWithNote("");
  EXPECT_THAT(EventData(Text("u.cast")),
              ::testing::ElementsAre("a", "x", "\xE2\x82\xAC!", "b\xEF\xBF\xBD\xEF\xBF\xBD",
                                     "\xEF\xBF\xBD"));
  // The expected value is the number of bytes that can be written now. F0 90 80 may still become a
  // character, so only the a before it counts. F4 90 would lie above U+10FFFF and ED A0 would be a
  // surrogate; neither can be completed, so there is nothing to wait for and all their bytes
  // count.
  struct {
    std::string in;
    std::size_t want;
  } cases[] = {{"", 0},
               {"abc", 3},
               {"a\xC3", 1},
               {"\xC3\xA9", 2},
               {"\xE2\x82", 0},
               {"a\xF0\x90\x80", 1},
               {"\xF4\x90\x80", 3},
               {"\xED\xA0", 2},
               {"\x80\x80\x80\x80", 4},
               {"\xF0\x90\x80\x80", 4}};
  for (const auto& c : cases) EXPECT_EQ(Recording::CompleteUTF8Prefix(c.in), c.want) << c.in;
}

// A line feed gets a carriage return unless one came just before it. That has to be remembered
// between calls: c\r ends one call and \n starts the next, and no second \r is added.
TEST_F(RecordingTest, OnlcrTurnsLoneLineFeedsIntoCRLF) {
  auto r = Open("n.cast", true);
  EXPECT_FALSE(r->Output(0, "a\nb"));
  EXPECT_FALSE(r->Output(0, "c\r"));
  EXPECT_FALSE(r->Output(0, "\nd\r\ne\n"));
  r->CloseWithNote("");
  EXPECT_THAT(EventData(Text("n.cast")), ::testing::ElementsAre("a\r\nb", "c\r", "\nd\r\ne\r\n"));
}

TEST_F(RecordingTest, StderrModeWrapsAndSplitsLines) {
  std::string out;
  opts_.mode = std::string(kRecordingStderr);
  // Collects the lines in memory; returning an empty error tells the recording that the write
  // succeeded.
  opts_.stderr_sink = [&](std::string_view line) {
    out.append(line);
    return base::Error();
  };
  const std::string name = "0b9c3ad0-54f5-4a3f-9d6e-3f7c1a2b4c5d.cast";
  auto r = Open(name);
  EXPECT_FALSE(r->Output(0, std::string(20000, 'x')));
  EXPECT_FALSE(r->Output(0, std::string(3000, '<') + std::string(3000, '\x01')));
  r->Discard();  // writes and deletes nothing in stderr mode
  const auto lines = Lines(out);
  ASSERT_GE(lines.size(), 4u);
  std::string joined;
  int x_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line feed was split off, so 1 is added back: a line may take 8192 bytes with it.
    EXPECT_LE(lines[i].size() + 1, 8192u);
    auto v = base::ParseJson(lines[i]);
    ASSERT_TRUE(v.ok()) << lines[i];
    const auto& o = v->as_object();
    EXPECT_EQ(o.at("corvane_recording").as_string(), name);
    if (i == 0) {
      EXPECT_EQ(o.at("line").as_object().at("version").as_int64(), 2);
      continue;
    }
    const auto& ev = o.at("line").as_array();
    ASSERT_EQ(ev.size(), 3u);
    const std::string data(ev[2].as_string());
    if (data[0] == 'x') ++x_lines;
    joined += data;
  }
  // Two lines of at most 8191 characters can't hold 20000, so three is the fewest possible. The
  // joined text then shows that no byte was lost or repeated at a split.
  EXPECT_EQ(x_lines, 3);
  EXPECT_EQ(joined, std::string(20000, 'x') + std::string(3000, '<') + std::string(3000, '\x01'));

  // In file mode the same output is one line.
  opts_.mode = std::string(kRecordingFile);
  auto f = Open("big.cast");
  EXPECT_FALSE(f->Output(0, std::string(20000, 'x')));
  f->CloseWithNote("");
  // The header and one event: the line limit applies to stderr mode only.
  EXPECT_EQ(Lines(Text("big.cast")).size(), 2u);
}

// The header is charged to the budget too, so less than 300 is left before any output. The event
// of 400 bytes overdraws it and still goes in whole, so that what the user saw is not cut off in
// the recording. The later output and the closing note add nothing, which leaves two events.
TEST_F(RecordingTest, BudgetStopsWithTheNote) {
  auto budget = NewRecordingBudget(300);
  auto r = Open("b.cast", false, budget);
  const std::int64_t after_header = budget->remaining.load();
  EXPECT_LT(after_header, 300);
  // This event takes the budget below zero: written whole, then the note.
  EXPECT_TRUE(r->Output(0, std::string(400, 'y')).Is(kErrRecordingLimit));
  EXPECT_TRUE(r->Output(0, "more").Is(kErrRecordingLimit));
  EXPECT_TRUE(r->Err().Is(kErrRecordingLimit));
  r->CloseWithNote("not written");
  const auto data = EventData(Text("b.cast"));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], std::string(400, 'y'));
  EXPECT_EQ(data[1], kLimitData);
  EXPECT_EQ(kLimitData.size(), 90u);
  // A second recording of the same session cannot even start, and leaves no file.
  auto second = Recording::CreateRecording(opts_, budget, "b-2.cast", false, clock_.Func());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kErrRecordingLimit);
  EXPECT_NE(::access((opts_.dir + "/b-2.cast").c_str(), F_OK), 0);
}

TEST_F(RecordingTest, WriteFailureStopsAndIsLogged) {
  opts_.mode = std::string(kRecordingStderr);
  bool fail = false;
  opts_.stderr_sink = [&](std::string_view) {
    return fail ? base::Error::New("broken pipe") : base::Error();
  };
  auto r = Open("w.cast");
  testing::ScopedLog log;
  // The sink starts failing only now, because opening the recording already writes the header
  // through it.
  fail = true;
  base::Error err = r->Output(0, "lost");
  // The one error matches both kinds: recording is unavailable, and this very output was not
  // recorded. A caller can thus tell it from a stop that came after the output was stored.
  EXPECT_TRUE(err.Is(kErrRecordingUnavailable));
  EXPECT_TRUE(err.Is(kErrOutputNotRecorded));
  EXPECT_EQ(err.Message(),
            "the gateway can't write recordings: the output was not recorded: broken pipe");
  ASSERT_EQ(log->Lines("pam.recording.write_failed").size(), 1u);
  EXPECT_THAT(log->Lines("pam.recording.write_failed")[0],
              HasSubstr("action=stop file=w.cast err=\"broken pipe\""));
}

// The match is exact: capitals or a leading space are refused, and the message quotes the input so
// that a stray space shows. Only the empty string falls back to file.
TEST_F(RecordingTest, ModesParse) {
  EXPECT_EQ(*ParseRecordingMode(""), "file");
  EXPECT_EQ(*ParseRecordingMode("file"), "file");
  EXPECT_EQ(*ParseRecordingMode("stderr"), "stderr");
  EXPECT_EQ(*ParseRecordingMode("off"), "off");
  EXPECT_EQ(ParseRecordingMode("FILE").error().Message(),
            "unknown recording mode \"FILE\" (file, stderr or off)");
  EXPECT_EQ(ParseRecordingMode(" off").error().Message(),
            "unknown recording mode \" off\" (file, stderr or off)");
}

TEST_F(RecordingTest, DiscardRemovesTheFile) {
  auto r = Open("d.cast");
  r->Discard();
  // In file mode Discard deletes what was written, header included.
  EXPECT_NE(::access((opts_.dir + "/d.cast").c_str(), F_OK), 0);
}

// A small tmpfs, where "almost full" is real.
TEST_F(RecordingTest, LowSpaceRefusesAndStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string mnt = dir_ / "small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=100m"), 0) << std::strerror(errno);
  // Declared before the recording, so it is destroyed after it and the volume is still mounted
  // while the recording goes away.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  opts_.dir = mnt + "/rec";
  // Has to come before the filler: the volume is still nearly empty, so the recording is allowed
  // to start.
  auto r = Open("s.cast");
  ASSERT_TRUE(r);
  // Fill the volume until less than 64 MiB is left.
  ASSERT_FALSE(base::WriteFileAtomic(mnt + "/filler", std::string(40 << 20, 'f')));
  ASSERT_TRUE(LowOnSpace(opts_.dir));
  const std::string chunk(1 << 20, 'z');
  base::Error err;
  // Allows up to six chunks of 1 MiB before the stop, so the test does not depend on the first
  // write noticing the lack of space.
  for (int i = 0; i < 6 && !err; ++i) err = r->Output(0, chunk);
  EXPECT_TRUE(err.Is(kErrRecordingUnavailable)) << err.Message();
  EXPECT_EQ(err.Message(), "the gateway can't write recordings: " + opts_.dir + " is almost full");
  r->CloseWithNote("");
  const auto data = EventData(Text("s.cast"));
  ASSERT_FALSE(data.empty());
  // The note still fits, because almost full leaves room for it, and it has to be the last event.
  EXPECT_EQ(data.back(), kSpaceData);
  EXPECT_EQ(kSpaceData.size(), 114u);

  auto refused = Recording::CreateRecording(opts_, NewRecordingBudget(0), "t.cast", false, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "the gateway can't write recordings: " + opts_.dir + " is almost full");
  // A refused recording must not leave an empty file behind.
  EXPECT_NE(::access((opts_.dir + "/t.cast").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corvane::pam
