/*
 * Parses, classifies and prints IP addresses, prefixes and address-port pairs, and converts the
 * pairs to and from socket addresses. Prefix::Parse and AddrPort::Parse split their text, give the
 * address part to Addr::Parse and wrap its error in their own. Printing goes through the Put
 * helpers, which write at a pointer and return the new end, so the caller must supply a buffer
 * that is large enough. The code reads an IPv4 address from bytes 12 to 15 of the 16-byte array
 * b_, and many of the address tests call Unmap first.
 */
#include "base/netip.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "base/format.h"

namespace corvane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) return Errorf("ParseAddr(%q): %s (at %q)", in, msg, at);
  return Errorf("ParseAddr(%q): %s", in, msg);
}

// Parses the dotted quad in[off:end] into fields; errors quote the whole input in.
Error ParseIPv4Fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* fields) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Fires on the digit after a lone 0, so "01" and "00" are refused while "0" and "10" pass.
      if (digits == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked at each digit, so val never goes beyond 255 * 10 + 9 = 2559, however long the
      // field is.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // ".1.2.3", "1.2.3.", "1..2.3"
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      // pos counts the fields stored so far; a fourth dot would call for a fifth field.
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  // No dot follows the last field, so it is stored here. It has at least one digit, because a dot
  // at the very end was refused above.
  fields[3] = static_cast<std::uint8_t>(val);
  return {};
}

Result<Addr> ParseIPv4(std::string_view in) {
  std::array<std::uint8_t, 4> b{};
  if (Error err = ParseIPv4Fields(in, 0, in.size(), b.data())) return err;
  return Addr::From4(b);
}

// The -1 for any other character is what ends a group in ParseIPv6.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the front, two bytes a group, notes where "::" stood, and at the end moves the
// bytes after that point to the back. "1::2" leaves i = 4 and ellipsis = 2, so n is 12: bytes 2
// and 3 move to 14 and 15, and bytes 2 to 13 become zero.
Result<Addr> ParseIPv6(std::string_view in) {
  if (const auto pct = in.find('%'); pct != std::string_view::npos)
    return AddrError(in, "IPv6 zones are not supported", in.substr(pct));

  std::string_view s = in;
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset in ip where "::" stands

  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified();
  }

  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      // Refuses a fifth hex digit, so acc stays within 16 bits.
      if (off > 3) return AddrError(in, "each group must have 4 or less digits", s);
      acc = (acc << 4) | static_cast<std::uint32_t>(h);
    }
    if (off == 0)
      return AddrError(in, "each colon-separated field must have at least one digit", s);

    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12)
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      // After a "::" i can be 14, which leaves room for only two of the four bytes.
      if (i + 4 > 16)
        return AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      // s is a suffix of in throughout, so the difference of their sizes is the offset of this
      // group.
      if (Error err = ParseIPv4Fields(in, in.size() - s.size(), in.size(), ip.data() + i))
        return err;
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      // A "::" may end the address, as in "1::", whereas a single colon may not.
      if (s.empty()) break;
    }
  }

  // The loop also stops once 16 bytes are filled, so a ninth group is still in s at this point.
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    const int n = 16 - i;
    // Runs from the back because source and target can overlap; going forward would overwrite
    // bytes not yet moved.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // Eight written groups leave nothing for "::" to stand for, as in "1:2:3:4:5:6:7::8".
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip);
}

// Digits come out lowest first, so they are collected in tmp and copied in reverse. The do loop
// runs at least once, which makes 0 print as "0"; ten places are enough for any 32-bit value.
char* PutDecimal(char* p, unsigned v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* PutV4(char* p, const std::array<std::uint8_t, 4>& b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = PutDecimal(p, b[i]);
  }
  return p;
}

