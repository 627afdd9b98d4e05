// The WebSocket frame tap: frames built by hand, fed whole or in pieces, and the messages,
// stops and cuts they give.

#include "pam/wstap.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::pam {
namespace {

// One frame: first byte (FIN, RSV, opcode), the payload, masked with key when masked.
std::string Frame(std::uint8_t first, std::string_view payload, bool masked = false,
                  std::uint64_t claimed = UINT64_MAX) {
  // claimed lets the header state a length the payload doesn't have, so an oversized frame can be
  // tested by its header alone; UINT64_MAX means the real length.
  const std::uint64_t n = claimed == UINT64_MAX ? payload.size() : claimed;
  std::string f(1, static_cast<char>(first));
  const char mask_bit = masked ? '\x80' : '\0';
  // The second byte holds a length up to 125; 126 announces two length bytes and 127 eight, high
  // byte first. A length of 4097 is written as 126, 0x10, 0x01.
  if (n <= 125) {
    f.push_back(static_cast<char>(n) | mask_bit);
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(126) | mask_bit);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(127) | mask_bit);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return f;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects what a tap reports. The callbacks hold this, so a Watch must stay where it was built. A
// test may replace on_message afterwards, and messages then fills only if the new callback does
// it. With max left at 0 the limit is 1 MiB, as the table shows.
struct Watch {
  WsTap tap;
  std::vector<std::string> messages;
  int stops = 0;
  explicit Watch(std::function<bool(std::uint8_t)> accept = nullptr, std::int64_t max = 0) {
    tap.accept = std::move(accept);
    tap.max_message = max;
    tap.on_message = [this](std::span<const std::uint8_t> m) {
      messages.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
    };
    tap.on_stop = [this] { ++stops; };
  }
  // The tap must report the whole input as taken, even after a stop or a cut, so each feed checks
  // the count.
  void Feed(const std::string& s) { EXPECT_EQ(tap.Write(Bytes(s)), s.size()); }
};

// Pieces of an input fed one after another, and what the tap must have seen.
struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> messages;
  bool stopped = false;
  bool filter4 = false;
  std::int64_t max = 0;
};

