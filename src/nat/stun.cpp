/*
 * Turns server lists into usable entries and asks one STUN server which address it sees.
 * DefaultSTUNServers and BuiltInSTUNServers supply names, DedupeNonEmpty tidies a list, and
 * BindingOver does the exchange: it resolves the server through ResolveUDP4, builds one request
 * and repeats it through the caller's Exchange. No socket is opened here, and nothing is kept
 * between calls but the constant default list.
 */
#include "nat/stun.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "dnsos/resolver.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

// The usual texts of a failed host:port split, which callers may match.
base::Error SplitError(std::string_view server) {
  // Stands when no other case fits, as for "host" or "[::1]"; "::1" has several colons and no
  // brackets and gets the last text.
  std::string_view why = "missing port in address";
  if (!server.empty() && server.front() == '[') {
    if (server.find(']') == std::string_view::npos) why = "missing ']' in address";
  } else if (server.find('[') != std::string_view::npos) {
    why = "unexpected '[' in address";
  } else if (server.find(']') != std::string_view::npos) {
    why = "unexpected ']' in address";
  } else if (server.find(':') != server.rfind(':')) {
    why = "too many colons in address";
  }
  return base::Error::New(base::Sprintf("address %s: %s", server, why));
}

}  // namespace

const std::vector<std::string>& DefaultSTUNServers() {
  static const std::vector<std::string> kServers = {
      "stun.l.google.com:19302",
      "stun1.l.google.com:19302",
      "stun.cloudflare.com:3478",
  };
  return kServers;
}

std::vector<std::string> BuiltInSTUNServers() {
  const char* env = std::getenv("CORVANE_STUN_SERVERS");
  if (env == nullptr) return DefaultSTUNServers();
  std::vector<std::string> out;
  for (std::string_view part : base::Split(env, ",")) {
    part = base::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

std::vector<std::string> DedupeNonEmpty(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  // Views into servers, which stays unchanged during the call; views into out could dangle when it
  // grows.
  std::set<std::string_view> seen;
  for (const std::string& s : servers) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

base::Result<base::AddrPort> ResolveUDP4(const base::Context& ctx, std::string_view server) {
  std::string_view host, port_text;
  if (!base::SplitHostPort(server, &host, &port_text)) return SplitError(server);
  unsigned port = 0;
  const char* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  // "34x" leaves ptr short of the end and is a syntax error. "70000" parses but exceeds 65535, and
  // a number too big for unsigned sets result_out_of_range, so both fall to the range check.
  if (port_text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return base::Errorf("port %q: %w", port_text,
                        base::Error::New(base::Sprintf(
                            "strconv.ParseUint: parsing %q: invalid syntax", port_text)));
  }
  if (ec == std::errc::result_out_of_range || port > 0xffff) {
    return base::Errorf("port %q: %w", port_text,
                        base::Error::New(base::Sprintf(
                            "strconv.ParseUint: parsing %q: value out of range", port_text)));
  }
  const auto p = static_cast<std::uint16_t>(port);
  if (auto literal = base::ParseAddr(host)) {
    // An IPv4-mapped IPv6 literal counts as IPv4; "::1" is refused.
    const base::Addr a = literal->Unmap();
    if (!a.Is4()) return base::Errorf("%s is not ipv4", host);
    return base::AddrPort(a, p);
  }
  auto addrs = dnsos::ProcessResolveFunc()(ctx, host);
  if (!addrs) return addrs.error();
  for (const base::Addr& a : *addrs) {
    if (a.Unmap().Is4()) return base::AddrPort(a.Unmap(), p);
  }
  return base::Errorf("%s has no ipv4 address", host);
}

base::Result<base::AddrPort> BindingOver(const base::Context& ctx, const std::string& server,
                                         const Exchange& exchange, base::Duration first_attempt) {
  auto addr = ResolveUDP4(ctx, server);
  if (!addr) return base::Errorf("resolve: %w", addr.error());
  // One id serves all resends, so a late answer to an earlier send still matches.
  auto id = stun::NewTransactionID();
  if (!id) return base::Errorf("generate transaction id: %w", id.error());
  const auto request = stun::BuildBindingRequest(*id);
  base::Duration wait = first_attempt;
  for (;;) {
    auto [attempt, cancel] = base::WithTimeout(ctx, wait);
    auto reply = exchange(attempt, request, *addr);
    cancel();
    if (reply) return stun::ParseBindingResponse(*reply, *id);
    // Asked before the error's kind: the end of ctx can also show as an expired attempt, which
    // would otherwise be a reason to send again.
    if (ctx.Done()) return ctx.Err();
    if (!reply.error().Is(base::ErrDeadlineExceeded)) return reply.error();
    // From 500 ms the sends fall at about 0, 0.5, 1.5 and 3.5 s.
    wait *= 2;
  }
}

}  // namespace corvane::nat
