/*
 * Fixes the numbers the WireGuard device works with: protocol timeouts and message limits, wire
 * sizes taken over from the noise layouts, and this implementation's queue, pool and peer limits.
 */
#pragma once
// Limits of the WireGuard protocol and of this implementation.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wireguard/noise/messages.h"

namespace corvane::wireguard::device {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
// Stops 8,192 short of the top of the 64-bit counter range, far above the rekey threshold of 2^60,
// so a session has ample room to be replaced before its counters run out.
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
// Integer division gives 18. The operands are written out rather than taken from the two
// constants, so a change to either of those must be repeated here.
inline constexpr auto kMaxTimerHandshakes = 90 / 5;  // kRekeyAttemptTime / kRekeyTimeout
inline constexpr auto kRekeyTimeoutJitterMaxMs = 334;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitationRate = 20ms;  // 50 initiations per second and peer
inline constexpr std::uint64_t kPaddingMultiple = 16;

// Message sizes and types are the wire format's, defined once with the message layouts.
inline constexpr std::size_t kMinMessageSize = noise::kMinMessageSize;  // a keepalive
inline constexpr std::size_t kMaxMessageSize = 65535;                   // the largest UDP payload
inline constexpr std::size_t kMessageTransportHeaderSize = noise::kMessageTransportHeaderSize;
inline constexpr std::size_t kMessageTransportOffsetContent = noise::kMessageTransportOffsetContent;
// Also the cap that the TUN event loop puts on a reported MTU, where it is cast to int.
inline constexpr std::size_t kMaxContentSize = kMaxMessageSize - kMinMessageSize;  // 65,503
inline constexpr std::size_t kMessageInitiationSize = noise::kMessageInitiationSize;
inline constexpr std::size_t kMessageResponseSize = noise::kMessageResponseSize;
inline constexpr std::size_t kMessageCookieReplySize = noise::kMessageCookieReplySize;
inline constexpr std::size_t kMessageKeepaliveSize = noise::kMessageKeepaliveSize;

inline constexpr std::uint32_t kMessageInitiationType = noise::kMessageInitiationType;
inline constexpr std::uint32_t kMessageResponseType = noise::kMessageResponseType;
inline constexpr std::uint32_t kMessageCookieReplyType = noise::kMessageCookieReplyType;
inline constexpr std::uint32_t kMessageTransportType = noise::kMessageTransportType;

inline constexpr int kDefaultMtu = 1420;
// NewPeer refuses once the list holds this many, so peer number 65,536 is still accepted and the
// next one is not.
inline constexpr std::size_t kMaxPeers = 1 << 16;

inline constexpr std::size_t kQueueStagedSize = 128;
inline constexpr std::size_t kQueueOutboundSize = 1024;
inline constexpr std::size_t kQueueInboundSize = 1024;
// IsUnderLoad takes an eighth of this, 128 waiting entries, as its threshold, so resizing the
// queue also moves the point where load handling begins.
inline constexpr std::size_t kQueueHandshakeSize = 1024;
inline constexpr std::size_t kMaxSegmentSize = (1 << 16) - 1;
inline constexpr std::size_t kPreallocatedBuffersPerPool = 0;  // no cap
inline constexpr std::size_t kInboundElementsCap = 512;
// The starting budget PopulatePools gives outbound_inflight_; a container hands its share back
// when it returns to its pool.
inline constexpr std::int64_t kOutboundInflightMax = 512;

}  // namespace corvane::wireguard::device
