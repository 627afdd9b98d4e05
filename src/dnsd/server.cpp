#include "dnsd/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task_group.h"

namespace corvane::dnsd {

namespace asio = boost::asio;

// A shared answer carries the letter case of the query that fetched it; clients that vary
// the case of their questions (and check it) get their own back.
void echoQuestionName(const request& req, Bytes& reply) {
  const std::size_t end = kHeaderLen + req.qname.size;
  if (reply.size() < end || Load16(reply.data() + 4) == 0) return;
  std::size_t pos = kHeaderLen;
  if (!SkipName(reply, pos) || pos != end) return;
  std::copy(req.qname.wire.begin(), req.qname.wire.begin() + req.qname.size,
            reply.begin() + kHeaderLen);
}

bool localDst(const base::Addr& dst) {
  const base::Addr a = dst.Unmap();
  return a.IsLoopback() || a == kServerAddr;
}

Server::Server(base::AddrPort listen, asio::any_io_executor ex, Options opts)
    : listen_(listen),
      ex_(std::move(ex)),
      opts_(opts),
      timers_(opts.timers ? *opts.timers : base::TimerQueue::Default()),
      cache_(opts.clock ? *opts.clock : base::RealClock()) {
  std::tie(life_, endLife_) = base::WithCancel(base::Context::Background());
  inproc_ = std::make_unique<base::TaskGroup>(ex_, life_, "dnsd.query");
}

std::shared_ptr<Server> Server::New(base::AddrPort listen, asio::any_io_executor ex, Options opts) {
  return std::shared_ptr<Server>(new Server(listen, std::move(ex), opts));
}

Server::~Server() {
  Close();
}

void Server::Close() {
  endLife_();
  inproc_->Stop();
  inproc_->Wait();
}

void Server::SetConfig(const std::vector<Record>& records,
                       const std::vector<std::string>& resolvers,
                       const std::map<std::string, std::vector<std::string>>& routes,
                       const std::string& localZone, const std::vector<std::string>& privateZones,
                       const std::optional<SecureDNSConfig>& secureDNS,
                       const std::vector<std::string>& fallbackResolvers) {
  std::lock_guard config(configMu_);
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = secureDNSConfig_ != secureDNS;
    secureDNSConfig_ = secureDNS;
  }
  if (changed) {
    healthGeneration_.fetch_add(1);
    healthSince_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    if (auto obs = secureDNSObserver_.Load(); obs && *obs)
      (*obs)({secureDNS ? "checking" : "disabled", ""});
  }
  const std::uint64_t g = configGeneration_.fetch_add(1) + 1;
  cache_.setGeneration(g);
  auto rs = compile(records, resolvers, routes, localZone, privateZones,
                    secureDNS ? std::make_shared<const SecureDNSConfig>(*secureDNS) : nullptr,
                    fallbackResolvers);
  rs->configGeneration = g;
  rs->healthGeneration = healthGeneration_.load();
  rs_.Store(std::move(rs));
}

void Server::SetQueryObserver(QueryObserver fn) {
  queryObserver_.Store(fn ? std::make_shared<const QueryObserver>(std::move(fn)) : nullptr);
}

void Server::SetAnswerObserver(AnswerObserver fn) {
  answerObserver_.Store(fn ? std::make_shared<const AnswerObserver>(std::move(fn)) : nullptr);
}

void Server::SetSecureDNSObserver(SecureDNSObserver fn) {
  secureDNSObserver_.Store(fn ? std::make_shared<const SecureDNSObserver>(std::move(fn)) : nullptr);
}

void Server::SetUpstreamDialer(UpstreamDialer fn) {
  upstreamDialer_.Store(fn ? std::make_shared<const UpstreamDialer>(std::move(fn)) : nullptr);
}

Server::Stats Server::GetStats() const {
  Stats s;
  s.dropped = dropped_.load();
  s.shed = shed_.load();
  s.truncated = truncated_.load();
  s.upstream = upstream_.load();
  s.cache = cache_.stats();
  return s;
}

Server::Step Server::answerNow(std::span<const std::uint8_t> query, bool tcp, bool remote,
                               request& req, std::shared_ptr<const resolver>* keep, Bytes& out) {
  if (!parseRequest(query, tcp, remote, &req)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Step::kDrop;
  }
  if (req.rejectRCode != 0) {
    rejectReply(req, out);
    return Step::kReply;
  }
  auto rs = rs_.Load();
  if (!rs) {
    servfail(req, out);
    return Step::kReply;
  }
  if (rs->answerLocal(req, out)) return Step::kReply;
  if (auto key = cacheKeyForQuery(req, rs->configGeneration)) {
    key->remote = req.remote;
    if (cache_.lookup(*key, req.header.id, out)) {
      echoQuestionName(req, out);
      return Step::kReply;
    }
  }
  if (keep) *keep = rs_.LoadShared();
  return Step::kUpstream;
}

