/*
 * Finds the DNS servers a system uses on its physical interfaces, from resolv.conf text on Linux
 * or from scutil output on macOS. Both paths first collect addresses as text and then pass them
 * through PhysicalResolvers, which alone decides what is kept. The two functions at the end stand
 * apart: they prepare the host name and the bootstrap addresses for DNS over an https URL.
 */
#include "dnsos/capture.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "dnsos/target.h"

namespace corvane::dnsos {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The views point into line, and no field is ever empty, so callers may read a field's first
// character unchecked.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf conf;
  for (std::string_view line : base::Split(text, "\n")) {
    // Comments start with "#" or ";" at the beginning of a line.
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    const auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "nameserver" && f.size() >= 2) {
      conf.nameservers.emplace_back(f[1]);
    } else if ((f[0] == "search" || f[0] == "domain") && f.size() >= 2) {
      // Clearing first makes the last line win; "search ." therefore leaves an empty list.
      conf.search.clear();
      for (std::size_t i = 1; i < f.size(); ++i) {
        if (f[i][0] == '#' || f[i][0] == ';') break;
        std::string d(f[i]);
        if (d != ".") conf.search.push_back(std::move(d));
      }
    } else if (f[0] == "options") {
      for (std::size_t i = 1; i < f.size(); ++i) {
        if (!StartsWith(f[i], "ndots:")) continue;
        int n = 0;
        for (char c : f[i].substr(6)) {
          if (c < '0' || c > '9') break;
          // Capping at every digit also keeps n from overflowing: "ndots:23" goes 2, then min(23,
          // 15) = 15. Without any digit the result is 0.
          n = std::min(n * 10 + (c - '0'), 15);  // glibc caps ndots at 15
        }
        conf.ndots = n;
      }
    }
  }
  return conf;
}

// One unparsable or other address is enough for false, and the caller then stays with resolv.conf.
bool NamesOnlyResolvedStub(const ResolvConf& conf) {
  if (conf.nameservers.empty()) return false;
  for (const std::string& ns : conf.nameservers) {
    auto ip = ParseZonedAddr(ns);
    if (!ip) return false;
    const base::Addr a = ip->addr.Unmap();
    if (a != kResolvedStubAddr && a != kResolvedStubAddr2) return false;
  }
  return true;
}

std::vector<std::string> PhysicalResolvers(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(4);
  for (const std::string& text : addresses) {
    auto ip = ParseZonedAddr(base::TrimSpace(text));
    if (!ip) continue;
    ZonedAddr z = *ip;
    if (z.addr.Is4In6()) {
      z.addr = z.addr.Unmap();
      z.zone.clear();
    }
    if (z.addr.IsLoopback() || z.addr.IsUnspecified() || z.addr == kOverlayDNSAddr) continue;
    std::string s = z.String();
    // Repeats are found by their normalized text, not by the spelling in the input.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<std::string>> CaptureLinuxDNSResolvers(const CapturePaths& paths) {
  auto text = base::ReadFile(paths.resolv_conf);
  if (!text) return text.error();
  ResolvConf conf = ParseResolvConf(*text);
  // Both stub addresses are loopback, so PhysicalResolvers would drop them and leave nothing; the
  // upstream file has to replace the whole configuration first. A list that ends up empty is still
  // a success, not an error.
  if (NamesOnlyResolvedStub(conf)) {
    // The stub forwards to resolved, which may route into the overlay; ask its upstreams.
    auto upstream = base::ReadFile(paths.resolved_upstream_conf);
    if (!upstream) return upstream.error();
    conf = ParseResolvConf(*upstream);
  }
  return PhysicalResolvers(conf.nameservers);
}

bool DarwinResolverUsesTunnelInterface(std::string_view block) {
  for (std::string_view raw : base::Split(block, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (!StartsWith(line, "if_index")) continue;
    // In "if_index : 15 (utun4)" the name is what stands between the last parentheses, here utun4.
    // The first if_index line decides; a block without one, or without a name on it, counts as not
    // being a tunnel.
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
      return false;
    const std::string_view name = base::TrimSpace(line.substr(open + 1, close - open - 1));
    if (name.empty()) return false;
    return StartsWith(name, "utun") || StartsWith(name, "lo");
  }
  return false;
}

std::vector<std::string> ParseDarwinDNSResolvers(std::string_view text) {
  std::vector<std::string> found;
  // Resolver blocks are separated by blank lines, and each is judged as a whole before its servers
  // are read.
  for (std::string_view block : base::Split(text, "\n\n")) {
    if (DarwinResolverUsesTunnelInterface(block)) continue;
    for (std::string_view raw : base::Split(block, "\n")) {
      const std::string_view line = base::TrimSpace(raw);
      if (!StartsWith(line, "nameserver[")) continue;
      // The first colon is the separator, so those inside an IPv6 address stay: "nameserver[0] :
      // 2001:db8::1" gives 2001:db8::1.
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      found.emplace_back(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return PhysicalResolvers(found);
}

std::optional<std::string> SecureDNSHostname(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  if (base::ToLower(parsed->scheme()) != "https") return std::nullopt;
  std::string host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv6:
      host = parsed->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
      return std::nullopt;
    default:
      host = parsed->host();  // decoded
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// Keeps the order of first appearance. Unlike PhysicalResolvers it lets loopback addresses
// through.
std::vector<base::Addr> NormalizeBootstrapIPs(const std::vector<base::Addr>& ips) {
  std::vector<base::Addr> out;
  for (base::Addr a : ips) {
    // Unmapped before the checks, so that an IPv4 address and its mapped form count as repeats.
    a = a.Unmap();
    if (!a.IsValid() || a.IsUnspecified()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace corvane::dnsos
