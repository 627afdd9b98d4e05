/*
 * Turns a host and port into a connection in two stages. The Resolver yields addresses from a
 * literal, from DNS replies parsed here or from the host resolver; the Connector then splits them
 * by a snapshot of the route prefixes and dials them in turn until one succeeds. Settings may
 * change while dials run: the search domains and bypass list sit behind shared locks, while the
 * stack, route function and switches are atomics. A dial in progress keeps the route decisions it
 * started with, but reads the stack and the kernel-routing switch again for each captured address.
 */
#include "userspace/connector.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <random>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "userspace/stack.h"

namespace corvane::userspace {

const base::Error ErrOutsideNetwork =
    base::Error::New("destination is outside the Corvane network and proxy-direct is off");
const base::Error ErrTunnelNotConnected = base::Error::New("corvane tunnel is not connected");
// Lookup wraps this with %w, and Resolve recognises it with Is to tell a missing name from a DNS
// failure. Returning a plain error for a missing name would send the query on to the host
// resolver.
const base::Error ErrNoAddressForHost = base::Error::New("no address for host");

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr int kRcodeNameError = 3;

// An address literal, brackets and a zone allowed; IPv4-mapped addresses come back as IPv4.
std::optional<base::Addr> Literal(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // A zone is cut only when a colon comes before the percent sign, as in an IPv6 literal. Any
  // other text with a percent sign reaches ParseAddr whole.
  if (auto pct = host.find('%'); pct != std::string_view::npos && host.find(':') < pct) {
    host = host.substr(0, pct);
  }
  auto a = base::ParseAddr(host);
  if (!a) return std::nullopt;
  return a->Unmap();
}

// Reading a reply: the few steps of the wire format that the answer section needs.
const base::Error kErrBaseLen = base::Error::New("insufficient data for base length type");
const base::Error kErrSegTooLong = base::Error::New("segment length too long");
const base::Error kErrTooManyPtr = base::Error::New("too many pointers (>10)");
const base::Error kErrInvalidPtr = base::Error::New("invalid pointer");
const base::Error kErrResourceLen = base::Error::New("insufficient data for resource body length");

// A cursor over one DNS message. It borrows the bytes, so the message must outlive it, and
// ParseAddrs moves off directly to jump over fields and record bodies.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}
  std::size_t off = 0;

  base::Result<std::uint16_t> U16() {
    // The subtraction is unsigned and wraps to a huge number when off lies past the end; the
    // second test catches that case.
    if (msg_.size() - off < 2 || off > msg_.size()) return kErrBaseLen;
    const std::uint16_t v = static_cast<std::uint16_t>(msg_[off] << 8 | msg_[off + 1]);
    off += 2;
    return v;
  }
  // Skips a name (compression pointers end it).
  base::Error SkipName() {
    std::size_t total = 0;
    for (;;) {
      if (off >= msg_.size()) return kErrBaseLen;
      const std::uint8_t len = msg_[off];
      // Two set top bits mark a two-byte compression pointer. Its target is not followed, because
      // only the position after the name matters here, so a pointer loop in the reply cannot hang
      // the reader.
      if ((len & 0xc0) == 0xc0) {
        if (off + 2 > msg_.size()) return kErrInvalidPtr;
        off += 2;
        return {};
      }
      if ((len & 0xc0) != 0) return kErrSegTooLong;
      ++off;
      if (len == 0) return {};
      if (off + len > msg_.size()) return kErrSegTooLong;
      // Each label counts with its length byte: four labels of 63 bytes make 4 * 64 = 256 and are
      // refused, even though each one is valid alone.
      total += len + 1;
      if (total > 255) return kErrSegTooLong;
      off += len;
    }
  }
  std::span<const std::uint8_t> msg() const { return msg_; }

 private:
  std::span<const std::uint8_t> msg_;
};

}  // namespace

// ---- Resolver ----

Resolver::Resolver(Answer answer, HostResolveFunc host)
    : answer_(std::move(answer)), host_(std::move(host)) {}

std::shared_ptr<Resolver> NewResolver(Answer answer, HostResolveFunc host) {
  return std::make_shared<Resolver>(std::move(answer), std::move(host));
}

void Resolver::SetSearchDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> list;
  for (const std::string& d : domains) {
    std::string_view v = d;
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (!v.empty()) list.push_back(base::ToLower(v));
  }
  // The list is built before the lock is taken, so lookups wait only for the move.
  std::unique_lock lk(mu_);
  search_ = std::move(list);
}

std::vector<std::string> Resolver::SearchDomains() const {
  std::shared_lock lk(mu_);
  return search_;
}