asio::awaitable<Reply> Server::answerUpstream(base::Context ctx, std::shared_ptr<const resolver> rs,
                                              const Bytes& query, bool tcp, bool remote) {
  upstream_.fetch_add(1, std::memory_order_relaxed);
  request req;
  if (!parseRequest(query, tcp, remote, &req)) co_return std::nullopt;
  auto key = cacheKeyForQuery(req, rs->configGeneration);
  if (!key) co_return co_await resolveUpstreamQuery(ctx, rs, req);
  key->remote = req.remote;
  responseCacheKey owned = key->Own();
  // A plain function returning the coroutine: the lookup's state lives in its own frame.
  auto fn = [this, &ctx, &rs, &req, &owned] { return lookupAndStore(ctx, rs, req, owned); };
  auto got = co_await cache_.Do(ctx, *key, fn);
  if (!got) co_return std::nullopt;
  if (got->size() >= 2) Store16(got->data(), req.header.id);
  echoQuestionName(req, *got);
  co_return got;
}

asio::awaitable<Bytes> Server::lookupAndStore(base::Context ctx, std::shared_ptr<const resolver> rs,
                                              const request& req, responseCacheKey key) {
  Bytes out;
  if (cache_.load(cacheKeyEq::View(key), req.header.id, out)) co_return out;
  out = co_await resolveUpstreamQuery(ctx, rs, req);
  cache_.store(key, out);
  co_return out;
}

asio::awaitable<base::Result<Bytes>> Server::forwardLimited(base::Context ctx,
                                                            std::vector<std::string> upstreams,
                                                            Bytes query, bool tcp) {
  if (!co_await upstreamSem_.Acquire(ctx)) co_return ctx.Err();
  UpstreamDialer dialer;
  if (auto d = upstreamDialer_.Load(); d && *d) dialer = *d;
  if (!dialer) dialer = hostDial();
  auto out = co_await forward(ctx, std::move(dialer), std::move(upstreams), tcp, std::move(query),
                              &timers_);
  upstreamSem_.Release();
  co_return out;
}

asio::awaitable<Bytes> Server::resolveUpstreamQuery(base::Context ctx,
                                                    std::shared_ptr<const resolver> rs,
                                                    const request& req) {
  Bytes raw(req.raw.begin(), req.raw.end());
  Bytes out;
  if (const auto* ups = rs->pickExplicitRouteUpstreams(req.key.view()); ups && !ups->empty()) {
    auto got = co_await forwardLimited(ctx, *ups, raw, req.tcp);
    if (!got.ok()) {
      servfail(req, out);
      co_return out;
    }
    observeUpstreamAnswer(req, *got);
    co_return std::move(*got);
  }
  if (rs->secureDNS) {
    // Secure DNS is configured but no DNS-over-HTTPS client serves it: fail closed rather
    // than send the name in the clear.
    observeSecureDNSHealth(rs->healthGeneration, "unavailable", "protocol_failure");
    servfail(req, out);
    co_return out;
  }
  const std::vector<std::string>* list = nullptr;
  if (!rs->resolvers.empty()) {
    list = &rs->resolvers;
  } else if (!req.remote) {
    list = &rs->fallbackResolvers;
  }
  if (list && !list->empty()) {
    auto got = co_await forwardLimited(ctx, *list, raw, req.tcp);
    if (got.ok()) {
      observeUpstreamAnswer(req, *got);
      co_return std::move(*got);
    }
  }
  servfail(req, out);
  co_return out;
}

void Server::observeSecureDNSHealth(std::uint64_t generation, const char* state,
                                    const char* reason) {
  std::lock_guard config(configMu_);
  if (generation != healthGeneration_.load()) return;
  if (auto obs = secureDNSObserver_.Load(); obs && *obs) (*obs)({state, reason});
}

void Server::observeUpstreamAnswer(const request& req, std::span<const std::uint8_t> reply) {
  auto obs = answerObserver_.LoadShared();
  if (!obs || !*obs) return;
  const std::string name = req.key.str();
  auto addrs = chainAddresses(reply, name, false);
  if (addrs.empty()) return;
  (*obs)(name.substr(0, name.size() - (name.size() > 1 ? 1 : 0)), addrs);
}

