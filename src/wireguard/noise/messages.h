#pragma once
// The WireGuard messages as exact wire layouts: little-endian integers, no padding. The
// structs are plain values; Marshal writes the wire bytes and Unmarshal reads them back
// with memcpy-style byte access, so buffers need no alignment. Unmarshal checks only the
// length; the type field is reported as received, for the caller to judge.
//
//   noise::MessageInitiation m;  ... fill ...
//   std::array<std::uint8_t, noise::kMessageInitiationSize> wire;
//   m.Marshal(wire);
//   cookieGenerator.AddMacs(wire);
//
//   auto in = noise::MessageInitiation::Unmarshal(datagram);   // nullopt unless 148 bytes

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wireguard/keys/keys.h"
#include "wireguard/noise/aead.h"
#include "wireguard/noise/noise.h"

namespace corvane::wireguard::noise {

// The message type is the whole first 32-bit little-endian word.
inline constexpr std::uint32_t kMessageInitiationType = 1;
inline constexpr std::uint32_t kMessageResponseType = 2;
inline constexpr std::uint32_t kMessageCookieReplyType = 3;
inline constexpr std::uint32_t kMessageTransportType = 4;

inline constexpr std::size_t kMessageInitiationSize = 148;
inline constexpr std::size_t kMessageResponseSize = 92;
inline constexpr std::size_t kMessageCookieReplySize = 64;
inline constexpr std::size_t kMessageTransportHeaderSize = 16;
// A transport message with an empty payload: header and tag.
inline constexpr std::size_t kMessageTransportSize = kMessageTransportHeaderSize + kAeadTagSize;
inline constexpr std::size_t kMessageKeepaliveSize = kMessageTransportSize;  // 32
// No datagram shorter than this is a WireGuard message.
inline constexpr std::size_t kMinMessageSize = kMessageKeepaliveSize;

inline constexpr std::size_t kMessageTransportOffsetReceiver = 4;
inline constexpr std::size_t kMessageTransportOffsetCounter = 8;
inline constexpr std::size_t kMessageTransportOffsetContent = 16;

inline constexpr std::size_t kCookieSize = 16;
inline constexpr std::size_t kCookieNonceSize = kXNonceSize;  // 24

// MAC1 and MAC2 close every handshake message: MAC1 covers everything before it, MAC2
// everything before it including MAC1.
constexpr std::size_t MAC1Offset(std::size_t message_size) {
  return message_size - 2 * kMacSize;
}
constexpr std::size_t MAC2Offset(std::size_t message_size) {
  return message_size - kMacSize;
}
inline constexpr std::size_t kMessageInitiationMAC1Offset = MAC1Offset(kMessageInitiationSize);
inline constexpr std::size_t kMessageInitiationMAC2Offset = MAC2Offset(kMessageInitiationSize);
inline constexpr std::size_t kMessageResponseMAC1Offset = MAC1Offset(kMessageResponseSize);
inline constexpr std::size_t kMessageResponseMAC2Offset = MAC2Offset(kMessageResponseSize);
// The wire layout every peer shares.
static_assert(kMessageInitiationMAC1Offset == 116 && kMessageInitiationMAC2Offset == 132);
static_assert(kMessageResponseMAC1Offset == 60 && kMessageResponseMAC2Offset == 76);
static_assert(kMessageKeepaliveSize == 32);
static_assert(kMessageTransportOffsetContent == kMessageTransportHeaderSize);

// Little-endian field access into byte buffers of any alignment.
inline std::uint32_t LoadLE32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) noexcept {
  return std::uint64_t{LoadLE32(p)} | std::uint64_t{LoadLE32(p + 4)} << 32;
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The type word of a datagram; nullopt when it is shorter than 4 bytes.
inline std::optional<std::uint32_t> MessageType(std::span<const std::uint8_t> msg) noexcept {
  if (msg.size() < 4) return std::nullopt;
  return LoadLE32(msg.data());
}

// Type 1: Type(0,4) Sender(4,4) Ephemeral(8,32) Static(40,48) Timestamp(88,28)
// MAC1(116,16) MAC2(132,16).
struct MessageInitiation {
  std::uint32_t type = kMessageInitiationType;
  std::uint32_t sender = 0;
  keys::KeyBytes ephemeral{};
  std::array<std::uint8_t, keys::kKeySize + kAeadTagSize> encrypted_static{};
  std::array<std::uint8_t, 12 + kAeadTagSize> timestamp{};
  Mac mac1{};
  Mac mac2{};

  void Marshal(std::span<std::uint8_t, kMessageInitiationSize> out) const noexcept;
  static std::optional<MessageInitiation> Unmarshal(std::span<const std::uint8_t> in) noexcept;
  friend bool operator==(const MessageInitiation&, const MessageInitiation&) = default;
};

// Type 2: Type(0,4) Sender(4,4) Receiver(8,4) Ephemeral(12,32) Empty(44,16) MAC1(60,16)
// MAC2(76,16).
struct MessageResponse {
  std::uint32_t type = kMessageResponseType;
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  keys::KeyBytes ephemeral{};
  std::array<std::uint8_t, kAeadTagSize> empty{};
  Mac mac1{};
  Mac mac2{};

  void Marshal(std::span<std::uint8_t, kMessageResponseSize> out) const noexcept;
  static std::optional<MessageResponse> Unmarshal(std::span<const std::uint8_t> in) noexcept;
  friend bool operator==(const MessageResponse&, const MessageResponse&) = default;
};

// Type 3: Type(0,4) Receiver(4,4) Nonce(8,24) Cookie(32,32: 16-byte cookie + tag).
struct MessageCookieReply {
  std::uint32_t type = kMessageCookieReplyType;
  std::uint32_t receiver = 0;
  XNonce nonce{};
  std::array<std::uint8_t, kCookieSize + kAeadTagSize> cookie{};

  void Marshal(std::span<std::uint8_t, kMessageCookieReplySize> out) const noexcept;
  static std::optional<MessageCookieReply> Unmarshal(std::span<const std::uint8_t> in) noexcept;
  friend bool operator==(const MessageCookieReply&, const MessageCookieReply&) = default;
};

// Type 4 header: Type(0,4) Receiver(4,4) Counter(8,8); the sealed packet follows.
struct MessageTransportHeader {
  std::uint32_t type = kMessageTransportType;
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;

  void Marshal(std::span<std::uint8_t, kMessageTransportHeaderSize> out) const noexcept;
  // nullopt when shorter than a header; longer input is fine (the payload follows).
  static std::optional<MessageTransportHeader> Unmarshal(std::span<const std::uint8_t> in) noexcept;
  friend bool operator==(const MessageTransportHeader&, const MessageTransportHeader&) = default;
};

}  // namespace corvane::wireguard::noise
