// Relay client holders: the pool of relay connections by endpoint.

#include "tunnel/relay_holders.h"

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "dnsos/resolver.h"
#include "relay/relay.h"
#include "tunnel/relay_internal.h"

namespace corvane::tunnel {

namespace log = base::log;

namespace {

// Keeps a table of relay connections by endpoint, so that callers naming the same endpoint share
// one dial and one client. HolderFor puts a Holder in the table before it dials, and callers
// arriving meanwhile wait on that Holder through AwaitDial. The table, the failure times and the
// idle flags are under mu_, while a Holder's client and cancel function are under its own mu.
// Where both are needed mu_ is taken first, so code holding a Holder's mu must not ask for mu_.
// Connections are closed after both locks are released.
bool IsNameResolutionError(const base::Error& err) {
  return relay::IsResolveFailure(err) || err.Is(dnsos::ErrNoSuchHost) ||
         err.Is(dnsos::ErrLookupTimeout);
}

}  // namespace

// Goes to the dialing caller and to its waiters when the dial succeeded but the holder had left
// the table by then.
const base::Error ErrRelayHolderDiscarded =
    base::Error::New("tunnel: relay holder discarded during dial");

RelayHolders::Holder::Holder(base::Context parent) : parent_ctx(std::move(parent)) {
  // Rooted in Background, not in the parent: if the parent's end closed dialed, AwaitDial would
  // take an unfinished dial with an empty dial_err for a success.
  auto [d, finish] = base::WithCancel(base::Context::Background());
  dialed = d;
  close_dialed = finish;
}

base::Result<std::shared_ptr<RelayHolders::Holder>> RelayHolders::Holder::AwaitDial(
    const base::Context& ctx, std::shared_ptr<Holder> self) {
  WaitEither(ctx, dialed);
  // Tested before ctx, so a dial that has finished wins even if ctx ended at the same time.
  if (!dialed.Done()) return ctx.Err();
  if (dial_err) return dial_err;
  return self;
}

void RelayHolders::Holder::FinishDial(base::Error err) {
  // The error must be stored before dialed ends, because waiters read dial_err without a lock once
  // they see dialed done.
  dial_err = std::move(err);
  close_dialed();
}

RelayClientPtr RelayHolders::Holder::client() {
  std::lock_guard lock(mu);
  return rc;
}

base::Context RelayHolders::Holder::Set(RelayClientPtr c) {
  std::lock_guard lock(mu);
  rc = std::move(c);
  auto [l, cancelLife] = base::WithCancel(parent_ctx);
  life = l;
  cancel = cancelLife;
  return life;
}

// Moving both members out under the lock makes a second call find nothing to do. On a holder still
// dialing it has no effect; taking that holder out of the table is what makes HolderFor drop the
// new client.
void RelayHolders::Holder::Discard() {
  RelayClientPtr c;
  base::CancelFunc cf;
  {
    std::lock_guard lock(mu);
    c = std::move(rc);
    cf = std::move(cancel);
    rc.reset();
    cancel = nullptr;
  }
  if (c) (void)c->Close();
  if (cf) cf();
}

RelayHolders::RelayHolders(Seams seams) : seams_(std::move(seams)) {}

base::Result<std::shared_ptr<RelayHolders::Holder>> RelayHolders::HolderFor(
    const base::Context& ctx, const std::string& endpoint, const std::string& server_name,
    const std::string& ticket, const wireguard::wire::PrivateKey& key) {
  std::shared_ptr<Holder> h;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = pool_.find(endpoint); it != pool_.end()) {
      h = it->second;
      // A new request restarts the idle count, so ReclaimIdle needs two more passes before it may
      // collect this holder.
      h->idle = false;
    } else {
      h = std::make_shared<Holder>(ctx);
      pool_.emplace(endpoint, h);
      created = true;
    }
  }
  // Later callers wait for the dial that is already running.
  if (!created) return h->AwaitDial(ctx, h);

  auto [dctx, dcancel] = base::WithTimeout(ctx, kDialTimeout);
  base::Result<RelayClientPtr> res = seams_.dial(dctx, endpoint, server_name, ticket, key);
  // Given ctx rather than dctx, so that the time spent on the first dial does not shorten the
  // fallback's own limit.
  if (!res) res = DialFallback(ctx, endpoint, server_name, ticket, key, res.error());
  base::Error err = res ? base::Error() : res.error();
  RelayClientPtr client = res ? *res : nullptr;
  base::Context life;
  {
    std::lock_guard lock(mu_);
    if (err) {
      // Recorded under the original endpoint, even when the fallback tried addresses. A holder
      // discarded during a successful dial starts no cool-down, since that error is set further
      // down.
      failed_at_[endpoint] = seams_.now();
    } else {
      failed_at_.erase(endpoint);
    }
    auto it = pool_.find(endpoint);
    // DiscardAll may have emptied the table during the dial and another caller may have added a
    // new holder for the endpoint. Comparing the pointers keeps this dial from erasing or filling
    // that one.
    const bool ours = it != pool_.end() && it->second == h;
    if (err && ours) {
      pool_.erase(it);
    } else if (!err && ours) {
      life = h->Set(client);
    } else if (!err) {
      err = ErrRelayHolderDiscarded;
    }
  }
  if (err) {
    if (client) (void)client->Close();
    h->FinishDial(err);
    dcancel();
    return err;
  }
  // Waiters are released before the watch is started; the client was already stored by Set, so
  // they find it in the holder.
  h->FinishDial({});
  if (base::Error werr = seams_.watch(ctx, endpoint, client, life)) {
    // Unwatched, its end would go unnoticed: closed now, it is dialled again when needed.
    (void)client->Close();
    seams_.dead(endpoint, client);
  }
  dcancel();
  return h;
}

