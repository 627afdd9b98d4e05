/*
 * Takes a DNS query from this device or a peer to a reply. AnswerNow does what needs no waiting
 * (parsing, rejection, local records, cache hits) on the caller's stack; the rest runs as
 * coroutines from AnswerUpstream through the alias, cache and upstream stages. The awaitable and
 * callback entry points share these stages, then fit UDP replies for peers and report to the query
 * observer. Configuration is a Resolver snapshot in rs_ that is replaced, not edited, so a query
 * going upstream keeps the one it was handed. The config generation goes into cache keys, and the
 * health generation marks late secure-DNS results as stale.
 */
#include "dnsd/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_asio.h"
#include "base/log.h"
#include "base/task_group.h"

namespace corvane::dnsd {

namespace asio = boost::asio;

// A shared answer carries the letter case of the query that fetched it; clients that vary
// the case of their questions (and check it) get their own back.
void EchoQuestionName(const Request& req, Bytes& reply) {
  // The name starts right after the 12-byte header; example.com takes 13 bytes on the wire, so end
  // is 25. Offset 4 holds the question count, and a reply without a question has no name to
  // overwrite.
  const std::size_t end = kHeaderLen + req.qname.size;
  if (reply.size() < end || Load16(reply.data() + 4) == 0) return;
  std::size_t pos = kHeaderLen;
  // Overwriting in place is only possible when the reply's name fills exactly the same bytes;
  // another length or a compressed name ends elsewhere and the reply stays as it is.
  if (!SkipName(reply, pos) || pos != end) return;
  std::copy(req.qname.wire.begin(), req.qname.wire.begin() + req.qname.size,
            reply.begin() + kHeaderLen);
}

bool LocalDst(const base::Addr& dst) {
  const base::Addr a = dst.Unmap();
  return a.IsLoopback() || a == kServerAddr;
}

Server::Server(base::AddrPort listen, asio::any_io_executor ex, Options opts)
    : listen_(listen),
      ex_(std::move(ex)),
      opts_(opts),
      timers_(opts.timers ? *opts.timers : base::TimerQueue::Default()),
      cache_(opts.clock ? *opts.clock : base::RealClock()) {
  // life_ has to exist before the task group below is built from it. HandleQueryAsync also
  // registers each task's cancel function on it, so ending life_ reaches tasks that run under a
  // caller's context.
  std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
  doh_ = opts_.doh;
  if (!doh_) {
    DoHClient::Options o;
    o.ca_file = opts_.doh_ca_file;
    auto c = DoHClient::New(ex_, o);
    if (c.ok()) {
      doh_ = *c;
    } else {
      // Secure DNS then fails closed: nothing goes to plain resolvers in its place.
      base::log::Warn("dnsd.doh.unavailable", {{"err", c.error()}});
    }
  }
  inproc_ = std::make_unique<base::TaskGroup>(ex_, life_, "dnsd.query");
}

std::shared_ptr<Server> Server::New(base::AddrPort listen, asio::any_io_executor ex, Options opts) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // HandleQueryAsync calls shared_from_this to keep the server alive during a task.
  return std::shared_ptr<Server>(new Server(listen, std::move(ex), opts));
}

Server::~Server() {
  // Query tasks hold the server: when it goes, the one left is the task letting go of it, on a
  // loop thread, where Close would wait for that very task. The group does not wait there.
  end_life_();
  inproc_->Stop();
}

void Server::Close() {
  // Cancelling comes before waiting, so that tasks suspended on an upstream are told to end
  // instead of holding up Wait.
  end_life_();
  inproc_->Stop();
  inproc_->Wait();
}