std::vector<std::string> Resolver::Candidates(std::string_view name) const {
  // A final dot marks the name as complete: it is tried alone, without the dot and without search
  // domains.
  if (!name.empty() && name.back() == '.') {
    return {std::string(name.substr(0, name.size() - 1))};
  }
  const std::vector<std::string> search = SearchDomains();
  std::vector<std::string> out;
  // With the search domain corp.example, "db" gives "db.corp.example" and then "db", while "db.eu"
  // gives "db.eu" first and "db.eu.corp.example" after it.
  const bool single = name.find('.') == std::string_view::npos;
  if (!single) out.emplace_back(name);
  for (const std::string& d : search) out.push_back(std::string(name) + "." + d);
  if (single) out.emplace_back(name);
  return out;
}

base::Result<std::vector<std::uint8_t>> BuildQuery(std::string_view name, std::uint16_t type) {
  const std::string fqdn = std::string(name) + ".";
  ldns_pkt* pkt = nullptr;
  // Starting from the overflow status lets a name over 255 characters, final dot included, skip
  // the ldns call and leave through the same error return as a name ldns rejects.
  ldns_status st = LDNS_STATUS_DOMAINNAME_OVERFLOW;
  if (fqdn.size() <= 255) {
    st = ldns_pkt_query_new_frm_str(&pkt, fqdn.c_str(), static_cast<ldns_rr_type>(type),
                                    LDNS_RR_CLASS_IN, LDNS_RD);
  }
  if (st != LDNS_STATUS_OK) {
    return base::Errorf("invalid host %q: %w", name, base::Error::New(ldns_get_errorstr_by_id(st)));
  }
  // One generator per thread, so concurrent queries need no lock to draw an id.
  static thread_local std::mt19937 rng(std::random_device{}());
  ldns_pkt_set_id(pkt, static_cast<std::uint16_t>(rng()));
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) {
    return base::Errorf("invalid host %q: %w", name, base::Error::New(ldns_get_errorstr_by_id(st)));
  }
  // ldns allocated the wire buffer, so the bytes are copied into the vector before LDNS_FREE
  // releases it.
  std::vector<std::uint8_t> out(wire, wire + size);
  LDNS_FREE(wire);
  return out;
}

base::Result<ParsedAddrs> ParseAddrs(std::span<const std::uint8_t> reply, std::uint16_t type) {
  auto malformed = [](base::Error cause) {
    return base::Errorf("dnsd: malformed answer: %w", cause);
  };
  // The fixed DNS header is 12 bytes. This check is what allows the three U16 results below to be
  // dereferenced untested.
  if (reply.size() < 12) return malformed(kErrBaseLen);
  Reader r(reply);
  r.off = 2;
  const std::uint16_t flags = *r.U16();
  const std::uint16_t qd = *r.U16();
  const std::uint16_t an = *r.U16();
  // Jumps over the authority and additional counts, as those sections are not read.
  r.off = 12;
  ParsedAddrs out;
  // The reply code is the low four bits of the flags: 0x8183 gives 3, a name error. A nonzero code
  // returns successfully with no addresses, so callers must look at rcode.
  out.rcode = flags & 0x0f;
  if (out.rcode != 0) return out;
  for (std::uint16_t i = 0; i < qd; ++i) {
    if (base::Error e = r.SkipName()) return malformed(e);
    if (!r.U16() || !r.U16()) return malformed(kErrBaseLen);
  }
  const std::size_t want = type == kTypeA ? 4 : 16;
  for (std::uint16_t i = 0; i < an; ++i) {
    if (base::Error e = r.SkipName()) return malformed(e);
    auto rtype = r.U16();
    auto rclass = r.U16();
    auto ttl_hi = r.U16();
    auto ttl_lo = r.U16();
    auto rdlen = r.U16();
    if (!rtype || !rclass || !ttl_hi || !ttl_lo || !rdlen) return malformed(kErrBaseLen);
    if (r.off + *rdlen > reply.size()) return kErrResourceLen;
    // Records of other types, such as the CNAMEs leading to an address, are stepped over by their
    // length. A record of the asked type must have exactly the address size.
    if (*rtype == type) {
      if (*rdlen != want) return kErrResourceLen;
      out.addrs.push_back(base::Addr::FromSlice(reply.subspan(r.off, want)));
    }
    r.off += *rdlen;
  }
  return out;
}

