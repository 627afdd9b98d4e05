/*
 * Reads a raw IP packet's headers in place and reports a TCP connection being opened into the
 * overlay. Lengths are checked before the bytes they cover are read. out may be partly filled when
 * the answer is false, so it counts only after true.
 */
#include <cstring>

#include "extension/provider.h"

namespace corvane::extension {

bool ParseOverlaySyn(const std::uint8_t* p, std::size_t len, OutboundSyn& out) {
  if (len < 1) return false;
  const int version = p[0] >> 4;
  const std::uint8_t* tcp = nullptr;
  std::size_t tcp_len = 0;
  if (version == 4) {
    if (len < 20) return false;
    const std::size_t ihl = (p[0] & 0x0F) * 4u;
    if (ihl < 20 || len < ihl || p[9] != 6) return false;
    if (((p[6] & 0x1F) << 8 | p[7]) != 0) return false;  // a later fragment
    // The top two bits of the second byte must be 01, so 100.64 to 100.127 pass and 100.128 does
    // not.
    if (p[16] != 100 || (p[17] & 0xC0) != 64) return false;
    out.v6 = false;
    std::memcpy(out.src, p + 12, 4);
    std::memcpy(out.dst, p + 16, 4);
    tcp = p + ihl;
    tcp_len = len - ihl;
  } else if (version == 6) {
    static constexpr std::uint8_t kOverlay6[6] = {0xfd, 0x48, 0xe0, 0x67, 0x47, 0xb4};
    if (len < 40 || p[6] != 6) return false;
    if (std::memcmp(p + 24, kOverlay6, sizeof kOverlay6) != 0) return false;
    out.v6 = true;
    std::memcpy(out.src, p + 8, 16);
    std::memcpy(out.dst, p + 24, 16);
    tcp = p + 40;
    tcp_len = len - 40;
  } else {
    return false;
  }
  // The flags are byte 13 of the TCP header.
  if (tcp_len < 14) return false;
  const std::uint8_t flags = tcp[13];
  if ((flags & 0x02) == 0 || (flags & 0x10) != 0) return false;  // SYN without ACK
  out.sport = static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]);
  out.dport = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
  return true;
}

}  // namespace corvane::extension