void Server::SetConfig(const std::vector<Record>& records,
                       const std::vector<std::string>& resolvers,
                       const std::map<std::string, std::vector<std::string>>& routes,
                       const std::string& local_zone, const std::vector<std::string>& private_zones,
                       const std::optional<SecureDNSConfig>& secure_dns,
                       const std::vector<std::string>& fallback_resolvers) {
  // Held for the whole call so that two configuration changes cannot mix their generations and
  // snapshots. mu_ is taken inside it and only briefly; keep that order wherever both are needed.
  std::lock_guard config(config_mu_);
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Reinstalling an equal secure-DNS configuration keeps the health generation and the open
    // connections; only a difference restarts them.
    changed = secure_dns_config_ != secure_dns;
    secure_dns_config_ = secure_dns;
  }
  if (changed) {
    // Raising the generation first makes results of queries begun under the old settings stale for
    // ObserveSecureDNSHealth. The new start time reopens the retry window in ExchangeSecure.
    health_generation_.fetch_add(1);
    health_since_.store(HealthNow());
    // The observer runs with config_mu_ held, so it must not call SetConfig, MarkSecureDNSChecking
    // or SetSecureDNSAuthorization, which lock the same mutex.
    if (auto obs = secure_dns_observer_.Load(); obs && *obs)
      (*obs)({secure_dns ? "checking" : "disabled", ""});
    ResetSecureDNSConnections();
  }
  // fetch_add returns the old value, so the first configuration gets generation 1. The cache moves
  // to it before the snapshot is published, and queries still on the old snapshot keep building
  // keys with the old number.
  const std::uint64_t g = config_generation_.fetch_add(1) + 1;
  cache_.SetGeneration(g);
  auto rs = Compile(records, resolvers, routes, local_zone, private_zones,
                    secure_dns ? std::make_shared<const SecureDNSConfig>(*secure_dns) : nullptr,
                    fallback_resolvers);
  rs->config_generation = g;
  rs->health_generation = health_generation_.load();
  // Published last, when both generations are filled in, because readers take the snapshot without
  // a lock and must not see it half built.
  rs_.Store(std::move(rs));
}

std::int64_t Server::HealthNow() const {
  // Reads the clock of timers_, not the cache's clock from the options, so the retry window and
  // the waits in ExchangeSecure run on the same time.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             timers_.clock().Now().time_since_epoch())
      .count();
}

void Server::MarkSecureDNSChecking() {
  std::lock_guard config(config_mu_);
  auto cur = rs_.LoadShared();
  if (!cur || !cur->secure_dns) return;
  const std::uint64_t h = health_generation_.fetch_add(1) + 1;
  health_since_.store(HealthNow());
  if (auto obs = secure_dns_observer_.Load(); obs && *obs) (*obs)({"checking", ""});
  // Readers may hold the current snapshot, so a copy is changed and published. The copy keeps its
  // config_generation, and cached answers therefore still match.
  auto next = std::make_shared<Resolver>(*cur);
  next->health_generation = h;
  rs_.Store(std::move(next));
  ResetSecureDNSConnections();
}

void Server::SetSecureDNSAuthorization(const std::string& token) {
  std::lock_guard config(config_mu_);
  {
    std::lock_guard lock(mu_);
    if (!secure_dns_config_ || secure_dns_config_->authorization == token) return;
    // The stored copy is updated as well as the snapshot, since SetConfig compares the next
    // configuration with it.
    secure_dns_config_->authorization = token;
  }
  auto cur = rs_.LoadShared();
  if (!cur || !cur->secure_dns) return;
  // The configuration is shared with queries in flight, so it is copied too; those queries finish
  // with the old token. The health generation stays, so a new token does not restart checking.
  auto cfg = std::make_shared<SecureDNSConfig>(*cur->secure_dns);
  cfg->authorization = token;
  auto next = std::make_shared<Resolver>(*cur);
  next->secure_dns = std::move(cfg);
  rs_.Store(std::move(next));
}

void Server::ResetSecureDNSConnections() {
  // doh_ is null when no client was given and none could be made.
  if (doh_) doh_->CloseConnections();
}

void Server::SetConnectorDomains(NameMatcher fn) {
  connector_domains_.Store(fn ? std::make_shared<const NameMatcher>(std::move(fn)) : nullptr);
}

void Server::SetConnectorZones(NameMatcher fn) {
  connector_zones_.Store(fn ? std::make_shared<const NameMatcher>(std::move(fn)) : nullptr);
}

void Server::SetAddressTranslator(std::optional<AddressTranslator> t) {
  address_translator_.Store(t ? std::make_shared<const AddressTranslator>(std::move(*t)) : nullptr);
}

