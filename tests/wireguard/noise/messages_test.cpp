// Wire layouts: every field at its offset, little-endian, and exact lengths on parsing.

#include "wireguard/noise/messages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace corvane::wireguard::noise {
namespace {

// Fills the array with consecutive bytes from start, wrapping past 0xff. The starts used below
// give the filled fields of one message separate ranges, such as 0x40 to 0x6f for encrypted_static
// and 0x80 to 0x9b for the timestamp, so a swapped or shifted field shows up.
template <std::size_t N>
std::array<std::uint8_t, N> Fill(std::uint8_t start) {
  std::array<std::uint8_t, N> a;
  std::iota(a.begin(), a.end(), start);
  return a;
}

// Bytes [off, off+n) of wire equal the given field.
template <std::size_t N>
void ExpectAt(std::span<const std::uint8_t> wire, std::size_t off,
              const std::array<std::uint8_t, N>& field) {
  // std::equal gets no end for wire here, so off + N must lie within it.
  EXPECT_TRUE(std::equal(field.begin(), field.end(), wire.begin() + off)) << "offset " << off;
}

TEST(Messages, InitiationLayoutAndRoundTrip) {
  // type is not set, yet the wire must start with 1 and the parsed copy must equal m.
  MessageInitiation m;
  m.sender = 0x11223344;
  m.ephemeral = Fill<32>(0x10);
  m.encrypted_static = Fill<48>(0x40);
  m.timestamp = Fill<28>(0x80);
  m.mac1 = Fill<16>(0xa0);
  m.mac2 = Fill<16>(0xc0);
  std::array<std::uint8_t, kMessageInitiationSize> wire;
  m.Marshal(wire);
  ExpectAt(wire, 0, std::array<std::uint8_t, 8>{1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11});
  ExpectAt(wire, 8, m.ephemeral);
  ExpectAt(wire, 40, m.encrypted_static);
  ExpectAt(wire, 88, m.timestamp);
  ExpectAt(wire, 116, m.mac1);
  // The last field ends at 132 + 16 = 148, the one length the parsing test below accepts.
  ExpectAt(wire, 132, m.mac2);
  EXPECT_EQ(MessageType(wire), kMessageInitiationType);

  auto back = MessageInitiation::Unmarshal(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Messages, ResponseLayoutAndRoundTrip) {
  MessageResponse m;
  m.sender = 0x01020304;
  m.receiver = 0xa1b2c3d4;
  m.ephemeral = Fill<32>(0x10);
  m.empty = Fill<16>(0x60);
  m.mac1 = Fill<16>(0xa0);
  m.mac2 = Fill<16>(0xc0);
  std::array<std::uint8_t, kMessageResponseSize> wire;
  m.Marshal(wire);
  // Two indices follow the type, sender at 4 and receiver at 8, low byte first: 0xa1b2c3d4 goes
  // out as d4 c3 b2 a1.
  ExpectAt(wire, 0, std::array<std::uint8_t, 12>{2, 0, 0, 0, 4, 3, 2, 1, 0xd4, 0xc3, 0xb2, 0xa1});
  ExpectAt(wire, 12, m.ephemeral);
  ExpectAt(wire, 44, m.empty);
  ExpectAt(wire, 60, m.mac1);
  // 76 + 16 = 92, between the refused lengths 91 and 93.
  ExpectAt(wire, 76, m.mac2);
  auto back = MessageResponse::Unmarshal(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Messages, CookieReplyLayoutAndRoundTrip) {
  MessageCookieReply m;
  m.receiver = 0xdeadbeef;
  m.nonce = Fill<24>(0x30);
  m.cookie = Fill<32>(0x90);
  std::array<std::uint8_t, kMessageCookieReplySize> wire;
  m.Marshal(wire);
  ExpectAt(wire, 0, std::array<std::uint8_t, 8>{3, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde});
  ExpectAt(wire, 8, m.nonce);
  ExpectAt(wire, 32, m.cookie);
  auto back = MessageCookieReply::Unmarshal(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Messages, TransportHeader) {
  MessageTransportHeader h{kMessageTransportType, 0x0a0b0c0d, 0x0102030405060708};
  // Written into the middle of a larger, oddly aligned buffer, as the data path does.
  std::vector<std::uint8_t> buf(1 + kMessageTransportSize + 100);
  std::span<std::uint8_t> msg = std::span(buf).subspan(1);
  h.Marshal(msg.first<kMessageTransportHeaderSize>());
  ExpectAt(
      msg, 0,
      std::array<std::uint8_t, 16>{4, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 8, 7, 6, 5, 4, 3, 2, 1});
  // Unlike the handshake messages, the header parses from a span longer than itself, because the
  // packet's content follows it; 15 bytes, one short of the header, are refused.
  auto back = MessageTransportHeader::Unmarshal(msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(MessageTransportHeader::Unmarshal(msg.first(15)));
}

TEST(Messages, UnmarshalWantsExactLengthAndKeepsTheTypeAsSent) {
  std::vector<std::uint8_t> buf(200, 0);
  // One byte either side of 148, and nothing at all.
  for (std::size_t n : {147u, 149u, 0u}) {
    EXPECT_FALSE(MessageInitiation::Unmarshal(std::span(buf).first(n))) << n;
  }
  EXPECT_FALSE(MessageResponse::Unmarshal(std::span(buf).first(91)));
  EXPECT_FALSE(MessageResponse::Unmarshal(std::span(buf).first(93)));
  EXPECT_FALSE(MessageCookieReply::Unmarshal(std::span(buf).first(63)));
  EXPECT_FALSE(MessageCookieReply::Unmarshal(std::span(buf).first(65)));

  // The whole first word is the type: 1 followed by a non-zero byte is not an initiation.
  buf[0] = 1;
  buf[1] = 1;
  auto m = MessageInitiation::Unmarshal(std::span(buf).first(148));
  ASSERT_TRUE(m);
  // Bytes 1, 1, 0, 0 read low byte first give 1 + 256 = 0x0101. Unmarshal still succeeds, so a
  // caller has to compare the type itself.
  EXPECT_EQ(m->type, 0x0101u);
  EXPECT_EQ(MessageType(buf), 0x0101u);
  // Three bytes cannot hold the four-byte type word, so there is no type to return.
  EXPECT_FALSE(MessageType(std::span(buf).first(3)));
}

}  // namespace
}  // namespace corvane::wireguard::noise
