// The recorder of a member's session channel: what goes into the recording, when it begins,
// and how a recording or SFTP failure stops the channel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "pam/pam_testing.h"
#include "pam/ssh_channel.h"
#include "pam/ssh_session.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The span borrows the text without copying it. The temporary strings passed here live until the
// end of the full expression, so the result has to be used inside the same call, as in Output(0,
// B(...)); storing it in a variable first would leave it dangling.
std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the highest byte first, as SSH and SFTP integers go over the wire: the shifts are 24, 16,
// 8 and 0, so 3 becomes 00 00 00 03.
std::string Be32(std::uint32_t v) {
  std::string b;
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
  return b;
}
// Builds one SFTP packet. The length in front counts the body but not its own four bytes: a type
// byte and a 32-bit number make a body of 5, so 9 bytes leave here.
std::string Framed(std::string body) {
  return Be32(static_cast<std::uint32_t>(body.size())) + body;
}
// A length-prefixed string as a field inside a packet: "old.log" becomes 00 00 00 07 and its seven
// characters. Framed puts the same kind of prefix around the whole packet.
std::string Str(std::string_view s) {
  return Be32(static_cast<std::uint32_t>(s.size())) + std::string(s);
}

class RecorderTest : public ::testing::Test {
 protected:
  // Gives each test a recorder that writes to a file, with a budget of 0, under which no test here
  // meets the recording limit. A test that needs another mode or budget calls Make again.
  void SetUp() override { Make(kRecordingFile, 0); }

  // May run more than once in a test. The recorder was built from the session and the session from
  // the proxy, so the resets go in that order and nothing outlives the object it was given.
  void Make(std::string_view mode, std::int64_t budget) {
    recorder_.reset();
    session_.reset();
    proxy_.reset();
    Options o;
    o.state_dir = dir_ / "state";
    o.recording.mode = std::string(mode);
    o.recording.dir = dir_ / "rec";
    proxy_ = *Proxy::New(o);
    Resource r;
    r.id = "res-1";
    r.name = "Prod DB";
    // The counter gives each session of a test its own id, sess1 and then sess2. All of them
    // record into the same folder, so a repeated id would make Name() point at the earlier
    // recording.
    session_ =
        std::make_unique<SshSession>(*proxy_, "sess" + std::to_string(++made_), r, base::AddrPort{},
                                     nullptr, base::SystemTime{}, NewRecordingBudget(budget));
    session_->SetUsername("alice");
    recorder_ = std::make_unique<ChannelRecorder>(*session_);
    // Collects the messages instead of closing a channel, so a test can check both the wording and
    // that a failure calls this once.
    recorder_->kill = [this](std::string m) { kills_.push_back(std::move(m)); };
  }

  // The recording's lines: the header, then the data of each event.
  std::vector<std::string> Lines(const std::string& name) {
    // A file that does not exist gives an empty vector, since getline fails at once on a stream
    // that did not open. Tests rely on this to show that nothing was recorded.
    std::ifstream in(dir_ / "rec/" + name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Output(const std::string& name) {
    std::string all;
    auto lines = Lines(name);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto v = boost::json::parse(lines[i]).as_array();
      if (v.at(1).as_string() == "o") all += std::string(v.at(2).as_string());
    }
    return all;
  }
  static boost::json::object Header(const std::string& line) {
    return boost::json::parse(line).as_object();
  }
  // The first recording of a session has no number: sess1.cast, then sess1-2.cast for the second.
  std::string Name(int n = 1) {
    return session_->id + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".cast";
  }

  TempDir dir_;
  int made_ = 0;
  testing::ScopedLog log_;
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<SshSession> session_;
  std::unique_ptr<ChannelRecorder> recorder_;
  std::vector<std::string> kills_;
};

TEST_F(RecorderTest, CommandWithoutPTYDefaultSizeAndLineFeeds) {
  // The first argument tells the direction: -1 is input from the member, 0 and 1 are the program's
  // two output streams. Input is accepted even before Begin, but neither this text nor the
  // password below may appear in the file.
  EXPECT_FALSE(recorder_->Output(-1, B("typed before")));
  ASSERT_FALSE(recorder_->Begin("echo hi; exit 3", false, false));
  EXPECT_FALSE(recorder_->Output(-1, B("password123\n")));
  EXPECT_FALSE(recorder_->Output(0, B("hi\n")));
  EXPECT_FALSE(recorder_->Output(1, B("oops\n")));
  recorder_->Close();
  const auto lines = Lines(Name());
  ASSERT_FALSE(lines.empty());
  auto header = Header(lines[0]);
  EXPECT_EQ(header.at("width").as_int64(), 80);
  EXPECT_EQ(header.at("height").as_int64(), 24);
  EXPECT_EQ(std::string(header.at("title").as_string()), "alice@Prod DB $ echo hi; exit 3");
  EXPECT_FALSE(header.contains("env"));
  // Both output streams land in one sequence, in order of arrival. Without a PTY nothing has
  // turned "\n" into "\r\n", so the recorder does it for playback.
  EXPECT_EQ(Output(Name()), "hi\r\noops\r\n");
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr("password123")));
    EXPECT_THAT(l, Not(HasSubstr("typed before")));
  }
  EXPECT_THAT(kills_, IsEmpty());
}