bool Server::IsConnectorDomain(std::string_view key) const {
  auto m = connector_domains_.LoadShared();
  if (!m || !*m) return false;
  if (!key.empty() && key.back() == '.') key.remove_suffix(1);
  // Service and port labels (_443._https.app.example) name the host after them.
  while (!key.empty() && key.front() == '_') {
    // For _443._https.app.example the first pass leaves _https.app.example and the second
    // app.example. A lone label such as _tcp has no dot and is matched as it stands.
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return (*m)(std::string(key));
}

bool Server::InConnectorZone(std::string_view key) const {
  auto m = connector_zones_.LoadShared();
  if (!m || !*m) return false;
  if (!key.empty() && key.back() == '.') key.remove_suffix(1);
  return (*m)(std::string(key));
}

namespace {

// The types whose answers can carry IPv6 addresses or address hints; ANY is among them because it
// may bring the others along.
bool HintType(std::uint16_t t) {
  return t == kTypeAAAA || t == kTypeSVCB || t == kTypeHTTPS || t == kTypeANY;
}

}  // namespace

void Server::ApplyViews(const Request& req, bool connector, bool hints, Bytes& out) const {
  // Views are applied to the reply after it leaves the cache, which holds the unmodified upstream
  // answer. A new matcher or translator thus takes effect on cached names at once. Hints are
  // dropped first, so translation works on the reduced reply.
  if (hints) out = ConnectorView(out, req);
  if (!connector || !req.remote) return;
  auto t = address_translator_.LoadShared();
  if (!t || !t->translates || !t->virtual_address) return;
  std::string name = req.key.str();
  // Turns app.example. into app.example, the form the translator expects; the root name is a
  // single dot and stays.
  if (name.size() > 1) name.pop_back();
  if (t->translates(name)) out = TranslatedView(out, t->virtual_address, req);
}

void Server::SetQueryObserver(QueryObserver fn) {
  query_observer_.Store(fn ? std::make_shared<const QueryObserver>(std::move(fn)) : nullptr);
}

void Server::SetAnswerObserver(AnswerObserver fn) {
  answer_observer_.Store(fn ? std::make_shared<const AnswerObserver>(std::move(fn)) : nullptr);
}

void Server::SetSecureDNSObserver(SecureDNSObserver fn) {
  secure_dns_observer_.Store(fn ? std::make_shared<const SecureDNSObserver>(std::move(fn))
                                : nullptr);
}

void Server::SetUpstreamDialer(UpstreamDialer fn) {
  upstream_dialer_.Store(fn ? std::make_shared<const UpstreamDialer>(std::move(fn)) : nullptr);
}

Server::Stats Server::GetStats() const {
  Stats s;
  s.dropped = dropped_.load();
  s.shed = shed_.load();
  s.truncated = truncated_.load();
  s.upstream = upstream_.load();
  s.segmented = segmented_.load();
  s.cache = cache_.stats();
  return s;
}

Server::Step Server::AnswerNow(std::span<const std::uint8_t> query, bool tcp, bool remote,
                               Request& req, std::shared_ptr<const Resolver>* keep, Bytes& out) {
  // The order of the checks is the policy: rejected names end before any lookup, local records win
  // over the cache, and a connector's AAAA question is settled before a cached answer could be
  // used.
  if (!ParseRequest(query, tcp, remote, &req)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Step::kDrop;
  }
  if (req.reject_rcode != 0) {
    RejectReply(req, out);
    return Step::kReply;
  }
  // This load only has to last for the call. Where the query goes on as a coroutine, keep receives
  // a shared pointer that can outlive it.
  auto rs = rs_.Load();
  if (!rs) {
    Servfail(req, out);
    return Step::kReply;
  }
  // Aliases are followed on the query's task: the final name may need an upstream.
  if (rs->cnames.find(req.key.view()) != rs->cnames.end()) {
    // This second load may return a newer snapshot than the one just consulted, which is why
    // AnswerUpstream looks up the alias again in the snapshot it is given.
    if (keep) *keep = rs_.LoadShared();
    return Step::kUpstream;
  }
  if (rs->AnswerLocal(req, out)) return Step::kReply;
  const bool connector = IsConnectorDomain(req.key.view());
  const bool hints = connector && HintType(req.qtype);
  if (hints && req.qtype == kTypeAAAA) {
    // Connector domains never get IPv6 addresses.
    BuildReply(req, kRcodeNoError, true, out);
    return Step::kReply;
  }
  if (auto key = CacheKeyForQuery(req, rs->config_generation)) {
    // Peers and this device get separate entries, because ResolveUpstreamQuery can choose
    // different upstreams for them: connector zones count only for peers, fallback resolvers only
    // for this device.
    key->remote = req.remote;
    if (cache_.Lookup(*key, req.header.id, out)) {
      EchoQuestionName(req, out);
      ApplyViews(req, connector, hints, out);
      return Step::kReply;
    }
  }
  if (keep) *keep = rs_.LoadShared();
  return Step::kUpstream;
}

asio::awaitable<Reply> Server::AnswerUpstream(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                              const Bytes& query, bool tcp, bool remote) {
  upstream_.fetch_add(1, std::memory_order_relaxed);
  Request req;
  // Parsed again from the bytes in the caller's frame, which last through every suspension below;
  // a Request made from the callback caller's span would not be tied to them.
  if (!ParseRequest(query, tcp, remote, &req)) co_return std::nullopt;
  if (auto it = rs->cnames.find(req.key.view()); it != rs->cnames.end()) {
    co_return co_await AnswerAlias(ctx, std::move(rs), req, it->second);
  }
  co_return co_await AnswerName(ctx, std::move(rs), req);
}

asio::awaitable<Reply> Server::AnswerName(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                          const Request& req) {
  Bytes out;
  // These checks repeat those of AnswerNow because the final name of an alias arrives here without
  // having passed through it, and a direct query may come with a newer snapshot.
  if (rs->AnswerLocal(req, out)) co_return out;
  const bool connector = IsConnectorDomain(req.key.view());
  const bool hints = connector && HintType(req.qtype);
  if (hints && req.qtype == kTypeAAAA) {
    BuildReply(req, kRcodeNoError, true, out);
    co_return out;
  }
  auto got = co_await AnswerCached(ctx, std::move(rs), req);
  if (!got) co_return std::nullopt;
  ApplyViews(req, connector, hints, *got);
  co_return got;
}

asio::awaitable<Reply> Server::AnswerCached(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                            const Request& req) {
  auto key = CacheKeyForQuery(req, rs->config_generation);
  // Without a key the query cannot share or store an answer, so it goes straight to the upstream
  // stage.
  if (!key) co_return co_await ResolveUpstreamQuery(ctx, rs, req);
  key->remote = req.remote;
  ResponseCacheKey owned = key->Own();
  // A plain function returning the coroutine: the lookup's state lives in its own frame.
  auto fn = [this, &ctx, &rs, &req, &owned] { return LookupAndStore(ctx, rs, req, owned); };
  auto got = co_await cache_.Do(ctx, *key, fn);
  if (!got) co_return std::nullopt;
  // The answer may have been fetched for another query with the same key and then carries that
  // query's ID, which is the first two bytes. A client would not match it to its own question.
  if (got->size() >= 2) Store16(got->data(), req.header.id);
  EchoQuestionName(req, *got);
  co_return got;
}

asio::awaitable<Reply> Server::AnswerAlias(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                           const Request& req, std::string target) {
  Bytes out;
  Name t;
  // A CNAME question asks for the alias itself, so the first target is the whole answer and the
  // chain is not followed.
  if (req.qtype == kTypeCNAME) {
    if (!ParseNameText(target, &t)) {
      Servfail(req, out);
      co_return out;
    }
    LocalReply(req, kRcodeNoError, kTypeCNAME, 60, t.bytes(), out);
    co_return out;
  }
  std::vector<std::string> chain{std::move(target)};
  for (;;) {
    auto it = rs->cnames.find(chain.back());
    if (it == rs->cnames.end()) break;
    // The chain holds the targets after the question name. Eight are accepted when the last is no
    // alias; if it is one, the reply is SERVFAIL. This also ends loops: with a pointing to b and b
    // to a, the chain grows b, a, b, a up to eight names and stops.
    if (chain.size() >= 8) {
      Servfail(req, out);
      co_return out;
    }
    chain.push_back(it->second);
  }
  auto m = DecodeMsg(req.raw);
  if (!m || !ParseNameText(chain.back(), &t)) {
    Servfail(req, out);
    co_return out;
  }
  // Only the question is replaced in the client's own message, so its header and additional
  // records, EDNS included, go along with the query for the final name.
  m->questions = {MsgQuestion{t, req.qtype, req.qclass}};
  Bytes query;
  Request final_req;
  // final_req is parsed from query, so query must stay alive in this frame until AnswerName is
  // done.
  if (!EncodeMsg(*m, query) || !ParseRequest(query, req.tcp, req.remote, &final_req)) {
    Servfail(req, out);
    co_return out;
  }
  // Local records, connector checks, cache and views all go by the final name here, not by the
  // alias that was asked for.
  auto got = co_await AnswerName(ctx, std::move(rs), final_req);
  if (!got) co_return std::nullopt;
  auto chained =
      WithAliasChain(*got, req.header.id, chain, MsgQuestion{req.qname, req.qtype, req.qclass});
  if (!chained) {
    Servfail(req, out);
    co_return out;
  }
  co_return std::move(*chained);
}

asio::awaitable<Bytes> Server::LookupAndStore(base::Context ctx, std::shared_ptr<const Resolver> rs,
                                              const Request& req, ResponseCacheKey key) {
  Bytes out;
  // Looks again because another query may have stored the answer between the caller's miss and
  // this point; that saves an upstream exchange.
  if (cache_.load(CacheKeyEq::View(key), req.header.id, out)) co_return out;
  out = co_await ResolveUpstreamQuery(ctx, rs, req);
  cache_.store(key, out);
  co_return out;
}

asio::awaitable<base::Result<Bytes>> Server::ForwardLimited(base::Context ctx,
                                                            std::vector<std::string> upstreams,
                                                            Bytes query, bool tcp) {
  // A false result means no slot was taken, so this path returns without a Release.
  if (!co_await upstream_sem_.Acquire(ctx)) co_return ctx.Err();
  UpstreamDialer dialer;
  // Copied out so that the race keeps one dialer from start to end, even if SetUpstreamDialer
  // replaces the published one meanwhile.
  if (auto d = upstream_dialer_.Load(); d && *d) dialer = *d;
  if (!dialer) dialer = HostDial();
  auto out = co_await Forward(ctx, std::move(dialer), std::move(upstreams), tcp, std::move(query),
                              &timers_);
  upstream_sem_.Release();
  co_return out;
}

asio::awaitable<DoHResponse> Server::ExchangeSecure(base::Context ctx, DoHExchanger& doh,
                                                    std::uint64_t generation,
                                                    const SecureDNSConfig& cfg, Bytes query) {
  for (;;) {
    DoHResponse r =
        co_await doh.Exchange(ctx, cfg.resolver_url, cfg.bootstrap_ips, query, cfg.authorization);
    if (!r.err && r.result == DoHResult::kDoHOK) {
      // After one success in this generation, later network failures are returned at once instead
      // of retried. The initial 0 matches no installed secure configuration, as installing one
      // raises the health generation to at least 1.
      protected_generation_.store(generation);
      co_return r;
    }
    // Right after a configuration or a network change the path may still be coming up:
    // network failures are tried again for a while, until the first success.
    const auto since = std::chrono::nanoseconds(HealthNow() - health_since_.load());
    // The three seconds count from the last health restart, not from this query. A failure 0.2 s
    // after it is tried again at about 0.7 s, while one that comes back at 3.1 s is final.
    if (r.result != DoHResult::kDoHNetworkFailure || protected_generation_.load() == generation ||
        since >= std::chrono::seconds(3)) {
      co_return r;
    }
    // The timed context is a child of ctx, so the pause also ends early when the query is
    // cancelled; the last failure is then returned.
    auto [wait, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(500), timers_);
    co_await base::WaitDone(wait);
    cancel();
    if (ctx.Done()) co_return r;
  }
}

asio::awaitable<Bytes> Server::ResolveUpstreamQuery(base::Context ctx,
                                                    std::shared_ptr<const Resolver> rs,
                                                    const Request& req) {
  Bytes raw(req.raw.begin(), req.raw.end());
  Bytes out;
  // Upstreams are chosen in a fixed order: explicit route, connector upstreams, secure DNS,
  // configured resolvers, fallback resolvers. A failing route ends in SERVFAIL rather than moving
  // on, so a routed name is not shown to the resolvers further down.
  if (const auto* ups = rs->PickExplicitRouteUpstreams(req.key.view()); ups && !ups->empty()) {
    auto got = co_await ForwardLimited(ctx, *ups, raw, req.tcp);
    if (!got.ok()) {
      Servfail(req, out);
      co_return out;
    }
    ObserveUpstreamAnswer(req, *got);
    co_return std::move(*got);
  }
  // For this device only the connector domains count; a peer's query is also matched against the
  // connector zones.
  const bool connector =
      IsConnectorDomain(req.key.view()) || (req.remote && InConnectorZone(req.key.view()));
  const std::vector<std::string>* list = nullptr;
  if (connector) {
    // Connector names never use secure DNS.
    list = &rs->ConnectorUpstreams();
  } else if (rs->secure_dns) {
    // Taken from the snapshot, not from the live counter, so that a result arriving after a
    // restart is recognised as old.
    const std::uint64_t g = rs->health_generation;
    if (!doh_) {
      ObserveSecureDNSHealth(g, "unavailable", "protocol_failure");
      Servfail(req, out);
      co_return out;
    }
    DoHResponse r = co_await ExchangeSecure(ctx, *doh_, g, *rs->secure_dns, raw);
    if (r.err || r.result != DoHResult::kDoHOK) {
      base::log::Debug(
          "dnsd.doh.query_failed",
          {{"name", req.key.view()}, {"result", DoHFailureReason(r.result)}, {"err", r.err}});
    }
    if (!r.err && r.result == DoHResult::kDoHOK) {
      ObserveSecureDNSHealth(g, "protected", "");
      ObserveUpstreamAnswer(req, r.reply);
      co_return std::move(r.reply);
    }
    // An error can come with an OK result code; it is then reported as a protocol failure, since
    // OK would name no reason.
    const char* reason =
        r.result == DoHResult::kDoHOK ? "protocol_failure" : DoHFailureReason(r.result);
    // Plaintext needs all of these: a query from this device, the automatic setting, a failure
    // kind that permits it, and at least one fallback resolver. Peers therefore get SERVFAIL
    // whenever secure DNS fails.
    if (!req.remote && rs->secure_dns->fallback == "automatic" &&
        AllowsPlaintextFallback(r.result) && !rs->fallback_resolvers.empty()) {
      auto got = co_await ForwardLimited(ctx, rs->fallback_resolvers, raw, req.tcp);
      if (!got.ok()) {
        ObserveSecureDNSHealth(g, "unavailable", "fallback_failed");
        Servfail(req, out);
        co_return out;
      }
      ObserveSecureDNSHealth(g, "plaintext_fallback", reason);
      ObserveUpstreamAnswer(req, *got);
      co_return std::move(*got);
    }
    // With secure DNS configured the plain resolvers are never asked.
    ObserveSecureDNSHealth(g, "unavailable", reason);
    Servfail(req, out);
    co_return out;
  } else if (!rs->resolvers.empty()) {
    // When no resolvers are configured, a peer's query leaves list null and ends in SERVFAIL
    // below; only this device may use the fallback resolvers.
    list = &rs->resolvers;
  } else if (!req.remote) {
    list = &rs->fallback_resolvers;
  }
  if (list && !list->empty()) {
    auto got = co_await ForwardLimited(ctx, *list, raw, req.tcp);
    if (got.ok()) {
      ObserveUpstreamAnswer(req, *got);
      co_return std::move(*got);
    }
  }
  Servfail(req, out);
  co_return out;
}

void Server::ObserveSecureDNSHealth(std::uint64_t generation, const char* state,
                                    const char* reason) {
  // Checking the generation and calling the observer under the configuration lock keeps reports in
  // order: an old "protected" cannot follow the "checking" of a newer generation.
  std::lock_guard config(config_mu_);
  if (generation != health_generation_.load()) return;
  if (auto obs = secure_dns_observer_.Load(); obs && *obs) (*obs)({state, reason});
}

void Server::ObserveUpstreamAnswer(const Request& req, std::span<const std::uint8_t> reply) {
  // Called only for replies fresh from an upstream, before any view is applied, so the observer
  // gets the real addresses, not virtual ones, and hears nothing on cache hits.
  auto obs = answer_observer_.LoadShared();
  if (!obs || !*obs) return;
  const std::string name = req.key.str();
  auto addrs = ChainAddresses(reply, name, false);
  if (addrs.empty()) return;
  (*obs)(name.substr(0, name.size() - (name.size() > 1 ? 1 : 0)), addrs);
}

void Server::ObserveQuery(std::span<const std::uint8_t> reply, bool remote,
                          const std::optional<base::Addr>& src) {
  auto obs = query_observer_.Load();
  if (!obs || !*obs) return;
  // Name, type and code are taken from the finished reply, so the event describes what the client
  // receives, including changes made by views and by fitting to size.
  auto h = ParseHeader(reply);
  if (!h || h->qdcount == 0) return;
  std::size_t pos = kHeaderLen;
  Name name;
  if (!ReadName(reply, pos, &name) || pos + 4 > reply.size()) return;
  QueryEvent ev;
  ev.type = Load16(reply.data() + pos);
  pos += 4;
  // The event describes the first question only; the others are walked to make sure they can be
  // read, and a malformed one suppresses the event. Type and class take two bytes each, hence the
  // steps of 4.
  for (std::uint16_t i = 1; i < h->qdcount; ++i) {
    if (!SkipName(reply, pos) || pos + 4 > reply.size()) return;
    pos += 4;
  }
  NameText text;
  FormatName(name, true, &text);
  ev.name = text.str();
  if (ev.name.size() > 1) ev.name.pop_back();
  ev.rcode = h->Rcode();
  if (ev.rcode == kRcodeNoError) ev.addrs = ChainAddresses(reply, text.view(), true);
  ev.remote = remote;
  ev.src = src;
  (*obs)(ev);
}

asio::awaitable<Reply> Server::HandleQuery(base::Context ctx, Bytes query, bool tcp, bool remote,
                                           std::optional<base::Addr> src, std::size_t max_udp) {
  Request req;
  Bytes out;
  std::shared_ptr<const Resolver> rs;
  Reply reply;
  switch (AnswerNow(query, tcp, remote, req, &rs, out)) {
    case Step::kDrop:
      co_return std::nullopt;
    case Step::kReply:
      reply = std::move(out);
      break;
    case Step::kUpstream:
      reply = co_await AnswerUpstream(ctx, std::move(rs), query, tcp, remote);
      if (!reply) co_return std::nullopt;
      break;
  }
  // SIZE_MAX marks callers that want the reply unfitted. Peers pass 0, which leaves the limit to
  // the client's EDNS size, and TCP replies are not cut here.
  if (!tcp && max_udp != SIZE_MAX) {
    const std::size_t before = reply->size();
    FitUDP(req, max_udp, *reply);
    if (reply->size() != before) truncated_.fetch_add(1, std::memory_order_relaxed);
  }
  ObserveQuery(*reply, remote, src);
  co_return reply;
}

namespace {

// Declared ahead because HandleQueryAsync needs it. HandleQuery is private and this is a free
// function, so the member pointer is passed in from a member, where naming it is allowed.
asio::awaitable<void> RunQuery(std::shared_ptr<Server> self, base::Context ctx,
                               asio::awaitable<Reply> (Server::*)(base::Context, Bytes, bool, bool,
                                                                  std::optional<base::Addr>,
                                                                  std::size_t),
                               Bytes query, bool tcp, bool remote, std::optional<base::Addr> src,
                               std::size_t max_udp, ReplyFunc done);

}  // namespace

void Server::HandleQueryAsync(const base::Context& ctx, std::span<const std::uint8_t> query,
                              bool tcp, bool remote, std::optional<base::Addr> src,
                              ReplyFunc done) {
  const std::size_t max_udp = remote ? 0 : SIZE_MAX;
  Request req;
  Bytes out;
  std::shared_ptr<const Resolver> rs;
  // This first pass decides whether a task is needed. A query that needs one passes through
  // AnswerNow again inside HandleQuery, from a copy of its bytes, since the caller's span may be
  // gone by then.
  switch (AnswerNow(query, tcp, remote, req, &rs, out)) {
    case Step::kDrop:
      done(std::nullopt);
      return;
    case Step::kReply:
      if (!tcp && max_udp != SIZE_MAX) {
        const std::size_t before = out.size();
        FitUDP(req, max_udp, out);
        if (out.size() != before) truncated_.fetch_add(1, std::memory_order_relaxed);
      }
      ObserveQuery(out, remote, src);
      done(std::move(out));
      return;
    case Step::kUpstream:
      break;
  }
  // The upstream part as a task: it ends with the caller's context or with Close.
  // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
  auto query_ctx = base::WithCancel(ctx);
  const base::Context& qctx = query_ctx.first;
  const base::CancelFunc& cancel = query_ctx.second;
  // Lets Close end the query even though its context derives from the caller's. finish holds the
  // registration, so it stays in place until the callback has run.
  auto reg = std::make_shared<base::Registration>(life_.OnDone(cancel));
  auto self = shared_from_this();
  auto finish = [done = std::move(done), reg, cancel](Reply r) mutable {
    cancel();
    done(std::move(r));
  };
  base::Error err = inproc_->Spawn([&, self, qctx = qctx, q = Bytes(query.begin(), query.end()),
                                    finish](const base::Context&) mutable {
    return RunQuery(self, qctx, &Server::HandleQuery, std::move(q), tcp, remote, src, max_udp,
                    std::move(finish));
  });
  // The group refused the task. The lambda was given a copy of finish, so the one here still holds
  // the callback and can report that there is no reply.
  if (err) {
    shed_.fetch_add(1, std::memory_order_relaxed);
    cancel();
    finish(std::nullopt);
  }
}

namespace {

asio::awaitable<void> RunQuery(std::shared_ptr<Server> self, base::Context ctx,
                               asio::awaitable<Reply> (Server::*handle)(base::Context, Bytes, bool,
                                                                        bool,
                                                                        std::optional<base::Addr>,
                                                                        std::size_t),
                               Bytes query, bool tcp, bool remote, std::optional<base::Addr> src,
                               std::size_t max_udp, ReplyFunc done) {
  Reply r;
  try {
    r = co_await ((*self).*handle)(ctx, std::move(query), tcp, remote, src, max_udp);
  } catch (...) {
    // The caller is told even when the query throws; the exception then continues to the task
    // group. The normal call to done stands outside the try block, so a throwing callback is not
    // called a second time.
    done(std::nullopt);
    throw;
  }
  done(std::move(r));
}

}  // namespace

asio::awaitable<Reply> Server::AnswerUDPQuery(base::Context ctx, Bytes query) {
  // The two flags say UDP and not remote. There is no source address, and SIZE_MAX leaves the
  // reply at full length.
  co_return co_await HandleQuery(std::move(ctx), std::move(query), false, false, std::nullopt,
                                 SIZE_MAX);
}

void Server::AnswerUDPQuery(const base::Context& ctx, std::span<const std::uint8_t> query,
                            ReplyFunc done) {
  HandleQueryAsync(ctx, query, false, false, std::nullopt, std::move(done));
}

asio::awaitable<Reply> Server::AnswerPeerQuery(base::Context ctx, Bytes query, bool tcp,
                                               base::Addr src) {
  // The source is unmapped so that observers see a peer's IPv4 address in one form, whichever way
  // the socket reported it.
  co_return co_await HandleQuery(std::move(ctx), std::move(query), tcp, true, src.Unmap(), 0);
}

void Server::AnswerPeerQuery(const base::Context& ctx, std::span<const std::uint8_t> query,
                             bool tcp, base::Addr src, ReplyFunc done) {
  HandleQueryAsync(ctx, query, tcp, true, src.Unmap(), std::move(done));
}

base::AddrPort Server::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_addr_;
}

}  // namespace corvane::dnsd
