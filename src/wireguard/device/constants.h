#pragma once
// Limits of the WireGuard protocol and of this implementation.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wireguard/noise/messages.h"

namespace corvane::wireguard::device {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t RejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kMaxTimerHandshakes = 90 / 5;  // kRekeyAttemptTime / kRekeyTimeout
inline constexpr auto kRekeyTimeoutJitterMaxMs = 334;
inline constexpr auto RejectAfterTime = 180s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto CookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitationRate = 20ms;  // 50 initiations per second and peer
inline constexpr std::uint64_t kPaddingMultiple = 16;

// Message sizes and types are the wire format's, defined once with the message layouts.
inline constexpr std::size_t MinMessageSize = noise::kMinMessageSize;  // a keepalive
inline constexpr std::size_t kMaxMessageSize = 65535;                  // the largest UDP payload
inline constexpr std::size_t MessageTransportHeaderSize = noise::kMessageTransportHeaderSize;
inline constexpr std::size_t MessageTransportOffsetContent = noise::kMessageTransportOffsetContent;
inline constexpr std::size_t kMaxContentSize = kMaxMessageSize - MinMessageSize;  // 65,503
inline constexpr std::size_t MessageInitiationSize = noise::kMessageInitiationSize;
inline constexpr std::size_t MessageResponseSize = noise::kMessageResponseSize;
inline constexpr std::size_t MessageCookieReplySize = noise::kMessageCookieReplySize;
inline constexpr std::size_t MessageKeepaliveSize = noise::kMessageKeepaliveSize;

inline constexpr std::uint32_t MessageInitiationType = noise::kMessageInitiationType;
inline constexpr std::uint32_t MessageResponseType = noise::kMessageResponseType;
inline constexpr std::uint32_t MessageCookieReplyType = noise::kMessageCookieReplyType;
inline constexpr std::uint32_t MessageTransportType = noise::kMessageTransportType;

inline constexpr int kDefaultMtu = 1420;
inline constexpr std::size_t kMaxPeers = 1 << 16;

inline constexpr std::size_t kQueueStagedSize = 128;
inline constexpr std::size_t kQueueOutboundSize = 1024;
inline constexpr std::size_t kQueueInboundSize = 1024;
inline constexpr std::size_t kQueueHandshakeSize = 1024;
inline constexpr std::size_t kMaxSegmentSize = (1 << 16) - 1;
inline constexpr std::size_t kPreallocatedBuffersPerPool = 0;  // no cap
inline constexpr std::size_t kInboundElementsCap = 512;
inline constexpr std::int64_t kOutboundInflightMax = 512;

}  // namespace corvane::wireguard::device
