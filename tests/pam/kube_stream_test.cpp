// Exec and attach streams: the subprotocol filter, the channel framing, the closing frames,
// the title, and the recorder fed through its taps as the copy tasks feed it.

#include "pam/kube_stream.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "pam/pam_testing.h"
#include "pam/private_file.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::ReadText;
using ssh::testing::TempDir;

// Builds one WebSocket frame. The first byte holds the final bit and the opcode: 0x82 is a whole
// binary message, 0x81 a whole text one. Up to 125 bytes the length fits in the second byte; above
// that it is 126 and two more bytes, high one first, so 200 gives 126, 0x00, 0xc8. Payloads over
// 65535 bytes would need a longer form that isn't built here.
std::string Frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  // Shares its byte with the length, so it is or-ed in. Frames from a client carry it, frames from
  // a server don't.
  const char bit = masked ? '\x80' : '\0';
  const std::size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(n) | bit);
  } else {
    f.push_back(static_cast<char>(126) | bit);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  }
  // The four key bytes stand between length and payload, and byte i is xor-ed with key byte i
  // modulo 4. The reader applies the same step again to get the text back.
  const char key[4] = {'\x01', '\x02', '\x03', '\x04'};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  return f;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// In the binary protocols, the first payload byte is the channel number itself. The base64 ones
// use the digit as a character instead, as in "1" followed by the encoded data.
std::string Ch(int channel, std::string_view data) {
  return std::string(1, static_cast<char>(channel)) + std::string(data);
}

// Offers may be spread over several header values with commas inside each; the result is one flat
// list in the same order and with the client's spelling. Unknown names and the entry that carries
// a bearer token are left out, so the token doesn't travel on as a protocol name.
TEST(KubeStream, Protocols) {
  const std::string token = "base64url.bearer.authorization.k8s.io.c2VjcmV0";
  struct Case {
    std::vector<std::string> offered;
    bool interactive;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"v5.channel.k8s.io, " + token}, true, {"v5.channel.k8s.io"}},
      {{token}, true, {}},
      {{"Base64url.Bearer.Authorization.K8s.io.eA"}, false, {}},
      {{"V4.Channel.K8s.IO", " , v9.unknown", "channel.k8s.io"},
       true,
       {"V4.Channel.K8s.IO", "channel.k8s.io"}},
      {{"SPDY/3.1+portforward.k8s.io, " + token, "portforward.k8s.io"},
       false,
       {"SPDY/3.1+portforward.k8s.io", "portforward.k8s.io"}},
      {{"v4.base64.channel.k8s.io,base64.channel.k8s.io"},
       true,
       {"v4.base64.channel.k8s.io", "base64.channel.k8s.io"}},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamProtocols(c.offered, c.interactive), c.want);
}

TEST(KubeStream, ChannelData) {
  auto plain = ChannelData(Bytes(Ch(1, "out")), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->channel, 1);
  EXPECT_EQ(plain->data, "out");
  // The channel is the character "2", not the byte 2, and just the part after it is base64.
  auto b64 = ChannelData(Bytes("2" + base::Base64Encode("err")), true);
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->channel, 2);
  EXPECT_EQ(b64->data, "err");
  // An empty payload has no channel byte, so there is no result, which differs from a channel with
  // empty data.
  EXPECT_FALSE(ChannelData(Bytes(std::string()), false));
  EXPECT_FALSE(ChannelData(Bytes("1!!not base64"), true));
}

TEST(KubeStream, ClosingFrames) {
  const std::string msg = "stopped";
  const std::string json =
      R"({"code":503,"message":"stopped","metadata":{},"reason":"ServiceUnavailable","status":"Failure"})";
  // A close frame with two bytes of payload: 0x03e8 is 1000, the code for a normal closure.
  const std::string close("\x88\x02\x03\xe8", 4);
  // The message goes out on channel 3, the error channel, ahead of the close frame. The v4 and v5
  // protocols expect a JSON Status there and the unversioned ones plain text; the base64 forms use
  // a text frame and the digit "3".
  EXPECT_EQ(StreamClosingFrames("v5.channel.k8s.io", false, msg), Frame(0x82, Ch(3, json)) + close);
  EXPECT_EQ(StreamClosingFrames("channel.k8s.io", false, msg), Frame(0x82, Ch(3, msg)) + close);
  EXPECT_EQ(StreamClosingFrames("v4.base64.channel.k8s.io", true, msg),
            Frame(0x81, "3" + base::Base64Encode(json)) + close);
  EXPECT_EQ(StreamClosingFrames("base64.channel.k8s.io", true, msg),
            Frame(0x81, "3" + base::Base64Encode(msg)) + close);
  // A payload over 125 bytes takes the 16-bit length.
  const std::string long_msg(200, 'm');
  // The channel byte counts too, so the length written is 201 for a message of 200.
  EXPECT_EQ(StreamClosingFrames("channel.k8s.io", false, long_msg),
            Frame(0x82, Ch(3, long_msg)) + close);
}