// Writes the low 16 bits, highest digit first. Without pad leading zeros are dropped, but the last
// digit is always written: 0x0db8 gives "db8", or "0db8" with pad, and 0 gives "0".
char* PutHex(char* p, unsigned v, bool pad) {
  bool started = pad;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 15;
    if (d != 0 || started || shift == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return p;
}

char* PutText(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

Result<Addr> Addr::Parse(std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      // A zone with no address in front of it.
      case '%':
        return AddrError(s, "missing IPv6 address");
      default:
        break;
    }
  }
  return AddrError(s, "unable to parse IP");
}

bool Addr::IsLoopback() const noexcept {
  const Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  return a.Is6() && a.Hi() == 0 && a.Lo() == 1;
}

bool Addr::IsMulticast() const noexcept {
  const Addr a = Unmap();
  // The top four bits 1110 cover first octets 224 to 239.
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

bool Addr::IsLinkLocalMulticast() const noexcept {
  const Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  // The second byte is compared whole, flag bits included: ff02::1 matches and ff12::1 does not.
  return a.Is6() && a.b_[0] == 0xff && a.b_[1] == 0x02;
}

bool Addr::IsInterfaceLocalMulticast() const noexcept {
  // Needs no Unmap, since an IPv4-mapped address begins with a zero byte.
  return Is6() && b_[0] == 0xff && b_[1] == 0x01;
}

bool Addr::IsPrivate() const noexcept {
  const Addr a = Unmap();
  if (a.Is4()) {
    const auto b = a.As4();
    // The mask on the second octet takes in 172.16 to 172.31.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit matches both fc and fd, that is fc00::/7.
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsUnspecified() const noexcept {
  // Compares the address as it stands, without the Unmap that IsLoopback does.
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsLinkLocalUnicast() const noexcept {
  const Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // The top two bits of the second byte must be 10, so fe80 to febf match.
  return a.Is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool Addr::IsGlobalUnicast() const noexcept {
  if (!IsValid()) return false;
  const Addr a = Unmap();
  if (a.Is4() && (a == IPv4Unspecified() || a.As4Uint32() == 0xffffffffu)) return false;
  return a != IPv6Unspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

Addr Addr::Next() const noexcept {
  if (!IsValid()) return {};
  Addr a = *this;
  const int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i)
    if (++a.b_[i] != 0) return a;
  return {};  // wrapped around
}

Addr Addr::Prev() const noexcept {
  if (!IsValid()) return {};
  Addr a = *this;
  const int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i)
    if (a.b_[i]-- != 0) return a;
  return {};  // was the lowest address
}

Result<Prefix> Addr::Prefix(int bits) const {
  if (!IsValid()) return Error::New("invalid IP");
  if (bits < 0) return Error::New("negative prefix bits");
  if (bits > BitLen())
    return Errorf("prefix length %d too large for %s", bits, Is4() ? "IPv4" : "IPv6");
  // Inside Addr the bare name Prefix means this method, hence base::. The result is Masked, which
  // Prefix::Parse does not do.
  return base::Prefix(*this, bits).Masked();
}

int Addr::Format(char* buf, bool expanded) const noexcept {
  char* p = buf;
  if (Is4()) {
    p = PutV4(p, As4());
  } else if (Is6() && expanded) {
    for (int g = 0; g < 8; ++g) {
      if (g > 0) *p++ = ':';
      p = PutHex(p, unsigned{b_[2 * g]} << 8 | b_[2 * g + 1], true);
    }
  } else if (Is4In6()) {
    p = PutV4(PutText(p, "::ffff:"), As4());
  } else if (Is6()) {
    unsigned groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = unsigned{b_[2 * g]} << 8 | b_[2 * g + 1];
    // The longest run of at least two zero groups; the first one wins a tie.
    int zero_start = -1, zero_len = 1;
    // In 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are both two long, so zero_start stays 2
    // and the text becomes 2001:db8::1:0:0:1.
    for (int g = 0; g < 8;) {
      int e = g;
      while (e < 8 && groups[e] == 0) ++e;
      if (e - g > zero_len) {
        zero_start = g;
        zero_len = e - g;
      }
      g = e > g ? e : g + 1;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zero_start) {
        *p++ = ':';
        *p++ = ':';
        // One less than the run, because the ++g of the loop takes the last step.
        g += zero_len - 1;
        continue;
      }
      // The group after the run gets no colon of its own, as "::" already ends with one. Without a
      // run the sum is -1 + 1 = 0, which g > 0 rules out anyway.
      if (g > 0 && g != zero_start + zero_len) *p++ = ':';
      p = PutHex(p, groups[g], false);
    }
  } else {
    p = PutText(p, "invalid IP");
  }
  return static_cast<int>(p - buf);
}

std::string Addr::String() const {
  char buf[kMaxText];
  return std::string(buf, Format(buf, false));
}

std::string Addr::StringExpanded() const {
  char buf[kMaxText];
  return std::string(buf, Format(buf, true));
}

void Addr::AppendTo(std::string& out) const {
  char buf[kMaxText];
  out.append(buf, Format(buf, false));
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Errorf("ParsePrefix(%q): no '/'", s);
  Result<base::Addr> a = base::Addr::Parse(s.substr(0, slash));
  if (!a) return Errorf("ParsePrefix(%q): %w", s, a.error());

  const std::string_view digits = s.substr(slash + 1);
  // A lone "0" is fine, but "08" is refused for its leading zero.
  bool ok = !digits.empty() && (digits.size() == 1 || digits[0] != '0');
  int bits = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Stops growing once it is past 128, so a long row of digits cannot overflow and still fails
    // the BitLen check below; the highest value possible is 1289.
    if (bits <= 128) bits = bits * 10 + (c - '0');
  }
  if (!ok) return Errorf("ParsePrefix(%q): bad bits after slash: %q", s, digits);
  if (bits > a->BitLen()) return Errorf("ParsePrefix(%q): prefix length out of range", s);
  return Prefix(*a, bits);
}

std::string Prefix::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Prefix::AppendTo(std::string& out) const {
  if (!IsValid()) {
    out += "invalid Prefix";
    return;
  }
  // The four extra bytes hold the slash and up to three digits, as in "/128".
  char buf[base::Addr::kMaxText + 4];
  char* p = buf + addr_.Format(buf, false);
  *p++ = '/';
  p = PutDecimal(p, static_cast<unsigned>(Bits()));
  out.append(buf, p);
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  std::string_view host, port;
  bool bracketed = false;
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return Errorf("ParseAddrPort(%q): missing ]", s);
    host = s.substr(1, close - 1);
    bracketed = true;
    const std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return Errorf("ParseAddrPort(%q): missing port", s);
    if (rest[0] != ':') return Errorf("ParseAddrPort(%q): want ':' after ]", s);
    port = rest.substr(1);
  } else {
    // Bare IPv6 text is split at its last colon as well: "1::2:80" gives 1::2 and 80, and is then
    // refused below for its missing brackets.
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return Errorf("ParseAddrPort(%q): missing port", s);
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.empty()) return Errorf("ParseAddrPort(%q): missing IP", s);
  if (port.empty()) return Errorf("ParseAddrPort(%q): missing port", s);

  unsigned value = 0;
  for (const char c : port) {
    // The limit is tested after each digit, so value cannot overflow. Leading zeros are accepted
    // here, unlike in prefix lengths: "0080" is port 80.
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535)
      return Errorf("ParseAddrPort(%q): invalid port %q", s, port);
  }

  Result<base::Addr> a = base::Addr::Parse(host);
  if (!a) return Errorf("ParseAddrPort(%q): %w", s, a.error());
  if (bracketed && a->Is4())
    return Errorf("ParseAddrPort(%q): square brackets can only be used with IPv6 addresses", s);
  if (!bracketed && a->Is6())
    return Errorf("ParseAddrPort(%q): IPv6 addresses must be surrounded by square brackets", s);
  return AddrPort(*a, static_cast<std::uint16_t>(value));
}

