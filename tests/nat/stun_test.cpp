#include "nat/stun.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::nat {
namespace {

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
  auto badCookie = Header(0x0101);
  badCookie[7] = 0x43;
  // A WireGuard handshake response of the right size: type 2, then zeros.
  std::vector<std::uint8_t> wgResponse(92);
  wgResponse[0] = 2;
  auto wgLike = Header(0x0101);  // a WireGuard message has a zero second byte, so never 0x01
  wgLike[1] = 0;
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
      {"wrong cookie", badCookie, false},
      {"zero second byte", wgLike, false},
      {"wireguard response", wgResponse, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBindingResponse(c.msg), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::nat
