/*
 * Turns resolver addresses written as text into values the socket calls can use. ParseZonedAddr
 * splits off and checks an IPv6 zone; TargetSockaddr checks the port, parses the host through it,
 * fills the socket address and resolves the zone to an interface index last. Failures come back as
 * errors quoting the input.
 */
#include "dnsos/target.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "base/format.h"

namespace corvane::dnsos {

std::string ZonedAddr::String() const {
  std::string out = addr.String();
  if (!zone.empty()) out += "%" + zone;
  return out;
}

base::Result<ZonedAddr> ParseZonedAddr(std::string_view text) {
  ZonedAddr out;
  std::string_view ip = text;
  // The first "%" splits: "fe80::1%eth0" gives "fe80::1" and "eth0", and a later "%" stays in the
  // zone.
  if (const auto pct = text.find('%'); pct != std::string_view::npos) {
    out.zone = std::string(text.substr(pct + 1));
    ip = text.substr(0, pct);
    if (out.zone.empty()) return base::Errorf("%q: empty zone", text);
  }
  auto addr = base::ParseAddr(ip);
  if (!addr) return addr.error();
  if (!out.zone.empty() && !addr->Is6()) return base::Errorf("%q: zone on an IPv4 address", text);
  out.addr = *addr;
  return out;
}

bool SplitTarget(std::string_view text) {
  std::string_view host, port;
  return base::SplitHostPort(text, &host, &port);
}

base::Result<SockaddrBuf> TargetSockaddr(std::string_view target) {
  std::string_view host, port_text;
  if (!base::SplitHostPort(target, &host, &port_text))
    return base::Errorf("want host:port, got %q", target);
  unsigned port = 0;
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return base::Errorf("bad port in %q", target);
  for (char c : port_text) {
    if (c < '0' || c > '9') return base::Errorf("bad port in %q", target);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return base::Errorf("bad port in %q", target);
  auto ip = ParseZonedAddr(host);
  if (!ip) return base::Errorf("host in %q must be an IP literal", target);
  SockaddrBuf out;
  if (!base::ToSockaddr(base::AddrPort(ip->addr, static_cast<std::uint16_t>(port)), &out.storage,
                        &out.len))
    return base::Errorf("bad address %q", target);
  if (!ip->zone.empty()) {
    // ParseZonedAddr refuses a zone on IPv4, which is what this cast relies on.
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // Names go first: an interface called "7" wins over index 7.
    unsigned index = ::if_nametoindex(ip->zone.c_str());
    if (index == 0) {
      // A numeric zone names the interface by index.
      char* end = nullptr;
      const unsigned long n = std::strtoul(ip->zone.c_str(), &end, 10);
      // The whole zone must be digits to its end, so "3x" is refused.
      if (end && *end == '\0' && n > 0 && n < (1UL << 31)) index = static_cast<unsigned>(n);
    }
    if (index == 0) return base::Errorf("unknown zone in %q", target);
    sin6->sin6_scope_id = index;
  }
  return out;
}

}  // namespace corvane::dnsos