// The brackets around IPv6 set the port's colon apart from those of the address, as
// AddrPort::Parse requires.
int AddrPort::Format(char* buf) const noexcept {
  char* p = buf;
  if (addr_.Is4()) {
    p += addr_.Format(p, false);
  } else if (addr_.Is6()) {
    *p++ = '[';
    p += addr_.Format(p, false);
    *p++ = ']';
  } else {
    return static_cast<int>(PutText(p, "invalid AddrPort") - buf);
  }
  *p++ = ':';
  p = PutDecimal(p, port_);
  return static_cast<int>(p - buf);
}

std::string AddrPort::String() const {
  // Eight more bytes: two brackets, a colon and up to five port digits.
  char buf[base::Addr::kMaxText + 8];
  return std::string(buf, Format(buf));
}

void AddrPort::AppendTo(std::string& out) const {
  char buf[base::Addr::kMaxText + 8];
  out.append(buf, Format(buf));
}

namespace {

template <class T>
T MustOrAbort(Result<T> r) {
  // A failed parse ends the process, so the Must functions suit fixed text, not outside input.
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::abort();
  }
  return *r;
}

}  // namespace

Addr MustParseAddr(std::string_view s) {
  return MustOrAbort(ParseAddr(s));
}
Prefix MustParsePrefix(std::string_view s) {
  return MustOrAbort(ParsePrefix(s));
}
AddrPort MustParseAddrPort(std::string_view s) {
  return MustOrAbort(ParseAddrPort(s));
}

