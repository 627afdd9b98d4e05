#include "nat/stun.h"

namespace corvane::nat {

bool IsBindingResponse(std::span<const std::uint8_t> p) {
  if (p.size() < kStunHeaderSize) return false;
  if (p[4] != 0x21 || p[5] != 0x12 || p[6] != 0xA4 || p[7] != 0x42) return false;
  return p[0] == 0x01 && (p[1] == 0x01 || p[1] == 0x11);
}

}  // namespace corvane::nat
