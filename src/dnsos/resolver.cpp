/*
 * Resolves host names to addresses by asking DNS servers directly, with the hosts file and
 * resolv.conf taken into account. Resolver::Lookup tries an address literal, the hosts file and
 * the localhost names first, then turns the host into candidate names and passes each to
 * LookupName. LookupName asks for A and AAAA together through Exchange, which goes from server to
 * server, and ExchangeTCP repeats a query whose answer was truncated. A Route tells Exchange how
 * to dial, so the same code serves the system's servers and the explicit list of ResolveHostname,
 * which skips the hosts file and search domains. The parsed files are cached in Resolver::State
 * under one mutex.
 */
#include "dnsos/resolver.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "dnsos/capture.h"
#include "dnsos/message.h"
#include "dnsos/physical.h"
#include "dnsos/target.h"

namespace corvane::dnsos {

namespace {

using Clock = std::chrono::steady_clock;

using DialFunc = std::function<base::Result<ResolverConn>(
    const base::Context&, std::string_view network, std::string_view address, base::MonoTime)>;

// The id ties a reply to its query, so it should be hard to predict. If getrandom fails, a
// generator owned by the thread fills in, which needs no lock.
std::uint16_t RandomID() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) == sizeof id) return id;
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

// One question of a lookup and what became of it.
struct Question {
  // A question that is not done is asked again at the next server; a finished one is left out of
  // later attempts. The id and wire fields belong to the latest attempt, and wire is kept so that
  // ExchangeTCP can send the same query again.
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> wire;
  bool done = false;
  bool nxdomain = false;
  std::vector<base::Addr> addrs;
  base::Error err;  // why it is not done
};

// Where one lookup sends its queries: the dial function, the addresses the system
// configuration names (the dial may ignore them) and how many servers a round visits.
struct Route {
  // A dial through a target list ignores the address it is given and follows its rotation instead.
  // Exchange therefore reaches different servers either through addresses or through Skip, and
  // positions should match the number of servers the dial can reach.
  DialFunc dial;
  std::vector<std::string> addresses;
  std::size_t positions = 1;
};

// A stream can deliver a message in pieces, so this reads until n bytes have arrived. Read reports
// a closed stream as an error and not as zero bytes, so each pass makes progress or ends the loop.
bool ReadFull(ResolverConn& conn, std::uint8_t* p, std::size_t n, base::MonoTime deadline,
              const base::Context& ctx, base::Error& err) {
  while (n > 0) {
    auto got = conn.Read({p, n}, deadline, ctx);
    if (!got) {
      err = got.error();
      return false;
    }
    p += *got;
    n -= *got;
  }
  return true;
}

