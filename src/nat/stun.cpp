#include "nat/stun.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "base/format.h"
#include "dnsos/resolver.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

// The texts Go's net.SplitHostPort gives, which callers may match.
base::Error SplitError(std::string_view server) {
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

bool IsBindingResponse(std::span<const std::uint8_t> p) {
  if (p.size() < kStunHeaderSize) return false;
  if (p[4] != 0x21 || p[5] != 0x12 || p[6] != 0xA4 || p[7] != 0x42) return false;
  return p[0] == 0x01 && (p[1] == 0x01 || p[1] == 0x11);
}

const std::vector<std::string>& DefaultSTUNServers() {
  static const std::vector<std::string> servers = {
      "stun.l.google.com:19302",
      "stun1.l.google.com:19302",
      "stun.cloudflare.com:3478",
  };
  return servers;
}

std::vector<std::string> dedupeNonEmpty(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& s : servers) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

base::Result<TxID> newTransactionID() {
  TxID id;
  std::size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return id;
}

std::array<std::uint8_t, kStunHeaderSize> buildBindingRequest(const TxID& id) {
  std::array<std::uint8_t, kStunHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xff;
  // Bytes 2-3: no attributes.
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

base::Result<base::AddrPort> parseXorMappedAddress(std::span<const std::uint8_t> v) {
  if (v.size() < 8) return base::Error::New("xor-mapped-address too short");
  if (v[1] != 1) return base::Errorf("xor-mapped-address: unsupported family %d", int{v[1]});
  const auto port = static_cast<std::uint16_t>(Be16(v, 2) ^ (kStunMagicCookie >> 16));
  return base::AddrPort(base::Addr::From4(Be32(v, 4) ^ kStunMagicCookie), port);
}

base::Result<base::AddrPort> parseMappedAddress(std::span<const std::uint8_t> v) {
  if (v.size() < 8) return base::Error::New("mapped-address too short");
  if (v[1] != 1) return base::Errorf("mapped-address: unsupported family %d", int{v[1]});
  return base::AddrPort(base::Addr::From4(Be32(v, 4)), Be16(v, 2));
}

base::Result<base::AddrPort> parseAttributes(std::span<const std::uint8_t> b) {
  std::optional<base::AddrPort> mapped;
  std::size_t at = 0;
  while (b.size() - at >= 4) {
    const std::uint16_t type = Be16(b, at);
    const std::size_t len = Be16(b, at + 2);
    if (b.size() - at - 4 < len) break;
    const auto value = b.subspan(at + 4, len);
    if (type == kAttrXorMappedAddress) {
      if (auto ep = parseXorMappedAddress(value)) return *ep;
    } else if (type == kAttrMappedAddress) {
      if (auto ep = parseMappedAddress(value)) mapped = *ep;
    }
    // Values are padded to four bytes; a last attribute may come without its padding.
    const std::size_t step = 4 + ((len + 3) & ~std::size_t{3});
    if (b.size() - at < step) break;
    at += step;
  }
  if (mapped) return *mapped;
  return base::Error::New("no mapped address attribute in stun response");
}

base::Result<base::AddrPort> parseBindingResponse(std::span<const std::uint8_t> msg,
                                                  const TxID& id) {
  if (msg.size() < kStunHeaderSize)
    return base::Errorf("stun response too short: %d bytes", msg.size());
  if (const std::uint16_t type = Be16(msg, 0); type != kBindingSuccess)
    return base::Error::New(base::Sprintf("unexpected stun message type: 0x%04x", type));
  if (Be32(msg, 4) != kStunMagicCookie)
    return base::Error::New("stun response missing magic cookie (rfc 3489 server?)");
  if (!std::equal(id.begin(), id.end(), msg.begin() + 8))
    return base::Error::New("stun transaction id mismatch");
  const std::size_t declared = Be16(msg, 2);
  if (declared > msg.size() - kStunHeaderSize) return base::Error::New("stun response truncated");
  return parseAttributes(msg.subspan(kStunHeaderSize, declared));
}

base::Result<base::AddrPort> resolveUDP4(const base::Context& ctx, std::string_view server) {
  std::string_view host, portText;
  if (!base::SplitHostPort(server, &host, &portText)) return SplitError(server);
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  auto [ptr, ec] = std::from_chars(portText.data(), end, port);
  if (portText.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return base::Errorf("port %q: %w", portText,
                        base::Error::New(base::Sprintf(
                            "strconv.ParseUint: parsing %q: invalid syntax", portText)));
  }
  if (ec == std::errc::result_out_of_range || port > 0xffff) {
    return base::Errorf("port %q: %w", portText,
                        base::Error::New(base::Sprintf(
                            "strconv.ParseUint: parsing %q: value out of range", portText)));
  }
  const auto p = static_cast<std::uint16_t>(port);
  if (auto literal = base::ParseAddr(host)) {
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

ResolveServerFunc resolveServerAddr = resolveUDP4;

base::Result<base::AddrPort> bindingOver(const base::Context& ctx, const std::string& server,
                                         const Exchange& exchange, base::Duration firstAttempt) {
  auto addr = resolveUDP4(ctx, server);
  if (!addr) return base::Errorf("resolve: %w", addr.error());
  auto id = newTransactionID();
  if (!id) return base::Errorf("generate transaction id: %w", id.error());
  const auto request = buildBindingRequest(*id);
  base::Duration wait = firstAttempt;
  for (;;) {
    auto [attempt, cancel] = base::WithTimeout(ctx, wait);
    auto reply = exchange(attempt, request, *addr);
    cancel();
    if (reply) return parseBindingResponse(*reply, *id);
    if (ctx.Done()) return ctx.Err();
    if (!reply.error().Is(base::ErrDeadlineExceeded)) return reply.error();
    wait *= 2;
  }
}

}  // namespace corvane::nat
