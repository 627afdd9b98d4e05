#pragma once
// STUN binding messages (RFC 5389, IPv4 mapped addresses only): the request this device sends
// and the response it reads back. Shared by discovery on a socket of its own and by the
// WireGuard socket, which sees responses among its datagrams.
//
//   auto id = stun::NewTransactionID();
//   send(stun::BuildBindingRequest(*id));
//   auto ep = stun::ParseBindingResponse(reply, *id);   // the address the server saw

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

using TxID = std::array<std::uint8_t, 12>;

// True for a binding success (0x0101) or binding error (0x0111) response: at least a header's
// 20 bytes with the magic cookie at bytes 4-7. Cheap enough to run on every datagram read
// from a shared socket; WireGuard messages never match (their second byte is zero).
bool IsBindingResponse(std::span<const std::uint8_t> packet);

// 12 bytes from the system's secure random source.
base::Result<TxID> NewTransactionID();
// The 20-byte binding request with that transaction id and no attributes.
std::array<std::uint8_t, kHeaderSize> BuildBindingRequest(const TxID& id);

// The mapped endpoint of a binding success response to the request with id: the first
// XOR-MAPPED-ADDRESS that parses, else the last MAPPED-ADDRESS that does. Attributes that do
// not parse are skipped; the walk stops at one that runs past the declared length.
base::Result<base::AddrPort> ParseBindingResponse(std::span<const std::uint8_t> msg,
                                                  const TxID& id);

}  // namespace corvane::stun