TEST_F(RecorderTest, PTYSizeTermAndTitleCut) {
  // A size counts only when both numbers are set. With 0 columns the 50 rows are dropped too, and
  // the header falls back to 80 by 24.
  recorder_->SetPTY("xterm-256color", 0, 50);
  // The two-byte character takes up offsets 255 and 256, so the shortened title has to stop in
  // front of it and not keep half of it.
  const std::string command = std::string(255, 'x') + "\xc3\xa9" + "tail";
  ASSERT_FALSE(recorder_->Begin(command, false, false));
  EXPECT_FALSE(recorder_->Output(0, B("a\nb")));
  recorder_->Close();
  auto header = Header(Lines(Name())[0]);
  EXPECT_EQ(header.at("width").as_int64(), 80);  // one of the two was 0
  EXPECT_EQ(header.at("height").as_int64(), 24);
  EXPECT_EQ(std::string(header.at("title").as_string()),
            "alice@Prod DB $ " + std::string(255, 'x') + "…");
  EXPECT_EQ(std::string(header.at("env").at("TERM").as_string()), "xterm-256color");
  EXPECT_EQ(Output(Name()), "a\nb");  // a PTY converts line feeds itself

  // A window change before the program started is the size the recording begins with.
  Make(kRecordingFile, 0);
  recorder_->SetPTY("vt100", 100, 30);
  recorder_->Resize(132, 43);
  ASSERT_FALSE(recorder_->Begin("", false, false));
  // After Begin the header is already written, so this change becomes an "r" event. The one to 132
  // by 43 above went into the header and leaves no event, hence exactly two lines in the file.
  recorder_->Resize(90, 20);
  recorder_->Close();
  const auto lines = Lines(Name());
  header = Header(lines[0]);
  EXPECT_EQ(header.at("width").as_int64(), 132);
  EXPECT_EQ(header.at("height").as_int64(), 43);
  EXPECT_EQ(std::string(header.at("title").as_string()), "alice@Prod DB");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("\"r\",\"90x20\""));
}

TEST_F(RecorderTest, FileTransferNoteCountsTheWholeChannel) {
  // Bytes that arrive before Begin count as well: 10 here and the 4 of "data" below make the 14 in
  // the note.
  ASSERT_FALSE(recorder_->Output(-1, B("C0644 4 f\n")));
  ASSERT_FALSE(recorder_->Begin("scp -t /tmp", false, true));
  ASSERT_FALSE(recorder_->Output(-1, B("data")));
  // The length is given because a string_view made from the bare literal would end at the first
  // zero byte and be empty.
  ASSERT_FALSE(recorder_->Output(0, B(std::string_view("\0\0\0", 3))));
  recorder_->Close();
  EXPECT_THAT(Output(Name()),
              HasSubstr("[corvane: file transfer ended, 14 bytes from the member, 3 bytes to "
                        "the member]\r\n"));
}

TEST_F(RecorderTest, RefusedProgramLeavesNoOpenRecordingAndTheNextGetsTheNextName) {
  ASSERT_FALSE(recorder_->Begin("false", false, false));
  // Drops the recording of a program that was refused. Its name stays used, so the next Begin
  // writes to the "-2" file.
  recorder_->Reset();
  ASSERT_FALSE(recorder_->Begin("", false, false));
  ASSERT_FALSE(recorder_->Output(0, B("$ ")));
  recorder_->Close();
  EXPECT_EQ(Output(Name(2)), "$ ");
  // Begin twice: the second changes nothing.
  EXPECT_FALSE(recorder_->Begin("other", false, false));
}