TEST(KubeStream, Title) {
  EXPECT_EQ(StreamTitle("alice", "prod", "exec", "ns1", "web-0", {"sh", "-c", "ls"}),
            "alice@prod $ kubectl exec ns1/web-0 -- sh -c ls");
  EXPECT_EQ(StreamTitle("bob", "prod", "attach", "ns1", "web-0", {}),
            "bob@prod $ kubectl attach ns1/web-0");
  // The limit of 256 bytes applies to the command and not to the whole title, so long names in
  // front of it don't shorten it.
  const std::string cmd(300, 'a');
  EXPECT_EQ(StreamTitle("a", "p", "exec", "n", "w", {cmd}),
            "a@p $ kubectl exec n/w -- " + std::string(256, 'a') + "\xe2\x80\xa6");
  // Byte 256 inside a two-byte character: the cut moves back to its start.
  const std::string wide = std::string(255, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(StreamTitle("a", "p", "exec", "n", "w", {wide}),
            "a@p $ kubectl exec n/w -- " + std::string(255, 'a') + "\xe2\x80\xa6");
}

class StreamRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LowOnSpace(dir_.Path())) GTEST_SKIP() << "the temporary directory's volume is almost full";
  }
  std::unique_ptr<StreamRecorder> Make(bool tty, std::int64_t budget = 0) {
    RecordingOptions opts{std::string(kRecordingFile), dir_ / "rec", budget, {}};
    // The fourth argument asks for line feeds to be converted, which is needed just when there is
    // no TTY: "out\n" is then recorded as "out\r\n", while a TTY's "a\nb" stays as it is.
    auto rec =
        Recording::CreateRecording(opts, NewRecordingBudget(budget), "s.cast", !tty, clock_.Func());
    EXPECT_TRUE(rec.ok());
    // The callback gets the file name when the header is written, so noted_ tells a test whether
    // that has happened yet.
    StreamOwner owner{"s", "k8s-1", "prod", [this](std::string_view n) { noted_.emplace_back(n); }};
    return std::make_unique<StreamRecorder>(std::move(owner), std::move(*rec), tty, "t");
  }
  boost::json::object Header() {
    const auto lines = base::Split(ReadText(dir_ / "rec/s.cast"), "\n");
    return base::ParseJson(lines[0])->as_object();
  }
  // The events as (code, data).
  std::vector<std::pair<std::string, std::string>> Events() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto lines = base::Split(ReadText(dir_ / "rec/s.cast"), "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // The file ends with a line feed, so the split leaves an empty last piece that isn't JSON.
      if (lines[i].empty()) continue;
      auto v = base::ParseJson(lines[i]);
      const auto& a = v->as_array();
      out.emplace_back(std::string(a[1].as_string()), std::string(a[2].as_string()));
    }
    return out;
  }
  TempDir dir_;
  testing::TestClock clock_;
  std::vector<std::string> noted_;
};

TEST_F(StreamRecorderTest, OutputChannelsAndLineFeedsWithoutTTY) {
  auto r = Make(false);
  r->Start("v5.channel.k8s.io");
  EXPECT_EQ(noted_, std::vector<std::string>{"s.cast"});  // the header went out at once
  // Channels 1 and 2 are the program's output. Channel 0, the unknown 255, the status on 3 and an
  // empty message on 1 must leave no event.
  const std::string server = Frame(0x82, Ch(1, "out\n")) + Frame(0x82, Ch(2, "err\n")) +
                             Frame(0x82, Ch(0, "zero")) + Frame(0x82, Ch(255, "x")) +
                             Frame(0x82, Ch(1, "")) + Frame(0x82, Ch(3, "{}"));
  // All frames arrive in one write, so the tap has to find the boundaries between them itself.
  r->ServerTap().Write(Bytes(server));
  // Member input is never recorded.
  r->ClientTap().Write(Bytes(Frame(0x82, Ch(0, "typed"), true)));
  EXPECT_EQ(r->Close(), "s.cast");
  auto h = Header();
  EXPECT_EQ(h["width"].as_int64(), 80);
  EXPECT_EQ(h["height"].as_int64(), 24);
  EXPECT_EQ(h["title"].as_string(), "t");
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(Events(), (std::vector<E>{{"o", "out\r\n"}, {"o", "err\r\n"}}));
}

