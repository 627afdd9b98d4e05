#pragma once
// TAI64N timestamps as carried (encrypted) in handshake initiations: 8 bytes big-endian
// seconds offset by 2^62 + 10, then 4 bytes big-endian nanoseconds. The low 24 bits of the
// nanoseconds are always cleared, so a timestamp reveals the clock only to ~16.8 ms and two
// stamps taken within one such slot are equal (the receiver treats the second as a replay).
// Timestamps order as byte strings.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace corvane::wireguard::tai64n {

inline constexpr std::size_t kTimestampSize = 12;
// 2^62 + 10: TAI64 label base plus the TAI-UTC offset the protocol fixes.
inline constexpr std::uint64_t kBase = 0x400000000000000aULL;
// Nanosecond bits cleared before a stamp leaves this host.
inline constexpr std::uint32_t kWhitenerMask = 0x1000000 - 1;

struct Timestamp {
  std::array<std::uint8_t, kTimestampSize> bytes{};

  // Strictly later than t.
  bool After(const Timestamp& t) const noexcept { return bytes > t.bytes; }

  // Seconds since the Unix epoch and nanoseconds as encoded.
  std::int64_t UnixSeconds() const noexcept;
  std::uint32_t Nanoseconds() const noexcept;
  std::chrono::system_clock::time_point Time() const noexcept;

  // The denoted time in local time, "2006-01-02 15:04:05.999999999 -0700 MST" style (the
  // fraction without trailing zeros). Meant for log lines.
  std::string String() const;

  static Timestamp FromBytes(std::span<const std::uint8_t, kTimestampSize> b) noexcept;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The stamp of t, nanoseconds whitened.
Timestamp Stamp(std::chrono::system_clock::time_point t) noexcept;
// The stamp of the current wall-clock time.
Timestamp Now() noexcept;

}  // namespace corvane::wireguard::tai64n