base::Result<std::vector<base::Addr>> Resolver::Lookup(const base::Context& ctx,
                                                       std::string_view candidate) const {
  std::vector<base::Addr> all;
  // A is asked before AAAA, so IPv4 addresses come first in the result. answer_ must be set:
  // Resolve checks that before it calls this.
  for (const std::uint16_t type : {kTypeA, kTypeAAAA}) {
    auto q = BuildQuery(candidate, type);
    if (!q) return q.error();
    std::optional<std::vector<std::uint8_t>> reply = answer_(ctx, *q);
    if (!reply) return base::Errorf("dnsd: no answer for %s", candidate);
    auto parsed = ParseAddrs(*reply, type);
    if (!parsed) return parsed.error();
    // A name error applies to the name whatever the record type, so after one for A the AAAA query
    // is not sent. A reply without matching records is no error and may leave the list empty.
    if (parsed->rcode == kRcodeNameError) {
      return base::Errorf("%w: %s", ErrNoAddressForHost, candidate);
    }
    if (parsed->rcode != 0) {
      const ldns_lookup_table* lt = ldns_lookup_by_id(ldns_rcodes, parsed->rcode);
      const std::string code =
          lt != nullptr ? std::string(lt->name) : base::Sprintf("RCODE%d", parsed->rcode);
      return base::Errorf("dnsd: %s for %s", code, candidate);
    }
    all.insert(all.end(), parsed->addrs.begin(), parsed->addrs.end());
  }
  return all;
}