// Repeats a truncated query over TCP.
base::Result<DNSReply> ExchangeTCP(const base::Context& ctx, const Route& route,
                                   std::string_view address, const Question& q,
                                   std::string_view fqdn, base::MonoTime deadline) {
  auto conn = route.dial(ctx, "tcp", address, deadline);
  if (!conn) return conn.error();
  std::vector<std::uint8_t> framed(2 + q.wire.size());
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query
  // starts with 1 and 44, as 1 * 256 + 44 = 300. Prefix and query go out in one Write.
  framed[0] = static_cast<std::uint8_t>(q.wire.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(q.wire.size());
  std::copy(q.wire.begin(), q.wire.end(), framed.begin() + 2);
  if (base::Error err = conn->Write(framed)) return err;
  for (;;) {
    std::uint8_t len[2];
    base::Error err;
    if (!ReadFull(*conn, len, 2, deadline, ctx, err)) return err;
    std::vector<std::uint8_t> body((std::size_t{len[0]} << 8) | len[1]);
    if (!ReadFull(*conn, body.data(), body.size(), deadline, ctx, err)) return err;
    // A message that does not match the query is dropped and the next one read. The loop still
    // ends, because the reads share one deadline and fail once it passes.
    auto reply = ParseReply(body, q.id, fqdn, q.type);
    if (reply) return reply;
  }
}

// Asks the questions of one name, server after server, until each has an answer or the
// attempts are used up. Each question ends up done or with its error set.
void Exchange(const base::Context& ctx, std::string_view fqdn, const Route& route,
              std::vector<Question>& questions) {
  const std::size_t positions = std::max<std::size_t>(route.positions, 1);
  // One round visits each position once, and kAttempts rounds are made. With 3 positions, t = 0,
  // 1, 2 is the first round and t = 3 starts the second.
  const std::size_t tries = kAttempts * positions;
  std::vector<std::uint8_t> buf(65535);  // the largest DNS message over UDP
  // The most recent failure, shared by the questions; at the end it explains those that have no
  // error of their own.
  base::Error last;
  auto pending = [&] {
    return std::count_if(questions.begin(), questions.end(), [](auto& q) { return !q.done; });
  };
  for (std::size_t t = 0; t < tries && pending() > 0; ++t) {
    if (ctx.Done()) {
      // A server that already timed out explains the failure better than the deadline.
      if (!last) last = ctx.Err();
      break;
    }
    const auto now = Clock::now();
    base::Duration wait = kServerTimeout;
    if (auto dl = ctx.Deadline()) {
      // Leave every server not yet asked in this round its share of what remains.
      const auto left_in_round = static_cast<long>(positions - t % positions);
      // With 3 positions and 6 s left, the first server gets at most 2 s, capped by
      // kServerTimeout. At t = 4 two servers of the round remain (3 - 4 % 3), so the wait is at
      // most half of the time left.
      wait = std::min<base::Duration>(wait, (*dl - now) / left_in_round);
      // The caller's time is up (its context will say so): no server is to blame.
      if (wait <= base::Duration::zero()) {
        if (!last) last = base::ErrDeadlineExceeded;
        break;
      }
    }
    const base::MonoTime deadline = now + wait;
    const std::string_view address =
        route.addresses.empty() ? std::string_view() : route.addresses[t % route.addresses.size()];
    auto conn = route.dial(ctx, "udp", address, deadline);
    if (!conn) {
      // No Skip is needed: a dial through a target list has already tried its targets, and with
      // plain addresses the next t picks the next address.
      last = conn.error();
      continue;
    }
    bool sent = true;
    for (Question& q : questions) {
      if (q.done) continue;
      // Stored before the query is sent, since ParseReply below matches replies against it. The A
      // and AAAA queries share one socket, and each message read is tried against both.
      q.id = RandomID();
      auto wire = BuildQuery(fqdn, q.type, q.id);
      if (!wire) {
        // A query that cannot be built would fail the same way at each server, so the question is
        // closed and not retried.
        q.done = true;
        q.err = wire.error();
        continue;
      }
      q.wire = std::move(*wire);
      if (base::Error err = conn->Write(q.wire)) {
        last = err;
        sent = false;
        break;
      }
    }
    if (!sent) {
      // Write leaves the rotation alone, unlike a failed Read, so the position is moved on here.
      conn->Skip();
      continue;
    }
    bool server_failed = false;
    // Collects answers in whatever order they come. The deadline was fixed before the dial, so
    // stray messages do not extend the wait, and a question answered here stays done even if the
    // other one has to go to the next server.
    while (pending() > 0 && !server_failed) {
      auto got = conn->Read(buf, deadline, ctx);
      if (!got) {
        last = got.error();
        break;  // the read moved the rotation on
      }
      const std::span<const std::uint8_t> msg(buf.data(), *got);
      for (Question& q : questions) {
        if (q.done) continue;
        auto reply = ParseReply(msg, q.id, fqdn, q.type);
        if (!reply) continue;
        if (reply->truncated) {
          // The TCP repeat runs under the same deadline as the UDP try, and its reply replaces the
          // truncated one for the checks below.
          reply = ExchangeTCP(ctx, route, conn->target(), q, fqdn, deadline);
          if (!reply) {
            last = reply.error();
            server_failed = true;
            break;
          }
        }
        // "No such name" is as final as a success, and so is a success without addresses; neither
        // is worth asking another server about. Other codes, such as a server failure, leave the
        // question open for the next attempt.
        if (reply->rcode == kRcodeNoError || reply->rcode == kRcodeNameError) {
          q.done = true;
          q.nxdomain = reply->rcode == kRcodeNameError;
          q.addrs = std::move(reply->addrs);
          q.err = {};
        } else {
          q.err = base::Error::New("server misbehaving");
          last = q.err;
          server_failed = true;
        }
        break;
      }
    }
    if (server_failed) conn->Skip();
  }
  for (Question& q : questions) {
    // An error set by a misbehaving server is kept even if later attempts timed out, as it tells
    // the caller more.
    if (q.done || q.err) continue;
    const bool timed_out = !last || last.Is(ErrReadTimeout) || last.Is(base::ErrDeadlineExceeded);
    q.err = timed_out ? ErrLookupTimeout : last;
  }
}

// A and AAAA for one fully qualified name. strict: both must succeed.
base::Result<std::vector<base::Addr>> LookupName(const base::Context& ctx, std::string_view fqdn,
                                                 const Route& route, bool strict,
                                                 std::string_view host) {
  std::vector<Question> qs(2);
  qs[0].type = kTypeA;
  qs[1].type = kTypeAAAA;
  Exchange(ctx, fqdn, route, qs);
  std::vector<base::Addr> out;
  base::Error failure;
  for (Question& q : qs) {
    // If both questions fail, the error of the A question is reported, as it comes first.
    if (!q.done) {
      if (!failure) failure = q.err;
      continue;
    }
    for (base::Addr a : q.addrs)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  // When A brings addresses and AAAA times out, a lenient lookup returns the A addresses while a
  // strict one fails. A lenient lookup without addresses reports the failure and not "no such
  // host", because the unanswered question might have had some.
  if (failure && (strict || out.empty())) return base::Errorf("lookup %s: %w", host, failure);
  if (out.empty()) return base::Errorf("lookup %s: %w", host, ErrNoSuchHost);
  return out;
}

// A file's identity for caching: re-read only when it changed.
struct FileKey {
  ino_t ino = 0;
  dev_t dev = 0;
  off_t size = -1;
  // Nanoseconds let the key notice a rewrite within the same second that keeps the size. Inode and
  // device catch a file replaced by renaming another over it.
  std::int64_t mtime_ns = -1;
  bool exists = false;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

FileKey KeyOf(const std::string& path) {
  struct stat st {};
  // A path that cannot be read by stat gives the default key, the same value the cached keys start
  // with.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_dev, st.st_size,
          std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, true};
}

// The key form for host names: "Example.COM." and "example.com" both become "example.com". Storing
// and looking up must both go through it.
std::string Fold(std::string_view name) {
  std::string n = base::ToLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::optional<base::Addr> ParseLiteral(std::string_view host) {
  auto ip = ParseZonedAddr(host);
  if (!ip) return std::nullopt;
  return ip->addr.Unmap();
}

}  // namespace

struct Resolver::State {
  ResolverPaths paths;
  // Guards both caches. It is held while files are read, so concurrent lookups do not parse the
  // same change twice; callers get copies that they can use without it.
  std::mutex mu;
  FileKey conf_key, upstream_key;
  ResolvConf conf;                        // resolv.conf as the C library would read it
  std::vector<std::string> conf_servers;  // host:port targets for when no physical list is set
  FileKey hosts_key;
  std::map<std::string, std::vector<base::Addr>> hosts;

  // The system's resolver configuration, re-read when the files change.
  std::pair<ResolvConf, std::vector<std::string>> Config() {
    std::lock_guard<std::mutex> lock(mu);
    // The keys are taken before the files are read. If a file changes in between, the next call
    // sees a different key and reads it again, whereas a key taken afterwards could hide the
    // change.
    const FileKey key = KeyOf(paths.resolv_conf);
    const FileKey upstream = KeyOf(paths.resolved_upstream_conf);
    // A missing resolv.conf has the same key as the initial state, so without the exists test the
    // first call could return an empty server list and never reach the loopback fallback below.
    if (!(key == conf_key && upstream == upstream_key) || !key.exists) {
      conf_key = key;
      upstream_key = upstream;
      auto text = base::ReadFile(paths.resolv_conf);
      conf = text ? ParseResolvConf(*text) : ResolvConf{};
      std::vector<std::string> servers = conf.nameservers;
      if (NamesOnlyResolvedStub(conf)) {
        // The stub may route names into the overlay; resolved's upstreams do not.
        if (auto up = base::ReadFile(paths.resolved_upstream_conf)) {
          auto upstream_servers = ParseResolvConf(*up).nameservers;
          // The stub stays in use when the upstream file is missing or lists no servers.
          if (!upstream_servers.empty()) servers = std::move(upstream_servers);
        }
      }
      std::vector<std::string> kept;
      for (const std::string& s : servers) {
        auto ip = ParseZonedAddr(s);
        // Unmapping first means that the IPv4-mapped spelling of the overlay's DNS address is
        // dropped too. Entries that are not IP addresses go as well.
        if (ip && ip->addr.Unmap() != kOverlayDNSAddr) kept.push_back(s);
      }
      conf_servers = ResolverTargets(kept);
      // Keeps the list non-empty, so that a lookup has a server to try.
      if (conf_servers.empty()) conf_servers = {"127.0.0.1:53", "[::1]:53"};
    }
    return {conf, conf_servers};
  }

  std::vector<base::Addr> Hosts(std::string_view host) {
    std::lock_guard<std::mutex> lock(mu);
    const FileKey key = KeyOf(paths.hosts);
    // No exists test is needed here, unlike in Config: a missing file simply means an empty map,
    // which is also the initial state.
    if (!(key == hosts_key)) {
      hosts_key = key;
      hosts.clear();
      if (auto text = base::ReadFile(paths.hosts)) {
        for (const std::string& raw : base::Split(*text, "\n")) {
          std::string_view line = raw;
          if (const auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
          std::vector<std::string> f;
          for (const std::string& w : base::Split(std::string(line), " "))
            for (const std::string& x : base::Split(w, "\t"))
              if (!base::TrimSpace(x).empty()) f.emplace_back(base::TrimSpace(x));
          if (f.size() < 2) continue;
          auto ip = ParseLiteral(f[0]);
          if (!ip) continue;
          for (std::size_t i = 1; i < f.size(); ++i) {
            auto& list = hosts[Fold(f[i])];
            // Several lines may name the same host; their addresses add up in file order, each
            // kept once.
            if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
          }
        }
      }
    }
    auto it = hosts.find(Fold(host));
    return it == hosts.end() ? std::vector<base::Addr>() : it->second;
  }
};

Resolver::Resolver(ResolverPaths paths) : state_(std::make_unique<State>()) {
  state_->paths = std::move(paths);
}

Resolver::~Resolver() = default;

base::Result<std::vector<base::Addr>> Resolver::Lookup(const base::Context& ctx,
                                                       std::string_view host) const {
  if (auto ip = ParseLiteral(host)) return std::vector<base::Addr>{*ip};
  // Besides giving a clear error, this protects the host.back() call further down, which needs a
  // non-empty name.
  if (host.empty()) return base::Errorf("lookup %s: %w", host, ErrNoSuchHost);

  std::vector<base::Addr> found = state_->Hosts(host);
  const std::string folded = Fold(host);
  // Consulted only when the hosts file has no entry, so a local override of localhost wins. These
  // names are answered here and never sent to a server.
  if (found.empty() && (folded == "localhost" || folded.ends_with(".localhost")))
    found = {base::Addr::From4({127, 0, 0, 1}), base::Addr::IPv6Loopback()};
  if (!found.empty()) {
    // IPv4 goes first; the stable sort keeps the existing order within each family.
    std::stable_sort(found.begin(), found.end(),
                     [](const base::Addr& a, const base::Addr& b) { return a.Is4() && !b.Is4(); });
    return found;
  }
  if (!IsDomainName(host)) return base::Errorf("lookup %s: %w", host, ErrNoSuchHost);

  auto [conf, servers] = state_->Config();
  Route route;
  const auto physical = PhysicalResolverTargets();
  route.dial = DialPhysicalResolver;
  route.addresses = servers;
  // Mirrors the choice in DialPhysicalResolver: physical targets when there are some, the
  // configured servers otherwise. A round thus covers the list that is actually dialled.
  route.positions = physical.empty() ? servers.size() : physical.size();

  // Candidate names: as given when it is absolute or has enough dots, with each search domain.
  std::vector<std::string> names;
  if (host.back() == '.') {
    names.emplace_back(host);
  } else {
    const std::string absolute = std::string(host) + ".";
    const auto dots = static_cast<int>(std::count(host.begin(), host.end(), '.'));
    // With ndots 1 and the search domain "corp.example", "db" is tried as "db.corp.example." and
    // then "db.", while "db.eu" is tried as given first.
    if (dots >= conf.ndots) names.push_back(absolute);
    for (const std::string& domain : conf.search) {
      std::string n = absolute + domain;
      if (n.back() != '.') n.push_back('.');
      // The limit counts the final dot, as IsDomainName does; a candidate that grows too long is
      // left out without failing the lookup.
      if (n.size() <= 254) names.push_back(std::move(n));
    }
    if (dots < conf.ndots) names.push_back(absolute);
  }

  base::Error first_failure;
  base::Error not_found;
  for (const std::string& name : names) {
    auto got = LookupName(ctx, name, route, false, host);
    if (got) {
      std::stable_sort(got->begin(), got->end(), [](const base::Addr& a, const base::Addr& b) {
        return a.Is4() && !b.Is4();
      });
      return got;
    }
    if (got.error().Is(ErrNoSuchHost)) {
      // Kept apart from other failures because it is the weaker result: if one candidate got no
      // proper answer, the host cannot be said not to exist. The loop goes on in both cases, since
      // a later candidate may still succeed.
      if (!not_found) not_found = got.error();
    } else if (!first_failure) {
      first_failure = got.error();
    }
    if (ctx.Done()) break;
  }
  // The absolute name is a candidate on each path, so at least one of the two errors is set here.
  return first_failure ? first_failure : not_found;
}

ResolveFunc Resolver::Func() const {
  // Captures a plain pointer, so the Resolver has to outlive the returned function.
  // ProcessResolver's instance does, as it is never destroyed.
  return [this](const base::Context& ctx, std::string_view host) { return Lookup(ctx, host); };
}

Resolver& ProcessResolver() {
  static Resolver* resolver = new Resolver();  // never destroyed: lookups may run at exit
  return *resolver;
}

void InstallProcessResolver() {
  (void)ProcessResolver();
}

ResolveFunc ProcessResolveFunc() {
  return ProcessResolver().Func();
}

base::Result<std::vector<base::Addr>> ResolveHostname(const base::Context& ctx,
                                                      std::string_view host,
                                                      const std::vector<std::string>& resolvers) {
  if (auto ip = ParseLiteral(host)) return std::vector<base::Addr>{*ip};
  std::string fqdn(host);
  // The final dot makes the name absolute; search domains play no part in this lookup.
  if (fqdn.empty() || fqdn.back() != '.') fqdn.push_back('.');
  const std::vector<std::string> targets = ResolverTargets(resolvers);
  if (targets.empty()) return base::Error::New("dnsos: no physical resolver for bootstrap");
  if (!IsDomainName(fqdn)) return base::Errorf("lookup %s: %w", host, ErrNoSuchHost);

  // The list's own rotation: a silent first resolver does not sink the lookup.
  ResolverRotation rotation;
  Route route;
  route.positions = targets.size();
  // Captures targets and rotation by reference, which is fine because the route is used only
  // within this call. The address parameter has no name because the rotation picks the server;
  // route.addresses stays empty and Exchange passes an empty one.
  route.dial = [&](const base::Context& c, std::string_view network, std::string_view,
                   base::MonoTime deadline) {
    return DialTargets(c, network, targets, &rotation, deadline);
  };
  // Strict: if either the A or the AAAA question gets no answer, the lookup fails instead of
  // returning a partial list.
  auto got = LookupName(ctx, fqdn, route, true, host);
  if (!got) return got.error();
  auto usable = NormalizeBootstrapIPs(*got);
  if (usable.empty()) return base::Error::New("dnsos: no usable bootstrap address");
  return usable;
}

}  // namespace corvane::dnsos
