/*
 * Checks that STUN binding responses are told apart from other datagrams, that the mapped address
 * is read out of them, and that a request is laid out byte for byte as expected. Messages are
 * built by hand: Header writes the fixed part, Attr and AddrValue make attributes, and Response
 * joins them and fills in the length and transaction id. The tables then alter one property at a
 * time, such as the cookie, the id or the declared length.
 */
#include "stun/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::stun {
namespace {

// Writes the type high byte first and the cookie at bytes 4 to 7, and leaves the length and
// transaction id zero. The size must be at least 8, since the cookie bytes are stored without a
// check.
std::vector<std::uint8_t> Header(std::uint16_t type, std::size_t size = 20) {
  std::vector<std::uint8_t> m(size);
  m[0] = static_cast<std::uint8_t>(type >> 8);
  m[1] = static_cast<std::uint8_t>(type);
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  return m;
}

TEST(IsBindingResponse, Table) {
  auto bad_cookie = Header(0x0101);
  bad_cookie[7] = 0x43;
  // A WireGuard handshake response of the right size: type 2, then zeros.
  std::vector<std::uint8_t> wg_response(92);
  wg_response[0] = 2;
  auto wg_like = Header(0x0101);  // a WireGuard message has a zero second byte, so never 0x01
  wg_like[1] = 0;
  // The 32-byte case still has zero in its length field and must be accepted, so IsBindingResponse
  // can't demand that the declared length match the datagram.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    bool want;
  } cases[] = {
      {"success response", Header(0x0101), true},
      {"error response", Header(0x0111), true},
      {"success response with attributes", Header(0x0101, 32), true},
      {"binding request", Header(0x0001), false},
      {"indication", Header(0x0011), false},
      {"other method's success", Header(0x0103), false},
      {"19 bytes", Header(0x0101, 19), false},
      {"empty", {}, false},
      {"wrong cookie", bad_cookie, false},
      {"zero second byte", wg_like, false},
      {"wireguard response", wg_response, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBindingResponse(c.msg), c.want) << c.name;
}

const TxID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The length field counts the value without its padding. Three value bytes give a length of 3 but
// 8 bytes in all: 4 of header, 3 of value and one zero. With pad false the attribute ends right
// after the value.
std::vector<std::uint8_t> Attr(std::uint16_t type, std::vector<std::uint8_t> value,
                               bool pad = true) {
  std::vector<std::uint8_t> a = {
      static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  for (std::uint8_t b : value) a.push_back(b);  // insert() trips a false -Warray-bounds in g++ 12
  while (pad && a.size() % 4) a.push_back(0);
  return a;
}

// An address value: reserved byte, family, port, four address bytes (as they go on the wire).
std::vector<std::uint8_t> AddrValue(std::uint8_t family, std::uint16_t port,
                                    std::array<std::uint8_t, 4> a) {
  return {0,
          family,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port),
          a[0],
          a[1],
          a[2],
          a[3]};
}

// 192.0.2.1:1000 as MAPPED-ADDRESS and 198.51.100.7:4242 as XOR-MAPPED-ADDRESS.
const auto kMapped = Attr(kAttrMappedAddress, AddrValue(1, 1000, {192, 0, 2, 1}));
// The port is XORed with the top 16 bits of the cookie and each address byte with the cookie byte
// at its position. Port 4242 is 0x1092, so 0x3180 goes on the wire, and the same XOR with 0x2112
// brings 4242 back.
const auto kXor = Attr(kAttrXorMappedAddress,
                       AddrValue(1, 4242 ^ 0x2112, {198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42}));

// A negative declared writes the true length, which leaves out the 20 header bytes. Any other
// value goes in as given, so a test can make the length field disagree with the attributes that
// follow.
std::vector<std::uint8_t> Response(std::vector<std::vector<std::uint8_t>> attrs, int declared = -1,
                                   std::uint16_t type = 0x0101, const TxID& id = kID) {
  auto m = Header(type);
  std::copy(id.begin(), id.end(), m.begin() + 8);
  for (const auto& a : attrs) m.insert(m.end(), a.begin(), a.end());
  const std::size_t len = declared >= 0 ? static_cast<std::size_t>(declared) : m.size() - 20;
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
  return m;
}

TEST(ParseBindingResponse, Table) {
  auto no_cookie = Response({kXor});
  no_cookie[5] = 0;
  TxID other = kID;
  other[11] = 99;
  auto overrun = kXor;
  overrun[3] = 40;  // declares more value bytes than there are
  // A usable XOR address wins wherever it stands. Otherwise the last usable plain one counts, and
  // a short one or one of another family doesn't displace an earlier one. Each address attribute
  // here takes 12 bytes, so a declared length of 12 hides the second, and 16 with only one present
  // is truncated. Type 0x0111 passes IsBindingResponse but is an error here.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    std::string want;  // endpoint text or error text
  } cases[] = {
      {"xor mapped", Response({kXor}), "198.51.100.7:4242"},
      {"mapped only", Response({kMapped}), "192.0.2.1:1000"},
      {"xor wins after mapped", Response({kMapped, kXor}), "198.51.100.7:4242"},
      {"xor wins before mapped", Response({kXor, kMapped}), "198.51.100.7:4242"},
      {"ipv6 xor falls back to mapped",
       Response({Attr(kAttrXorMappedAddress, std::vector<std::uint8_t>(20, 0x02)), kMapped}),
       "192.0.2.1:1000"},
      {"later mapped replaces earlier",
       Response({kMapped, Attr(kAttrMappedAddress, AddrValue(1, 7, {10, 0, 0, 1}))}), "10.0.0.1:7"},
      {"unknown attributes skipped", Response({Attr(0x8022, {'a', 'b', 'c'}), kXor}),
       "198.51.100.7:4242"},
      {"last attribute without padding", Response({kMapped, Attr(0x8022, {'a'}, false)}),
       "192.0.2.1:1000"},
      {"overrunning attribute stops the walk; earlier mapped counts", Response({kMapped, overrun}),
       "192.0.2.1:1000"},
      {"trailing bytes beyond the declared length ignored", Response({kMapped, kXor}, 12),
       "192.0.2.1:1000"},
      {"too short", Header(0x0101, 19), "stun response too short: 19 bytes"},
      {"error response", Response({kXor}, -1, 0x0111), "unexpected stun message type: 0x0111"},
      {"request", Response({}, -1, 0x0001), "unexpected stun message type: 0x0001"},
      {"no cookie", no_cookie, "stun response missing magic cookie (rfc 3489 server?)"},
      {"other transaction", Response({kXor}, -1, 0x0101, other), "stun transaction id mismatch"},
      {"declared past the end", Response({kXor}, 16), "stun response truncated"},
      {"no address", Response({Attr(0x8022, {'x'})}),
       "no mapped address attribute in stun response"},
      {"short xor only", Response({Attr(kAttrXorMappedAddress, {0, 1, 0, 0})}),
       "no mapped address attribute in stun response"},
      {"xor of another family falls back to mapped",
       Response({Attr(kAttrXorMappedAddress, AddrValue(2, 1, {})), kMapped}), "192.0.2.1:1000"},
      {"short mapped skipped", Response({kMapped, Attr(kAttrMappedAddress, {0, 1, 0, 7})}),
       "192.0.2.1:1000"},
      {"mapped of another family skipped",
       Response({kMapped, Attr(kAttrMappedAddress, AddrValue(2, 7, {10, 0, 0, 1}))}),
       "192.0.2.1:1000"},
      {"mapped of another family only", Response({Attr(kAttrMappedAddress, AddrValue(2, 7, {}))}),
       "no mapped address attribute in stun response"},
  };
  for (const auto& c : cases) {
    auto got = ParseBindingResponse(c.msg, kID);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.name;
  }
}

TEST(BuildBindingRequest, HeaderOnly) {
  const auto m = BuildBindingRequest(kID);
  const std::vector<std::uint8_t> want = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                          3, 4, 5, 6, 7,    8,    9,    10,   11, 12};
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()), want);
  // Responses are matched to requests by this id, as the mismatch case above shows, so two calls
  // must not give the same one.
  auto a = NewTransactionID(), b = NewTransactionID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvane::stun