// Returns views into hostport and checks neither the address nor the port number; both may be
// empty. "[::1]:80" gives ::1 and 80, while "::1:80" fails because a host without brackets may not
// hold a colon. On false, host and port are left unset.
bool SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  std::size_t after_host;
  if (hostport[0] == '[') {
    const auto end = hostport.find(']');
    // The bracket must close right before the last colon. In "[::1]" that colon lies inside the
    // brackets, so a missing port is caught here.
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = hostport.substr(1, end - 1);
    after_host = end + 1;
    if (hostport.substr(1).find('[') != std::string_view::npos) return false;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
    if (hostport.find('[') != std::string_view::npos) return false;
    after_host = colon;
  }
  // Starts after the closing bracket already matched, so any ']' found here is a stray one.
  if (hostport.substr(after_host).find(']') != std::string_view::npos) return false;
  *host = h;
  *port = hostport.substr(colon + 1);
  return true;
}

bool ToSockaddr(const AddrPort& ap, sockaddr_storage* out, socklen_t* len) {
  if (!ap.IsValid() || out == nullptr || len == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  const Addr addr = ap.Addr();
  const auto b = addr.AsSlice();
  if (addr.Is4()) {
    // Filled as its own type and then copied, which avoids writing to the storage through a
    // pointer of another type.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(ap.Port());
    std::memcpy(&sin.sin_addr, b.data(), 4);
    std::memcpy(out, &sin, sizeof sin);
    *len = sizeof sin;
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(ap.Port());
    std::memcpy(&sin6.sin6_addr, b.data(), 16);
    std::memcpy(out, &sin6, sizeof sin6);
    *len = sizeof sin6;
  }
  return true;
}

AddrPort FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length must cover the family field before that field may be read. An unknown family or a
  // length too short for its structure ends in the same empty AddrPort.
  if (sa == nullptr || len < sizeof(sa_family_t)) return {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(Addr::From4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    // Only address and port are kept; the scope id and flow label are dropped.
    return AddrPort(Addr::From16(b), ntohs(sin6.sin6_port));
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const Addr& a) {
  return os << a.String();
}
std::ostream& operator<<(std::ostream& os, const Prefix& p) {
  return os << p.String();
}
std::ostream& operator<<(std::ostream& os, const AddrPort& ap) {
  return os << ap.String();
}

// ICMP (1) and ICMPv6 (58) share one name. A number without a name is put after other_prefix: 47
// with "proto-" gives "proto-47".
std::string ProtocolName(std::uint8_t proto, std::string_view other_prefix) {
  switch (proto) {
    case 1:
    case 58:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    default:
      return std::string(other_prefix) + std::to_string(proto);
  }
}

}  // namespace corvane::base
