#pragma once
// IP addresses, prefixes and address:port pairs as small values: no heap, trivially copyable,
// comparable and hashable, with the text forms and semantics of Go's net/netip.
//
//   Addr      invalid, IPv4 or IPv6. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6
//             until Unmap(), so it never silently matches an IPv4 prefix or peer.
//   Prefix    address + length. The address is kept as given ("10.1.2.3/8" round-trips);
//             Masked() gives the canonical form, Contains/Overlaps ignore the host bits.
//   AddrPort  address + port; IPv6 text is always bracketed.
//
//   auto a = base::ParseAddr("2001:db8::1");          // Result<Addr>
//   auto p = base::ParsePrefix("10.0.0.0/8");
//   if (p->Contains(addr.Unmap())) ...
//
// Zones ("fe80::1%eth0") are not supported: parsing rejects them.

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace corvane::base {

class Prefix;

class Addr {
 public:
  // The invalid address.
  constexpr Addr() noexcept = default;

  static constexpr Addr From4(std::array<std::uint8_t, 4> b) noexcept {
    Addr a;
    a.family_ = Family::k4;
    a.b_[10] = a.b_[11] = 0xff;
    for (int i = 0; i < 4; ++i) a.b_[12 + i] = b[i];
    return a;
  }
  // From a host-order integer: From4(0x7f000001) is 127.0.0.1.
  static constexpr Addr From4(std::uint32_t host_order) noexcept {
    return From4(std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
        static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
  }
  // Always IPv6, also for ::ffff:a.b.c.d.
  static constexpr Addr From16(const std::array<std::uint8_t, 16>& b) noexcept {
    Addr a;
    a.family_ = Family::k6;
    a.b_ = b;
    return a;
  }
  // 4 bytes give IPv4, 16 bytes IPv6, any other length the invalid address.
  static constexpr Addr FromSlice(std::span<const std::uint8_t> b) noexcept {
    Addr a;
    if (b.size() == 4) {
      a = From4({b[0], b[1], b[2], b[3]});
    } else if (b.size() == 16) {
      a.family_ = Family::k6;
      for (int i = 0; i < 16; ++i) a.b_[i] = b[i];
    }
    return a;
  }

  static constexpr Addr IPv4Unspecified() noexcept { return From4(std::uint32_t{0}); }
  static constexpr Addr IPv6Unspecified() noexcept { return From16({}); }
  static constexpr Addr IPv6Loopback() noexcept {
    return From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  }

  // Strict: IPv4 is exactly four decimal fields 0..255 without leading zeros; IPv6 is hex
  // groups of 1-4 digits with at most one "::" and an optional dotted IPv4 tail in the last
  // 32 bits. Errors read `ParseAddr("1.2.3"): IPv4 address too short`.
  static Result<Addr> Parse(std::string_view s);

  constexpr bool IsValid() const noexcept { return family_ != Family::kInvalid; }
  constexpr bool Is4() const noexcept { return family_ == Family::k4; }
  constexpr bool Is6() const noexcept { return family_ == Family::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  constexpr bool Is4In6() const noexcept { return Is6() && Hi() == 0 && (Lo() >> 32) == 0xffff; }
  // The IPv4 address for an Is4In6 address, else the address itself.
  constexpr Addr Unmap() const noexcept {
    Addr a = *this;
    if (Is4In6()) a.family_ = Family::k4;
    return a;
  }
  // 0, 32 or 128.
  constexpr int BitLen() const noexcept { return Is4() ? 32 : Is6() ? 128 : 0; }

  // The four bytes of an IPv4 or IPv4-mapped address; all zero for anything else.
  constexpr std::array<std::uint8_t, 4> As4() const noexcept {
    if (!Is4() && !Is4In6()) return {};
    return {b_[12], b_[13], b_[14], b_[15]};
  }
  // As4 as a host-order integer.
  constexpr std::uint32_t As4Uint32() const noexcept {
    if (!Is4() && !Is4In6()) return 0;
    return static_cast<std::uint32_t>(Lo());
  }
  // Sixteen bytes; IPv4 gives its mapped form ::ffff:a.b.c.d, the invalid address all zero.
  constexpr std::array<std::uint8_t, 16> As16() const noexcept { return b_; }
  // The address's own bytes: 4 for IPv4, 16 for IPv6, none when invalid. The view points into
  // *this, so it is not offered on temporaries (p.Addr().AsSlice() would dangle).
  std::span<const std::uint8_t> AsSlice() const&& = delete;
  std::span<const std::uint8_t> AsSlice() const& noexcept {
    if (Is4()) return {b_.data() + 12, 4};
    if (Is6()) return {b_.data(), 16};
    return {};
  }

  bool IsLoopback() const noexcept;                 // 127/8, ::1
  bool IsMulticast() const noexcept;                // 224/4, ff00::/8
  bool IsLinkLocalMulticast() const noexcept;       // 224.0.0/24, ff02::/16
  bool IsInterfaceLocalMulticast() const noexcept;  // ff01::/16
  bool IsPrivate() const noexcept;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const noexcept;              // 0.0.0.0, ::
  bool IsLinkLocalUnicast() const noexcept;         // 169.254/16, fe80::/10
  // Valid and none of: unspecified, loopback, multicast, link-local unicast, 255.255.255.255.
  // Private addresses count as global unicast, as in Go.
  bool IsGlobalUnicast() const noexcept;
  // (The classifiers above look through IPv4-mapped addresses, except IsUnspecified.)

  // The next and previous address of the same family; invalid on overflow or when invalid.
  Addr Next() const noexcept;
  Addr Prev() const noexcept;

  // The prefix of the given length holding this address, host bits cleared. Errors for an
  // invalid address and for bits outside 0..BitLen().
  Result<base::Prefix> Prefix(int bits) const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower-case, the longest run of two or more
  // zero groups as "::", the first on ties), "::ffff:1.2.3.4" for a mapped address;
  // "invalid IP" when invalid.
  std::string String() const;
  // IPv6 with every group as four hex digits; other addresses as String().
  std::string StringExpanded() const;
  // String() appended to out, without a temporary.
  void AppendTo(std::string& out) const;

  // Invalid before IPv4 before IPv6, then by bytes.
  constexpr int Compare(const Addr& o) const noexcept {
    if (family_ != o.family_) return family_ < o.family_ ? -1 : 1;
    if (Hi() != o.Hi()) return Hi() < o.Hi() ? -1 : 1;
    if (Lo() != o.Lo()) return Lo() < o.Lo() ? -1 : 1;
    return 0;
  }
  friend constexpr std::strong_ordering operator<=>(const Addr& a, const Addr& b) noexcept {
    return a.Compare(b) <=> 0;
  }
  friend constexpr bool operator==(const Addr& a, const Addr& b) noexcept = default;

  constexpr std::size_t Hash() const noexcept {
    return static_cast<std::size_t>(Mix(Hi() ^ Mix(Lo() + static_cast<std::uint64_t>(family_))));
  }

 private:
  friend class Prefix;
  // Declared in comparison order.
  enum class Family : std::uint8_t { kInvalid, k4, k6 };

  // The two big-endian halves; written out so the compiler emits one load and byte swap.
  static constexpr std::uint64_t Load64(const std::uint8_t* p) noexcept {
    return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
           std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
           std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
  }
  constexpr std::uint64_t Hi() const noexcept { return Load64(b_.data()); }
  constexpr std::uint64_t Lo() const noexcept { return Load64(b_.data() + 8); }
  static constexpr std::uint64_t Mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
  }
  // Writes the text into buf (at least kMaxText bytes), returns its length.
  static constexpr int kMaxText = 48;
  int Format(char* buf, bool expanded) const noexcept;
  friend class AddrPort;

  // IPv4 is kept in its mapped form, so As16 is a copy and Unmap only changes the tag.
  // The invalid address is all zero, which keeps the defaulted == exact.
  std::array<std::uint8_t, 16> b_{};
  Family family_ = Family::kInvalid;
};

class Prefix {
 public:
  // The invalid prefix.
  constexpr Prefix() noexcept = default;
  // a/bits with a kept as given (not masked); the invalid prefix unless a is valid and
  // 0 <= bits <= a.BitLen().
  constexpr Prefix(base::Addr a, int bits) noexcept {
    if (a.IsValid() && bits >= 0 && bits <= a.BitLen()) {
      addr_ = a;
      bits_plus_one_ = static_cast<std::uint8_t>(bits + 1);
    }
  }

  // "addr/bits", bits in decimal without sign or leading zeros, up to the family's length.
  // An IPv4-mapped address stays IPv6 and takes up to 128 bits. Host bits are kept.
  static Result<Prefix> Parse(std::string_view s);

  constexpr base::Addr Addr() const noexcept { return addr_; }
  // -1 when invalid.
  constexpr int Bits() const noexcept { return int{bits_plus_one_} - 1; }
  constexpr bool IsValid() const noexcept { return bits_plus_one_ != 0; }
  constexpr bool IsSingleIP() const noexcept { return IsValid() && Bits() == addr_.BitLen(); }
  // The same prefix with host bits cleared.
  constexpr Prefix Masked() const noexcept {
    Prefix p = *this;
    if (!IsValid()) return p;
    const int n = EffectiveBits();
    const std::uint64_t hi = addr_.Hi() & MaskHi(n), lo = addr_.Lo() & MaskLo(n);
    for (int i = 0; i < 8; ++i) {
      p.addr_.b_[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
      p.addr_.b_[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    return p;
  }
  // Whether a lies in the prefix. Never across families: an IPv4 prefix does not contain
  // ::ffff:a.b.c.d (Unmap it first) and an IPv6 prefix never contains an IPv4 address.
  constexpr bool Contains(base::Addr a) const noexcept {
    if (!IsValid() || a.family_ != addr_.family_) return false;
    const int n = EffectiveBits();
    return ((a.Hi() ^ addr_.Hi()) & MaskHi(n)) == 0 && ((a.Lo() ^ addr_.Lo()) & MaskLo(n)) == 0;
  }
  // Whether some address lies in both (same family, one contains the other's network).
  constexpr bool Overlaps(const Prefix& o) const noexcept {
    if (!IsValid() || !o.IsValid() || addr_.family_ != o.addr_.family_) return false;
    const int n = (bits_plus_one_ < o.bits_plus_one_ ? *this : o).EffectiveBits();
    return ((addr_.Hi() ^ o.addr_.Hi()) & MaskHi(n)) == 0 &&
           ((addr_.Lo() ^ o.addr_.Lo()) & MaskLo(n)) == 0;
  }

  // "addr/bits"; "invalid Prefix" when invalid.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // By address (family, then bytes, as Addr orders), then by length: the invalid prefix
  // first, and a network right before its longer prefixes at the same address
  // (10.0.0.0/8 < 10.0.0.0/16 < 10.0.0.1/32 < 10.1.0.0/16 < ::/0).
  constexpr int Compare(const Prefix& o) const noexcept {
    if (const int c = addr_.Compare(o.addr_); c != 0) return c;
    return bits_plus_one_ < o.bits_plus_one_ ? -1 : bits_plus_one_ > o.bits_plus_one_ ? 1 : 0;
  }
  friend constexpr std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) noexcept {
    return a.Compare(b) <=> 0;
  }
  friend constexpr bool operator==(const Prefix& a, const Prefix& b) noexcept = default;

  constexpr std::size_t Hash() const noexcept {
    return addr_.Hash() ^ base::Addr::Mix(std::uint64_t{bits_plus_one_} << 8);
  }

 private:
  // The length over the 128-bit mapped form in which IPv4 is stored.
  constexpr int EffectiveBits() const noexcept { return addr_.Is4() ? Bits() + 96 : Bits(); }
  static constexpr std::uint64_t MaskHi(int n) noexcept {
    return n >= 64 ? ~std::uint64_t{0} : n <= 0 ? 0 : ~std::uint64_t{0} << (64 - n);
  }
  static constexpr std::uint64_t MaskLo(int n) noexcept {
    return n <= 64 ? 0 : n >= 128 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (128 - n);
  }

  // The invalid prefix is always {invalid address, 0}, which keeps the defaulted == exact.
  // Length + 1 so that 0..128 and "invalid" fit one byte.
  base::Addr addr_;
  std::uint8_t bits_plus_one_ = 0;
};

class AddrPort {
 public:
  // The invalid pair.
  constexpr AddrPort() noexcept = default;
  constexpr AddrPort(base::Addr a, std::uint16_t port) noexcept : addr_(a), port_(port) {}

  // "1.2.3.4:80" or "[2001:db8::1]:80". IPv6 must be bracketed and IPv4 must not; the port is
  // decimal 0..65535 without sign.
  static Result<AddrPort> Parse(std::string_view s);

  constexpr base::Addr Addr() const noexcept { return addr_; }
  constexpr std::uint16_t Port() const noexcept { return port_; }
  constexpr bool IsValid() const noexcept { return addr_.IsValid(); }

  // "1.2.3.4:80", "[2001:db8::1]:51820", "[::ffff:1.2.3.4]:80"; "invalid AddrPort" when
  // the address is invalid.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // By address, then port.
  constexpr int Compare(const AddrPort& o) const noexcept {
    if (const int c = addr_.Compare(o.addr_); c != 0) return c;
    return port_ < o.port_ ? -1 : port_ > o.port_ ? 1 : 0;
  }
  friend constexpr std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) noexcept {
    return a.Compare(b) <=> 0;
  }
  friend constexpr bool operator==(const AddrPort& a, const AddrPort& b) noexcept = default;

  constexpr std::size_t Hash() const noexcept {
    return addr_.Hash() ^ base::Addr::Mix((std::uint64_t{port_} << 16) | 0x5a5a);
  }

 private:
  int Format(char* buf) const noexcept;

  base::Addr addr_;
  std::uint16_t port_ = 0;
};

static_assert(std::is_trivially_copyable_v<Addr> && sizeof(Addr) == 17);
static_assert(std::is_trivially_copyable_v<Prefix> && sizeof(Prefix) == 18);
static_assert(std::is_trivially_copyable_v<AddrPort> && sizeof(AddrPort) == 20);

inline Result<Addr> ParseAddr(std::string_view s) {
  return Addr::Parse(s);
}
inline Result<Prefix> ParsePrefix(std::string_view s) {
  return Prefix::Parse(s);
}
inline Result<AddrPort> ParseAddrPort(std::string_view s) {
  return AddrPort::Parse(s);
}

// For constants and tests: the parsed value, or the error printed and the process aborted.
Addr MustParseAddr(std::string_view s);
Prefix MustParsePrefix(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

// Go's net.SplitHostPort: "host:port", "[host]:port" (the brackets are removed; an IPv6 host
// needs them) or ":port". False for a missing port, stray brackets or an unbracketed host with a
// colon. The port is not checked and may be empty.
bool SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port);

// ap as a sockaddr_in (IPv4) or sockaddr_in6 (IPv6, also for mapped addresses) in *out, its
// size in *len. False for an invalid ap.
bool ToSockaddr(const AddrPort& ap, sockaddr_storage* out, socklen_t* len);
// The address and port of an AF_INET or AF_INET6 socket address; invalid for any other
// family or a short len. IPv4-mapped IPv6 stays IPv6 (Unmap to compare with IPv4).
AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

// A transport protocol's name: "icmp" for 1 and 58, "tcp" for 6, "udp" for 17; any other
// number n is other_prefix followed by n. Each output keeps the prefix its readers know:
// "ip-" in traffic reports and the connection log, "proto-" in the local API's connections.
std::string ProtocolName(std::uint8_t proto, std::string_view other_prefix);

std::ostream& operator<<(std::ostream& os, const Addr& a);
std::ostream& operator<<(std::ostream& os, const Prefix& p);
std::ostream& operator<<(std::ostream& os, const AddrPort& ap);

}  // namespace corvane::base

template <>
struct std::hash<corvane::base::Addr> {
  std::size_t operator()(const corvane::base::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<corvane::base::Prefix> {
  std::size_t operator()(const corvane::base::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<corvane::base::AddrPort> {
  std::size_t operator()(const corvane::base::AddrPort& ap) const noexcept { return ap.Hash(); }
};