TEST_F(StreamRecorderTest, TTYHeaderWaitsForTheFirstValidResize) {
  auto r = Make(true);
  r->Start("v4.base64.channel.k8s.io");
  // With a TTY the size is still to come from the client, so nothing is written at the start.
  EXPECT_TRUE(noted_.empty());
  std::string client;
  for (const char* bad :
       {R"({"Width":0,"Height":40})", R"({"Width":-1,"Height":40})",
        R"({"Width":70000,"Height":40})", R"({"Width":1.5,"Height":40})", "not json"}) {
    // Each of these sizes is unusable: zero, negative, too large, a fraction, or no JSON at all.
    // They are skipped without ending the parsing, so the valid one after them still counts.
    client += Frame(0x81, "4" + base::Base64Encode(bad), true);
  }
  client += Frame(0x81, "4" + base::Base64Encode(R"({"Width":120,"Height":40})"), true);
  // By now the header is out with 120 by 40, so this size becomes an "r" event. The lower-case
  // keys are read as well.
  client += Frame(0x81, "4" + base::Base64Encode(R"({"width":100,"height":30})"), true);
  r->ClientTap().Write(Bytes(client));
  EXPECT_EQ(noted_, std::vector<std::string>{"s.cast"});
  r->ServerTap().Write(Bytes(Frame(0x81, "1" + base::Base64Encode("a\nb"))));
  r->Close();
  auto h = Header();
  EXPECT_EQ(h["width"].as_int64(), 120);
  EXPECT_EQ(h["height"].as_int64(), 40);
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(Events(), (std::vector<E>{{"r", "100x30"}, {"o", "a\nb"}}));
}

TEST_F(StreamRecorderTest, StreamWithoutOutputLeavesAHeader) {
  auto r = Make(true);
  r->Start("v5.channel.k8s.io");
  // No size ever came, so closing writes the header with the default width. Without that, the
  // stream would leave a file with no header to read.
  EXPECT_EQ(r->Close(), "s.cast");
  EXPECT_EQ(Header()["width"].as_int64(), 80);
  EXPECT_TRUE(Events().empty());
}

TEST_F(StreamRecorderTest, UnparsableServerStreamIsNoted) {
  testing::ScopedLog log;
  auto r = Make(true);
  r->Start("v5.channel.k8s.io");
  // 0xc2 is 0x82 with a reserved bit set, which a frame may not use unless an extension was
  // agreed. From there on the parser can't be sure of the boundaries, so the well-formed frame
  // behind it isn't recorded either.
  r->ServerTap().Write(
      Bytes(Frame(0x82, Ch(1, "ok")) + Frame(0xc2, Ch(1, "zz")) + Frame(0x82, Ch(1, "later"))));
  EXPECT_FALSE(r->ServerTap().Cutting());  // the stream goes on, unrecorded
  r->Close();
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(Events(),
            (std::vector<E>{{"o", "ok"},
                            {"o",
                             "\r\n[corvane: recording stopped, the gateway couldn't parse the rest "
                             "of the stream]\r\n"}}));
}

TEST_F(StreamRecorderTest, BudgetCutsAfterTheRecordedMessageWithClosingFrames) {
  testing::ScopedLog log;
  auto r = Make(true, 400);
  r->Start("v5.channel.k8s.io");
  std::string server;
  // A different letter in each message makes a lost or misplaced one visible. A frame takes 53
  // bytes: two of header, the channel and 50 letters. The 1000 letters in all are far over the
  // budget of 400.
  for (int i = 0; i < 20; ++i) server += Frame(0x82, Ch(1, std::string(50, 'a' + i)));
  r->ServerTap().Write(Bytes(server));
  ASSERT_TRUE(r->ServerTap().Cutting());
  // The position in the server's stream up to which bytes may still be passed on to the member.
  const std::int64_t at = r->ServerTap().CutAt();
  ASSERT_GT(at, 0);
  ASSERT_EQ(at % 53, 0);  // between whole frames
  // What the member gets before the cut is what was recorded.
  std::string delivered;
  // Skips the two header bytes and the channel byte of each frame to get at its 50 letters.
  for (std::int64_t off = 0; off < at; off += 53) delivered += server.substr(off + 3, 50);
  std::string recorded;
  for (const auto& [code, data] : Events()) {
    if (code == "o") recorded += data;
  }
  // The recording may hold more than was delivered, but not less: whatever reached the member has
  // to be in it. The note about the limit comes after that.
  EXPECT_TRUE(recorded.starts_with(delivered)) << recorded;
  EXPECT_EQ(recorded.substr(delivered.size()).find("session size limit") != std::string::npos,
            true);
  const std::string frames = r->EndStream();
  EXPECT_EQ(frames, StreamClosingFrames("v5.channel.k8s.io", false,
                                        "The session reached its recording limit, so the Corvane "
                                        "Gateway for prod closed this stream."));
  EXPECT_EQ(log->Lines("pam.kubernetes.stream.recording_stopped").size(), 1u);
  r->Close();
}

TEST_F(StreamRecorderTest, NoClosingFramesAfterTheServersStatus) {
  testing::ScopedLog log;
  auto r = Make(false, 300);
  r->Start("v5.channel.k8s.io");
  // The server's final status passes before the budget runs out.
  std::string server = Frame(0x82, Ch(3, "{}"));
  for (int i = 0; i < 20; ++i) server += Frame(0x82, Ch(1, std::string(50, 'x')));
  r->ServerTap().Write(Bytes(server));
  ASSERT_TRUE(r->ServerTap().Cutting());
  // The stream is still cut, but a second status on channel 3 would contradict the one the member
  // already has, so there is nothing to send.
  EXPECT_EQ(r->EndStream(), "");
  r->Close();
}

}  // namespace
}  // namespace corvane::pam
