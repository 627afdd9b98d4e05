// Frames, the upgrade answer and the proof, over an in-memory stream that hands out its bytes
// in small pieces.

#include "relay/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
using detail::BufferedReader;

// Serves a fixed string in pieces of at most chunk_ bytes and then reports ErrEOF. With the
// default of 7, lines and frames are split over several reads, so the code under test has to join
// them.
class MemorySource final : public detail::ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = 7)
      : data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> into) override {
    if (pos_ == data_.size()) co_return detail::ErrEOF;
    // The smallest of the three bounds wins: with a chunk of 7, room for 20 and 3 bytes left, 3
    // are copied. The end was ruled out above, so n is 0 only for an empty buffer or a zero chunk.
    const std::size_t n = std::min({chunk_, into.size(), data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Moves the result of op to the caller, because a detached coroutine has nobody to return it to.
template <class T>
asio::awaitable<void> Store(asio::awaitable<T> op, std::optional<T>* out) {
  T v = co_await std::move(op);
  out->emplace(std::move(v));
}

// Runs op on an io_context of its own. run() returns once no work is left, and by then Store has
// filled out. This suits operations that need no outside event to finish, like the reads from
// MemorySource.
template <class T>
T RunCo(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, Store(std::move(op), &out), asio::detached);
  io.run();
  return std::move(*out);
}

std::string FrameBytes(std::uint8_t type, std::string_view payload) {
  std::vector<std::uint8_t> buf;
  EXPECT_FALSE(AppendFrame(
      buf, static_cast<FrameType>(type),
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
  return std::string(buf.begin(), buf.end());
}

TEST(Frames, WriteFrameIsOneWriteOfHeaderAndPayload) {
  // No payload, the smallest one and the largest one allowed.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kMaxPayload}) {
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::uint8_t> payload(n, 0xab);
    base::Error err = WriteFrame(
        [&](std::span<const std::uint8_t> b) {
          writes.emplace_back(b.begin(), b.end());
          return base::Error();
        },
        FrameType::kSend, payload);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(writes.size(), 1u);
    // The header is five bytes: one for the type and four for the length, highest byte first. For
    // 65535 the length bytes are 00 00 ff ff, so the upper two stay 0 for each size tested.
    ASSERT_EQ(writes[0].size(), n + 5);
    EXPECT_EQ(writes[0][0], 3);
    EXPECT_EQ(writes[0][1], 0);
    EXPECT_EQ(writes[0][2], 0);
    EXPECT_EQ((writes[0][3] << 8) | writes[0][4], static_cast<int>(n));
  }
}

TEST(Frames, WriteFrameRefusesOversizedPayloadAndWrapsWriteErrors) {
  std::vector<std::uint8_t> big(kMaxPayload + 1);
  int calls = 0;
  auto count = [&](std::span<const std::uint8_t>) {
    ++calls;
    return base::Error::New("broken pipe");
  };
  EXPECT_EQ(WriteFrame(count, FrameType::kSend, big).Message(),
            "relay: frame payload 65536 bytes exceeds max 65535");
  // The size check comes before the first write, so a refused frame leaves nothing on the stream.
  // A writer that did run would have returned "broken pipe" instead.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(WriteFrame(count, FrameType::kPong, {}).Message(), "relay: write frame: broken pipe");
}

TEST(Frames, ReadFrameLimited) {
  struct Case {
    std::string stream;
    std::string want_err;
    std::uint8_t want_type;
    std::size_t want_len;
  };
  // The explicit size is needed because the literal contains zero bytes. The length field 00 01 00
  // 00 declares 65536, one above the limit, and no payload follows: the error must come from the
  // header alone, or it would be an EOF.
  const std::string declared65536("\x04\x00\x01\x00\x00", 5);
  // In the last case 8 bytes remain of an 11-byte frame: the whole header and three of six payload
  // bytes, so the failure is in the payload.
  const std::vector<Case> cases = {
      {FrameBytes(5, ""), "", 5, 0},
      {FrameBytes(4, std::string(kMaxPayload, 'x')), "", 4, kMaxPayload},
      {declared65536, "relay: frame declared length 65536 exceeds max 65535", 0, 0},
      {std::string("\x04\x00\x00", 3), "relay: read frame header: EOF", 0, 0},
      {FrameBytes(4, "abcdef").substr(0, 8), "relay: read frame payload: EOF", 0, 0},
  };
  for (const Case& c : cases) {
    // Pieces of 1000 bytes keep the number of reads low for the largest frame, which still arrives
    // in many parts.
    MemorySource src(c.stream, 1000);
    BufferedReader r(src);
    base::Result<detail::Frame> f = RunCo(detail::ReadFrameLimited(r, kMaxPayload));
    if (!c.want_err.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->type, c.want_type);
    EXPECT_EQ(f->payload.size(), c.want_len);
  }
}

TEST(Frames, KeyedPayloadNeedsAWholeKey) {
  std::vector<std::uint8_t> p(31, 1);
  EXPECT_EQ(detail::DecodeKeyedPayload(p).error().Message(),
            "relay: payload 31 bytes shorter than key length 32");
  // The 32nd byte completes the key and leaves nothing behind it, which is valid: rest is simply
  // empty.
  p.push_back(2);
  auto kp = detail::DecodeKeyedPayload(p);
  ASSERT_TRUE(kp.ok());
  EXPECT_TRUE(kp->rest.empty());
  EXPECT_EQ(kp->key.bytes[31], 2);
  p.push_back(9);
  // Decoded again because push_back may move the buffer. rest points into p, so p must outlive it
  // and stay unchanged in size while rest is used.
  kp = detail::DecodeKeyedPayload(p);
  ASSERT_EQ(kp->rest.size(), 1u);
  EXPECT_EQ(kp->rest.data(), p.data() + 32);  // not a copy
}

TEST(Upgrade, LineLimit) {
  {
    // The limit leaves out the newline: 4096 characters pass, and the returned line has 4097
    // because it keeps the newline. One more character is refused.
    MemorySource src(std::string(4096, 'a') + "\n");
    BufferedReader r(src);
    auto line = RunCo(detail::ReadUpgradeLine(r, 4096));
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line->size(), 4097u);
  }
  {
    MemorySource src(std::string(4097, 'a') + "\n");
    BufferedReader r(src);
    EXPECT_EQ(RunCo(detail::ReadUpgradeLine(r, 4096)).error().Message(),
              "relay: upgrade line too long");
  }
}

// A header block of exactly total bytes (counting a 20-byte status line already read).
std::string HeaderBlock(std::size_t total) {
  // Extra spaces, another letter case and a line without a colon are included on purpose, so the
  // size test also shows that these do not disturb the flags.
  std::string block = "Upgrade:  corvane-relay/1 \r\ncorvane-relay-PROOF: 1\r\nno colon line\r\n";
  const std::size_t end = 2;  // the empty line
  // What the padding has to fill. For 8192 it is 8192 - 20 - 67 - 2 = 8103: eight lines of 1000
  // leave 103 for the last one.
  std::size_t room = total - 20 - block.size() - end;
  // Each full line is 2 + 996 + 2 = 1000 bytes. Stopping at 1005 or less leaves at least 6 after a
  // subtraction, so room - 4 below cannot wrap around.
  while (room > 1005) {
    block += "X:" + std::string(996, 'p') + "\r\n";
    room -= 1000;
  }
  block += "X:" + std::string(room - 4, 'p') + "\r\n";
  return block + "\r\n";
}

TEST(Upgrade, HeaderBlockLimitCountsEveryLine) {
  for (std::size_t total : {std::size_t{8192}, std::size_t{8193}}) {
    MemorySource src(HeaderBlock(total));
    BufferedReader r(src);
    // The 20 stands for the status line that HeaderBlock subtracted; both numbers must change
    // together.
    auto h = RunCo(detail::ReadUpgradeHeaders(r, 20));
    if (total == 8192) {
      ASSERT_TRUE(h.ok()) << h.error().Message();
      EXPECT_TRUE(h->upgrade);
      EXPECT_TRUE(h->proof);
    } else {
      EXPECT_EQ(h.error().Message(), "relay: upgrade header too large");
    }
  }
}

TEST(Upgrade, HeaderFlagsNeedExactValues) {
  // Both values are close misses: another version number, and "11", which a prefix match on "1"
  // would accept.
  MemorySource src("Upgrade: corvane-relay/2\r\nCorvane-Relay-Proof: 11\r\n\r\nFRAME");
  BufferedReader r(src);
  auto h = RunCo(detail::ReadUpgradeHeaders(r, 0));
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->upgrade);
  EXPECT_FALSE(h->proof);
  // What follows the block stays in the reader.
  std::uint8_t rest[5];
  // Reads of 7 bytes can bring in part of FRAME together with the end of the header block, so the
  // same reader must be used to go on.
  EXPECT_FALSE(RunCo(r.ReadFull(rest)));
  EXPECT_EQ(std::string(rest, rest + 5), "FRAME");
}

TEST(Upgrade, OnlyAnHTTP11SwitchingProtocolsStatusAccepts) {
  struct Case {
    const char* line;
    bool ok;
  };
  // The code has to be exactly 101 right after HTTP/1.1. A longer number, a 101 in the reason
  // phrase, another version or text in front is refused, while the reason phrase and the carriage
  // return are optional.
  for (const Case& c : std::initializer_list<Case>{
           {"HTTP/1.1 101 Switching Protocols\r\n", true},
           {"HTTP/1.1 101\r\n", true},
           {"HTTP/1.1 101\n", true},
           {"HTTP/1.1 200 OK 101\r\n", false},
           {"HTTP/1.1 1010 Odd\r\n", false},
           {"HTTP/1.0 101 Switching Protocols\r\n", false},
           {"xHTTP/1.1 101\r\n", false},
           {"HTTP/1.1 403 Forbidden\r\n", false},
       }) {
    EXPECT_EQ(detail::IsSwitchingProtocols(c.line), c.ok) << c.line;
  }
}

TEST(Proof, DependsOnEveryInput) {
  std::array<std::uint8_t, 32> shared{}, nonce{};
  PublicKey a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  const auto base = ComputeProof(shared, "t", nonce, a, b);
  // Equal inputs must give equal proofs, otherwise the inequalities below would show nothing.
  EXPECT_EQ(base, ComputeProof(shared, "t", nonce, a, b));
  EXPECT_NE(base, ComputeProof(shared, "u", nonce, a, b));
  // Swapping the keys changes the proof, so their order matters and not just which two are used.
  EXPECT_NE(base, ComputeProof(shared, "t", nonce, b, a));
  nonce[5] = 1;
  EXPECT_NE(base, ComputeProof(shared, "t", nonce, a, b));
  // Undone before the next change, so each comparison differs from base in a single input.
  nonce[5] = 0;
  shared[0] = 1;
  EXPECT_NE(base, ComputeProof(shared, "t", nonce, a, b));
}

TEST(Proof, LowOrderRelayKeyIsRefused) {
  auto key = wireguard::keys::GenerateKey();
  ASSERT_TRUE(key.ok());
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(detail::X25519Shared(*key, zero).ok());
}

}  // namespace
}  // namespace corvane::relay
