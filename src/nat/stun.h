#pragma once
// STUN (RFC 5389) messages as the NAT discovery sees them on the wire.

#include <cstdint>
#include <span>

namespace corvane::nat {

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

// True for a binding success (0x0101) or binding error (0x0111) response: at least a header's
// 20 bytes with the magic cookie at bytes 4-7. Cheap enough to run on every datagram read
// from a shared socket; WireGuard messages never match (their second byte is zero).
bool IsBindingResponse(std::span<const std::uint8_t> packet);

}  // namespace corvane::nat