base::Result<std::vector<base::Addr>> Resolver::resolve_host(const base::Context& ctx,
                                                             std::string_view name) const {
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  auto got = host_(ctx, n);
  if (!got) return got.error();
  // Unmapping comes before sorting, so an IPv4-mapped address counts as IPv4. The result lists
  // IPv4 first, as Lookup does, and keeps the host resolver's order within each family.
  std::vector<base::Addr> v4, v6;
  for (const base::Addr& a : *got) {
    const base::Addr u = a.Unmap();
    (u.Is4() ? v4 : v6).push_back(u);
  }
  if (v4.empty() && v6.empty()) return base::Errorf("%w: %s", ErrNoAddressForHost, name);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

base::Result<std::vector<base::Addr>> Resolver::Resolve(const base::Context& ctx,
                                                        std::string_view host) const {
  if (auto lit = Literal(host)) return std::vector<base::Addr>{*lit};
  const std::string name = base::ToLower(host);
  if (answer_) {
    // Holds the last failure that was not a missing name. If it stays empty, each candidate was
    // missing or had no addresses, and the search ends without asking the host resolver. Otherwise
    // the host resolver gets the original name, or the failure is returned when there is none.
    base::Error remembered;
    for (const std::string& c : Candidates(name)) {
      auto got = Lookup(ctx, c);
      if (got && !got->empty()) return got;
      if (!got && !got.error().Is(ErrNoAddressForHost)) remembered = got.error();
    }
    if (!remembered) return base::Errorf("%w: %s", ErrNoAddressForHost, name);
    if (!host_) return remembered;
  }
  if (host_) return resolve_host(ctx, name);
  return base::Errorf("%w: %s", ErrNoAddressForHost, name);
}

// ---- Connector ----

bool RouteTable::Captures(base::Addr a) const {
  // Bypass prefixes are checked first and win whatever their length: a bypass /8 around a tunnel
  // /16 keeps the whole /16 out of the tunnel.
  for (const base::Prefix& p : bypass)
    if (p.Contains(a)) return false;
  for (const base::Prefix& p : tunnel)
    if (p.Contains(a)) return true;
  return false;
}

Connector::Connector(std::shared_ptr<Resolver> resolver, HostDialer host, base::Duration timeout)
    : resolver_(std::move(resolver)), host_(std::move(host)), timeout_(timeout) {
  // Filling in a default here lets the dial methods call host_ without testing it.
  if (!host_) {
    host_ = [](const base::Context& ctx, std::string_view network, std::string_view address) {
      // The attempt's own context carries the time limit.
      return DialHost(ctx, network, address, std::chrono::hours(24));
    };
  }
}

std::shared_ptr<Connector> NewConnector(std::shared_ptr<Resolver> resolver, base::Duration timeout,
                                        HostDialer host) {
  return std::make_shared<Connector>(std::move(resolver), std::move(host), timeout);
}

void Connector::SetStack(std::shared_ptr<Stack> stack) {
  stack_.store(std::move(stack));
}

void Connector::SetTunnelRoutes(TunnelRoutes routes) {
  // An empty function is stored as null, which makes snapshot return no tunnel prefixes, so
  // nothing is captured. The shared pointer keeps a replaced function alive for a snapshot still
  // calling it.
  tunnel_.store(routes ? std::make_shared<const TunnelRoutes>(std::move(routes)) : nullptr);
}

bool Connector::SetBypassRoutes(const std::vector<base::Prefix>& prefixes) {
  std::vector<base::Prefix> copy(prefixes);
  std::unique_lock lk(mu_);
  // The comparison depends on order: the same prefixes in another order count as a change.
  if (bypass_ == copy) return false;
  bypass_ = std::move(copy);
  return true;
}

RouteTable Connector::snapshot() const {
  RouteTable t;
  {
    std::shared_lock lk(mu_);
    t.bypass = bypass_;
  }
  // Called without our lock: the function takes its owner's own lock.
  if (auto fn = tunnel_.load()) t.tunnel = (*fn)();
  return t;
}

bool Connector::Captures(base::Addr a) const {
  return snapshot().Captures(a);
}

base::Result<std::shared_ptr<Conn>> Connector::DialOne(const base::Context& parent,
                                                       std::string_view network, base::Addr addr,
                                                       std::uint16_t port, bool captured) const {
  // The limit applies per address, not per Dial: with 15 seconds and three unresponsive addresses,
  // Dial can take 45 seconds unless the parent context ends sooner.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  const base::AddrPort dst(addr, port);
  const std::string dst_text = dst.String();
  base::Result<std::shared_ptr<Conn>> c = base::Error();
  if (captured) {
    // The local shared_ptr keeps the stack alive during the dial even if SetStack replaces it. A
    // stack takes precedence over kernel routing, which uses the ordinary host dialer and relies
    // on the system's routes to reach the tunnel.
    if (auto stack = stack_.load()) {
      c = stack->DialContext(ctx, network, addr, port);
    } else if (kernel_.load()) {
      c = host_(ctx, network, dst_text);
    } else {
      cancel();
      return ErrTunnelNotConnected;
    }
    if (!c) {
      cancel();
      return base::Errorf("tunnel dial %s: %w", dst_text, c.error());
    }
  } else {
    c = host_(ctx, network, dst_text);
    if (!c) {
      cancel();
      return base::Errorf("direct dial %s: %w", dst_text, c.error());
    }
  }
  // The context covers only the dial and is cancelled before the connection is handed over, so a
  // dialer must return connections that do not depend on it.
  cancel();
  base::log::Debug("userspace.connection.started",
                   {{"route", captured ? "tunnel" : "direct"}, {"dst", dst_text}});
  return c;
}

base::Result<std::shared_ptr<Conn>> Connector::Dial(const base::Context& ctx,
                                                    std::string_view network, std::string_view host,
                                                    std::uint16_t port) const {
  auto addrs = resolver_->Resolve(ctx, host);
  if (!addrs) return addrs.error();
  // One snapshot serves both passes, so a route change between them cannot list an address twice
  // or drop it.
  const RouteTable table = snapshot();
  std::vector<std::pair<base::Addr, bool>> candidates;
  for (const base::Addr& a : *addrs)
    if (table.Captures(a)) candidates.emplace_back(a, true);
  // Direct addresses follow the captured ones: with A outside and B inside the tunnel, B is tried
  // first. With the switch off, A is left out, and if nothing remains the dial fails without an
  // attempt.
  if (direct_.load()) {
    for (const base::Addr& a : *addrs)
      if (!table.Captures(a)) candidates.emplace_back(a, false);
  }
  if (candidates.empty()) return ErrOutsideNetwork;
  std::vector<base::Error> errs;
  for (const auto& [a, captured] : candidates) {
    auto c = DialOne(ctx, network, a, port, captured);
    if (c) return c;
    errs.push_back(c.error());
  }
  // Reached only after at least one attempt, so the joined error holds a cause for each address
  // tried.
  return base::Error::Join(std::move(errs));
}

base::Result<std::shared_ptr<Conn>> Connector::DialAddr(const base::Context& ctx,
                                                        std::string_view network, base::Addr addr,
                                                        std::uint16_t port) const {
  return DialOne(ctx, network, addr, port, Captures(addr));
}

base::Result<std::shared_ptr<Conn>> Connector::DialUpstream(const base::Context& ctx,
                                                            std::string_view network,
                                                            std::string_view address) const {
  if (auto ap = base::ParseAddrPort(address)) {
    // Unmapping lets an IPv4-mapped upstream match IPv4 prefixes.
    return DialAddr(ctx, network, ap->Addr().Unmap(), ap->Port());
  }
  // A host name with a port lands here: it gets neither a route check nor timeout_, only the
  // limits of the caller's context and the host dialer.
  return host_(ctx, network, address);
}

Dialer Connector::AsDialer() const {
  // shared_from_this needs a connector already owned by a shared_ptr, as NewConnector makes it;
  // otherwise it throws.
  return [self = shared_from_this()](const base::Context& ctx, std::string_view network,
                                     std::string_view host, std::uint16_t port) {
    return self->Dial(ctx, network, host, port);
  };
}

}  // namespace corvane::userspace