void Server::observeQuery(std::span<const std::uint8_t> reply, bool remote,
                          const std::optional<base::Addr>& src) {
  auto obs = queryObserver_.Load();
  if (!obs || !*obs) return;
  auto h = ParseHeader(reply);
  if (!h || h->qdcount == 0) return;
  std::size_t pos = kHeaderLen;
  Name name;
  if (!ReadName(reply, pos, &name) || pos + 4 > reply.size()) return;
  QueryEvent ev;
  ev.Type = Load16(reply.data() + pos);
  pos += 4;
  for (std::uint16_t i = 1; i < h->qdcount; ++i) {
    if (!SkipName(reply, pos) || pos + 4 > reply.size()) return;
    pos += 4;
  }
  NameText text;
  FormatName(name, true, &text);
  ev.Name = text.str();
  if (ev.Name.size() > 1) ev.Name.pop_back();
  ev.RCode = h->rcode();
  if (ev.RCode == kRcodeNoError) ev.Addrs = chainAddresses(reply, text.view(), true);
  ev.Remote = remote;
  ev.Src = src;
  (*obs)(ev);
}

asio::awaitable<Reply> Server::handleQuery(base::Context ctx, Bytes query, bool tcp, bool remote,
                                           std::optional<base::Addr> src, std::size_t maxUDP) {
  request req;
  Bytes out;
  std::shared_ptr<const resolver> rs;
  Reply reply;
  switch (answerNow(query, tcp, remote, req, &rs, out)) {
    case Step::kDrop:
      co_return std::nullopt;
    case Step::kReply:
      reply = std::move(out);
      break;
    case Step::kUpstream:
      reply = co_await answerUpstream(ctx, std::move(rs), query, tcp, remote);
      if (!reply) co_return std::nullopt;
      break;
  }
  if (!tcp && maxUDP != SIZE_MAX) {
    const std::size_t before = reply->size();
    fitUDP(req, maxUDP, *reply);
    if (reply->size() != before) truncated_.fetch_add(1, std::memory_order_relaxed);
  }
  observeQuery(*reply, remote, src);
  co_return reply;
}

namespace {

asio::awaitable<void> RunQuery(std::shared_ptr<Server> self, base::Context ctx,
                               asio::awaitable<Reply> (Server::*)(base::Context, Bytes, bool, bool,
                                                                  std::optional<base::Addr>,
                                                                  std::size_t),
                               Bytes query, bool tcp, bool remote, std::optional<base::Addr> src,
                               std::size_t maxUDP, ReplyFunc done);

}  // namespace

void Server::handleQueryAsync(const base::Context& ctx, std::span<const std::uint8_t> query,
                              bool tcp, bool remote, std::optional<base::Addr> src,
                              ReplyFunc done) {
  const std::size_t maxUDP = remote ? 0 : SIZE_MAX;
  request req;
  Bytes out;
  std::shared_ptr<const resolver> rs;
  switch (answerNow(query, tcp, remote, req, &rs, out)) {
    case Step::kDrop:
      done(std::nullopt);
      return;
    case Step::kReply:
      if (!tcp && maxUDP != SIZE_MAX) {
        const std::size_t before = out.size();
        fitUDP(req, maxUDP, out);
        if (out.size() != before) truncated_.fetch_add(1, std::memory_order_relaxed);
      }
      observeQuery(out, remote, src);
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
  auto reg = std::make_shared<base::Registration>(life_.OnDone(cancel));
  auto self = shared_from_this();
  auto finish = [done = std::move(done), reg, cancel](Reply r) mutable {
    cancel();
    done(std::move(r));
  };
  base::Error err = inproc_->Spawn([&, self, qctx = qctx, q = Bytes(query.begin(), query.end()),
                                    finish](const base::Context&) mutable {
    return RunQuery(self, qctx, &Server::handleQuery, std::move(q), tcp, remote, src, maxUDP,
                    std::move(finish));
  });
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
                               std::size_t maxUDP, ReplyFunc done) {
  Reply r;
  try {
    r = co_await ((*self).*handle)(ctx, std::move(query), tcp, remote, src, maxUDP);
  } catch (...) {
    done(std::nullopt);
    throw;
  }
  done(std::move(r));
}

}  // namespace

asio::awaitable<Reply> Server::AnswerUDPQuery(base::Context ctx, Bytes query) {
  co_return co_await handleQuery(std::move(ctx), std::move(query), false, false, std::nullopt,
                                 SIZE_MAX);
}

void Server::AnswerUDPQuery(const base::Context& ctx, std::span<const std::uint8_t> query,
                            ReplyFunc done) {
  handleQueryAsync(ctx, query, false, false, std::nullopt, std::move(done));
}

asio::awaitable<Reply> Server::AnswerPeerQuery(base::Context ctx, Bytes query, bool tcp,
                                               base::Addr src) {
  co_return co_await handleQuery(std::move(ctx), std::move(query), tcp, true, src.Unmap(), 0);
}

void Server::AnswerPeerQuery(const base::Context& ctx, std::span<const std::uint8_t> query,
                             bool tcp, base::Addr src, ReplyFunc done) {
  handleQueryAsync(ctx, query, tcp, true, src.Unmap(), std::move(done));
}

base::AddrPort Server::LocalAddr() const {
  std::lock_guard lock(mu_);
  return localAddr_;
}

}  // namespace corvane::dnsd