base::Result<RelayClientPtr> RelayHolders::DialFallback(
    const base::Context& ctx, const std::string& endpoint, const std::string& server_name,
    const std::string& ticket, const wireguard::wire::PrivateKey& key, base::Error first) {
  if (!IsNameResolutionError(first)) return first;
  std::string_view host, port;
  if (!base::SplitHostPort(endpoint, &host, &port) || port.empty()) return first;
  const std::vector<base::Addr> addrs =
      seams_.addrs_by_hostname ? seams_.addrs_by_hostname(server_name) : std::vector<base::Addr>{};
  if (addrs.empty()) return first;
  // One limit covers all the addresses together: if the first uses 8 of the 10 seconds, the rest
  // share 2.
  auto [fctx, fcancel] = base::WithTimeout(ctx, kDialTimeout);
  base::Error err = first;
  for (const base::Addr& a : addrs) {
    const std::string text = a.String();
    const std::string target = text.find(':') != std::string::npos
                                   ? "[" + text + "]:" + std::string(port)
                                   : text + ":" + std::string(port);
    // server_name stays the relay's name although target is now an address.
    base::Result<RelayClientPtr> res = seams_.dial(fctx, target, server_name, ticket, key);
    if (res) {
      log::Info("tunnel.relay_dial.address_fallback",
                {{"endpoint", endpoint}, {"addr", target}, {"dns_err", first}});
      fcancel();
      return res;
    }
    std::string message =
        base::Sprintf("%s; via %s: %s", err.Message(), target, res.error().Message());
    // Each failure is appended, so two failed addresses read as "first; via A: e1; via B: e2".
    err = base::Error::WithCause(std::move(message), base::Error::Join({err, res.error()}));
  }
  fcancel();
  return err;
}

// With a failure at 100 s, 129 s is still cooling down and 130 s is not. HolderFor does not ask
// this itself.
bool RelayHolders::CoolingDown(const std::string& endpoint, base::MonoTime now) const {
  std::lock_guard lock(mu_);
  auto it = failed_at_.find(endpoint);
  return it != failed_at_.end() && now - it->second < kDialCoolDown;
}

// Matching the client as well as the endpoint stops a late report about an old connection from
// removing its successor. The holder comes back undiscarded.
std::shared_ptr<RelayHolders::Holder> RelayHolders::Take(const std::string& endpoint,
                                                         const RelayClientPtr& client) {
  std::lock_guard lock(mu_);
  auto it = pool_.find(endpoint);
  if (it == pool_.end() || !client || it->second->client() != client) return nullptr;
  auto h = std::move(it->second);
  pool_.erase(it);
  return h;
}

void RelayHolders::ReclaimIdle(const std::unordered_set<std::string>& bound) {
  std::vector<std::shared_ptr<Holder>> collected;
  {
    std::lock_guard lock(mu_);
    for (auto it = pool_.begin(); it != pool_.end();) {
      Holder& h = *it->second;
      // A holder without a client is still dialing and counts as in use.
      const bool in_use = bound.count(it->first) > 0 || h.client() == nullptr;
      if (in_use || !h.idle) {
        // The first unused pass only marks the holder; it is collected on the next one unless
        // HolderFor or a binding cleared the mark.
        h.idle = !in_use;
        ++it;
        continue;
      }
      collected.push_back(std::move(it->second));
      it = pool_.erase(it);
    }
  }
  for (auto& h : collected) h->Discard();
}

void RelayHolders::DiscardAll() {
  std::vector<std::shared_ptr<Holder>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [endpoint, h] : pool_) all.push_back(std::move(h));
    pool_.clear();
  }
  for (auto& h : all) h->Discard();
}

// Also null while the endpoint's dial is running, though Size already counts that holder.
RelayClientPtr RelayHolders::Pooled(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = pool_.find(endpoint);
  return it == pool_.end() ? nullptr : it->second->client();
}

std::size_t RelayHolders::Size() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

}  // namespace corvane::tunnel
