#pragma once
// Limits of the WireGuard protocol and of this implementation.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wireguard/noise/messages.h"

namespace corvane::wireguard::device {

using namespace std::chrono_literals;

inline constexpr std::uint64_t RekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t RejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr auto RekeyAfterTime = 120s;
inline constexpr auto RekeyAttemptTime = 90s;
inline constexpr auto RekeyTimeout = 5s;
inline constexpr auto MaxTimerHandshakes = 90 / 5;  // RekeyAttemptTime / RekeyTimeout
inline constexpr auto RekeyTimeoutJitterMaxMs = 334;
inline constexpr auto RejectAfterTime = 180s;
inline constexpr auto KeepaliveTimeout = 10s;
inline constexpr auto CookieRefreshTime = 120s;
inline constexpr auto HandshakeInitationRate = 20ms;  // 50 initiations per second and peer
inline constexpr std::uint64_t PaddingMultiple = 16;

// Message sizes and types are the wire format's, defined once with the message layouts.
inline constexpr std::size_t MinMessageSize = noise::kMinMessageSize;  // a keepalive
inline constexpr std::size_t MaxMessageSize = 65535;                   // the largest UDP payload
inline constexpr std::size_t MessageTransportHeaderSize = noise::kMessageTransportHeaderSize;
inline constexpr std::size_t MessageTransportOffsetContent = noise::kMessageTransportOffsetContent;
inline constexpr std::size_t MaxContentSize = MaxMessageSize - MinMessageSize;  // 65,503
inline constexpr std::size_t MessageInitiationSize = noise::kMessageInitiationSize;
inline constexpr std::size_t MessageResponseSize = noise::kMessageResponseSize;
inline constexpr std::size_t MessageCookieReplySize = noise::kMessageCookieReplySize;
inline constexpr std::size_t MessageKeepaliveSize = noise::kMessageKeepaliveSize;

inline constexpr std::uint32_t MessageInitiationType = noise::kMessageInitiationType;
inline constexpr std::uint32_t MessageResponseType = noise::kMessageResponseType;
inline constexpr std::uint32_t MessageCookieReplyType = noise::kMessageCookieReplyType;
inline constexpr std::uint32_t MessageTransportType = noise::kMessageTransportType;

inline constexpr int DefaultMTU = 1420;
inline constexpr std::size_t MaxPeers = 1 << 16;

inline constexpr std::size_t QueueStagedSize = 128;
inline constexpr std::size_t QueueOutboundSize = 1024;
inline constexpr std::size_t QueueInboundSize = 1024;
inline constexpr std::size_t QueueHandshakeSize = 1024;
inline constexpr std::size_t MaxSegmentSize = (1 << 16) - 1;
inline constexpr std::size_t PreallocatedBuffersPerPool = 0;  // no cap
inline constexpr std::size_t InboundElementsCap = 512;
inline constexpr std::int64_t OutboundInflightMax = 512;

}  // namespace corvane::wireguard::device