TEST(WSTap, Table) {
  const std::string big(1048576, 'b');
  // The frame of 1 MiB + 1 has no payload, so its stop must come from the claimed length.
  // Fragments of 3000 and 2000 bytes each fit in 4096 and fail only as a sum of 5000. Payloads
  // with a zero byte need an explicit length, and "\x04" and "b" are separate literals because
  // \x04b would read as one escape.
  const std::vector<Case> cases = {
      {"single binary", {Frame(0x82, "\x01hello")}, {"\x01hello"}},
      {"text then continuations joined",
       {Frame(0x01, "ab") + Frame(0x00, "cd") + Frame(0x80, "ef")},
       {"abcdef"}},
      {"ping between fragments ignored",
       {Frame(0x02, "ab") + Frame(0x89, "ping") + Frame(0x80, "cd")},
       {"abcd"}},
      {"close and pong ignored", {Frame(0x88, "\x03\xe8") + Frame(0x8a, "")}, {}},
      {"masked frames unmasked",
       {Frame(0x82, "masked payload longer than 32 bytes!!", true)},
       {"masked payload longer than 32 bytes!!"}},
      {"header split one byte then the rest",
       {Frame(0x82, "xyz").substr(0, 1), Frame(0x82, "xyz").substr(1)},
       {"xyz"}},
      {"byte by byte", {"\x82", "\x03", "a", "b", "c", "\x81", "\x01", "z"}, {"abc", "z"}},
      {"reserved bit 0x40 stops", {Frame(0xc2, "x") + Frame(0x82, "y")}, {}, true},
      {"reserved bit 0x10 stops", {Frame(0x92, "x")}, {}, true},
      {"control frame over 125 stops", {Frame(0x89, std::string(126, 'p'))}, {}, true},
      {"exactly 1 MiB passes", {Frame(0x82, big)}, {big}},
      {"1 MiB + 1 stops at the header", {Frame(0x82, "", false, 1048577)}, {}, true},
      {"message over the limit by fragments stops",
       {Frame(0x02, std::string(3000, 'a')) + Frame(0x80, std::string(2000, 'b'))},
       {},
       true,
       false,
       4096},
      {"client message of 4097 stops",
       {Frame(0x82, std::string(4097, '\x04'), true)},
       {},
       true,
       true,
       4096},
      {"filter passes 4",
       {Frame(0x82, "\x04{\"Width\":1}", true)},
       {"\x04{\"Width\":1}"},
       false,
       true},
      {"filter skips 0",
       {Frame(0x82, std::string("\0stdin", 6), true) + Frame(0x82, "\x04r", true)},
       {"\x04r"},
       false,
       true},
      {"filter skips an empty text frame",
       {Frame(0x81, "") + Frame(0x82, "\x04")},
       {"\x04"},
       false,
       true},
      {"filter skips every fragment of a skipped message",
       {Frame(0x02, std::string("\0a", 2), true) +
        Frame(0x00,
              "\x04"
              "b",
              true) +
        Frame(0x80, "c", true) +
        Frame(0x82,
              "\x04"
              "d",
              true)},
       {"\x04"
        "d"},
       false,
       true},
      {"continuation without a message ignored", {Frame(0x80, "zz") + Frame(0x82, "k")}, {"k"}},
      {"opcode 3 ignored", {Frame(0x83, "zz") + Frame(0x82, "k")}, {"k"}},
      {"64-bit length", {Frame(0x82, std::string(70000, 'q'))}, {std::string(70000, 'q')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter is asked about a message's first byte; with nullptr no message is filtered out.
    Watch w(c.filter4 ? std::function<bool(std::uint8_t)>([](std::uint8_t b) { return b == 4; })
                      : nullptr,
            c.max);
    for (const std::string& p : c.pieces) w.Feed(p);
    EXPECT_EQ(w.messages, c.messages);
    EXPECT_EQ(w.stops, c.stopped ? 1 : 0);
    EXPECT_EQ(w.tap.Broken(), c.stopped);
  }
}

TEST(WSTap, SkippedLargeFrameIsNeverBuffered) {
  Watch w([](std::uint8_t b) { return b == 4; }, 4096);
  // The payload is 100000 bytes, far over the limit of 4096, but its first byte fails the filter,
  // so its size causes no stop. With a 14-byte header, mask key included, the frame is fed as 100
  // full pieces and one of 14 bytes.
  const std::string f = Frame(0x82, std::string(1, '\0') + std::string(99999, 's'), true);
  // In 1000-byte pieces: after the first piece the rest of the frame is dropped as it passes,
  // so a later resize message is still found.
  for (std::size_t at = 0; at < f.size(); at += 1000) w.Feed(f.substr(at, 1000));
  w.Feed(Frame(0x82, "\x04{}", true));
  EXPECT_EQ(w.messages, std::vector<std::string>{"\x04{}"});
  EXPECT_EQ(w.stops, 0);
}

TEST(WSTap, BrokenTapIgnoresLaterBytes) {
  Watch w;
  w.Feed(Frame(0xc2, "x"));
  // This frame is valid by itself, so its absence shows that the broken state lasts across writes.
  w.Feed(Frame(0x82, "y"));
  EXPECT_TRUE(w.messages.empty());
  EXPECT_EQ(w.stops, 1);
}

TEST(WSTap, CutAfterFirstFrameOfTwo) {
  Watch w;
  const std::string a = Frame(0x82, "\x01one");
  const std::string b = Frame(0x82, "\x01two");
  // The cut is asked for inside the callback, while Write is still working through a + b. Each
  // frame has 6 bytes, so the cut lands at 6 and the second message isn't delivered.
  w.tap.on_message = [&](std::span<const std::uint8_t> m) {
    w.messages.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
    w.tap.CutAfter();
  };
  w.Feed(a + b);
  EXPECT_EQ(w.messages.size(), 1u);
  EXPECT_TRUE(w.tap.Cutting());
  EXPECT_TRUE(w.tap.CutClean());
  EXPECT_EQ(w.tap.CutAt(), static_cast<std::int64_t>(a.size()));
  EXPECT_EQ(w.stops, 0);  // a cut is not a stop
}

TEST(WSTap, CutBefore) {
  struct CutCase {
    const char* name;
    std::vector<std::string> pieces;
    std::int64_t at;
    bool clean;
  };
  const std::string first = Frame(0x82,
                                  "\x01"
                                  "aaaa");
  const std::string second = Frame(0x82,
                                   "\x01"
                                   "bb");
  // CutAt counts from the start of the write in which the cut was made. first has 7 bytes, so the
  // first row cuts at 7. In the second row, 3 of the 5 bytes of second went by earlier, so the
  // last write is cut at its start. In the third, the opening fragment adds 4 bytes before the
  // cut, which falls at 11, just before the continuation.
  const std::vector<CutCase> cases = {
      // The second message of the write is cut before its frame: clean.
      {"single frame in this write",
       {first + second},
       static_cast<std::int64_t>(first.size()),
       true},
      // The frame began in an earlier write: the cut is at 0 and not clean.
      {"frame began earlier", {first + second.substr(0, 3), second.substr(3)}, 0, false},
      // The message's last frame is a continuation: not clean.
      {"fragmented message",
       {first +
        Frame(0x02,
              "\x01"
              "x") +
        Frame(0x80, "y")},
       static_cast<std::int64_t>(first.size() + 4),
       false},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Watch w;
    int seen = 0;
    w.tap.on_message = [&](std::span<const std::uint8_t>) {
      if (++seen == 2) w.tap.CutBefore();
    };
    for (const std::string& p : c.pieces) w.Feed(p);
    ASSERT_TRUE(w.tap.Cutting());
    EXPECT_EQ(w.tap.CutAt(), c.at);
    EXPECT_EQ(w.tap.CutClean(), c.clean);
  }
}

// A reader over fixed pieces.
struct Pieces {
  std::vector<std::string> left;
  // The lambda returns the task of a member function, so the coroutine depends on this Pieces and
  // not on the lambda object. The Pieces must outlive a reader made from it.
  ReadFunc Func() {
    return [this](std::span<std::uint8_t> buf) -> http::Task<base::Result<std::size_t>> {
      return Next(buf);
    };
  }
  http::Task<base::Result<std::size_t>> Next(std::span<std::uint8_t> buf) {
    if (left.empty()) co_return http::ErrBodyEOF;
    // Copied before the erase, which destroys the front element. A piece is handed over whole, so
    // buf must be at least as long: 12 bytes at most here, against 256.
    std::string p = left.front();
    left.erase(left.begin());
    std::memcpy(buf.data(), p.data(), p.size());
    co_return p.size();
  }
};

TEST(WSTap, CutReaderEndsAtTheCut) {
  const std::string a = Frame(0x82, "\x01one");
  const std::string b = Frame(0x82, "\x01two");
  Pieces src{{a + b, Frame(0x82, "\x01three")}};
  WsTap tap;
  tap.on_message = [&](std::span<const std::uint8_t>) { tap.CutAfter(); };
  CutReader reader(src.Func(), tap);
  std::vector<base::Result<std::size_t>> got;
  boost::asio::io_context io;
  // The coroutine reaches its captures through the lambda object, so run has to stay alive until
  // io.run() has finished the work that co_spawn queued.
  auto run = [&]() -> http::Task<void> {
    std::uint8_t buf[256];
    // The first read stops at the cut, after 6 of the 12 bytes. The later two must not ask src
    // again, which is why its last piece is still there at the end.
    for (int i = 0; i < 3; ++i) got.push_back(co_await reader.Read(buf));
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], a.size());  // the second frame is never relayed
  EXPECT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().Is(http::ErrBodyEOF));
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(src.left.size(), 1u);  // nothing more was read
}

}  // namespace
}  // namespace corvane::pam
