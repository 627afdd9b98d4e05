/*
 * Encodes wall-clock time into 12 big-endian bytes and decodes such bytes again. Stamp writes the
 * offset seconds and the masked nanoseconds; UnixSeconds and Nanoseconds undo that layout, and
 * Time and String build on them. FromBytes copies its input without checking it, so the decoders
 * have to cope with arbitrary values.
 */
#include "wireguard/tai64n/tai64n.h"

#include <cstdio>
#include <ctime>

namespace corvane::wireguard::tai64n {

namespace {

// Fills from the last byte backwards, so the lowest byte of v lands in p[7] whatever the host's
// byte order.
void PutBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t BE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
std::uint32_t BE32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Timestamp Stamp(std::chrono::system_clock::time_point t) noexcept {
  using namespace std::chrono;
  // floor, so times before 1970 still get nanoseconds in [0, 1e9).
  const auto secs = floor<seconds>(t);
  const auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - secs).count());
  Timestamp ts;
  // Unsigned addition carries seconds before 1970 through: -1 is stored as kBase - 1, and
  // UnixSeconds subtracts its way back to -1.
  PutBE64(ts.bytes.data(), kBase + static_cast<std::uint64_t>(secs.time_since_epoch().count()));
  // The mask rounds down to a multiple of 16777216 ns, so 20000000 is stored as 16777216.
  PutBE32(ts.bytes.data() + 8, nanos & ~kWhitenerMask);
  return ts;
}

Timestamp Now() noexcept {
  return Stamp(std::chrono::system_clock::now());
}

Timestamp Timestamp::FromBytes(std::span<const std::uint8_t, kTimestampSize> b) noexcept {
  Timestamp ts;
  for (std::size_t i = 0; i < kTimestampSize; ++i) ts.bytes[i] = b[i];
  return ts;
}

std::int64_t Timestamp::UnixSeconds() const noexcept {
  return static_cast<std::int64_t>(BE64(bytes.data()) - kBase);
}

std::uint32_t Timestamp::Nanoseconds() const noexcept {
  return BE32(bytes.data() + 8);
}

std::chrono::system_clock::time_point Timestamp::Time() const noexcept {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(UnixSeconds()) + nanoseconds(Nanoseconds())));
}

std::string Timestamp::String() const {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // Nanoseconds of a received stamp are whatever the peer sent; show them as sent.
  std::uint32_t ns = Nanoseconds();
  // Zero prints no fraction; otherwise a nonzero digit stops the trimming, so 500000000 becomes
  // ".5".
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  return out;
}

}  // namespace corvane::wireguard::tai64n