TEST_F(RecorderTest, SFTPOutputGoesToTheWatchOnly) {
  // The client's INIT arrives before the subsystem request is handled.
  ASSERT_FALSE(recorder_->Output(-1, B(Framed("\x01" + Be32(3)))));
  ASSERT_FALSE(recorder_->Begin("sftp (subsystem)", true, true));
  ASSERT_FALSE(recorder_->Output(0, B(Framed("\x02" + Be32(3)))));
  // Type 0x0d is SFTP's remove request: a request id of 1, then the path. The recording shows it
  // as a readable line, while the server's packet on stream 0 leaves no trace and the text on
  // stream 1 is kept as output.
  ASSERT_FALSE(recorder_->Output(-1, B(Framed("\x0d" + Be32(1) + Str("old.log")))));
  ASSERT_FALSE(recorder_->Output(1, B("warning\n")));
  recorder_->Close();
  EXPECT_EQ(Output(Name()), "[sftp] remove \"old.log\"\r\nwarning\r\n");
}

TEST_F(RecorderTest, EarlyInputBeyondTheCapRefusesSFTP) {
  // Both early writes succeed, even though together they hold 65537 bytes, because the recorder
  // can't know yet whether the channel will be SFTP. The refusal comes from Begin, which needs the
  // stream from its first byte.
  ASSERT_FALSE(recorder_->Output(-1, B(std::string(65536, 'x'))));
  ASSERT_FALSE(recorder_->Output(-1, B("y")));
  base::Error err = recorder_->Begin("sftp (subsystem)", true, true);
  EXPECT_TRUE(err.Is(ErrNotSFTP)) << err.Message();
  EXPECT_THAT(Lines(Name()), IsEmpty());  // nothing opened
}

TEST_F(RecorderTest, GarbageOnAnSFTPChannelKillsItOnce) {
  ASSERT_FALSE(recorder_->Begin("/usr/lib/openssh/sftp-server", true, true));
  // Read as a packet, the first four characters are a length of 0x6c73202d, about 1.8 billion
  // bytes.
  base::Error err = recorder_->Output(-1, B("ls -l\n"));
  EXPECT_TRUE(err.Is(ErrNotSFTP));
  // The failure sticks: output in the other direction gets the same error, yet the kill callback
  // isn't called a second time.
  EXPECT_TRUE(recorder_->Output(0, B("x")).Is(ErrNotSFTP));
  recorder_->Close();
  EXPECT_THAT(kills_,
              ElementsAre("the gateway couldn't read this channel as SFTP, so it closed it."));
  EXPECT_THAT(Output(Name()),
              HasSubstr("[corvane: closed the channel, the gateway couldn't read it as SFTP]"));
  EXPECT_THAT(log_->Lines("pam.sftp.unparsable"), ElementsAre(HasSubstr("action=close_channel")));
}

TEST_F(RecorderTest, BudgetRunningOutStopsTheChannel) {
  Make(kRecordingFile, 4096);
  ASSERT_FALSE(recorder_->Begin("cat big", false, false));
  base::Error err;
  // 100 writes of 100 bytes come to 10000, well over the budget of 4096, so the loop ends on the
  // error and not on its counter.
  for (int i = 0; i < 100 && !err; ++i) err = recorder_->Output(0, B(std::string(100, 'z')));
  ASSERT_TRUE(err.Is(kErrRecordingLimit)) << err.Message();
  EXPECT_TRUE(recorder_->Output(0, B("more")));
  EXPECT_THAT(kills_, ElementsAre("this SSH connection reached its recording limit, so the gateway "
                                  "closed this channel. Open a new connection to continue."));
  recorder_->Close();
  // The next program of the session has no budget left.
  ChannelRecorder second(*session_);
  EXPECT_TRUE(second.Begin("", false, false).Is(kErrRecordingLimit));
}

TEST_F(RecorderTest, RecordingOffRecordsNothing) {
  Make(kRecordingOff, 0);
  EXPECT_FALSE(recorder_->Records());
  // With recording on, this much early input would make the Begin below fail, and the text sent
  // after it would close the channel. With recording off, neither check applies.
  ASSERT_FALSE(recorder_->Output(-1, B(std::string(70000, 'x'))));
  ASSERT_FALSE(recorder_->Begin("sftp (subsystem)", true, true));
  ASSERT_FALSE(recorder_->Output(0, B("not sftp at all")));
  recorder_->Close();
  EXPECT_THAT(Lines(Name()), IsEmpty());
  EXPECT_THAT(kills_, IsEmpty());
}

}  // namespace
}  // namespace corvane::pam
