/*
 * Passes packet batches between the wrapped device and the caller. A read calls the wrapped device
 * first, then shows the packets to the filter, the challenge matcher and the access recorder, and
 * leaves the result unchanged. A write gets one verdict per packet, compacts the batch if
 * something is refused, and hands the rest on with a resolver that ties new flows to resources.
 * Filter and challenge set are loaded once per batch, and a mutex ties the challenge set to the
 * notices already given.
 */
#include "tunnel/filter_tun.h"

#include <algorithm>

namespace corvane::tunnel {

namespace wgtun = wireguard::tun;

// stats_ is taken from inner_, which the base class has set by now; the parameter inner is already
// moved from.
FilterTUN::FilterTUN(std::shared_ptr<wgtun::Device> inner, std::shared_ptr<AccessRecorder> recorder,
                     std::shared_ptr<const ResourceHint> resource_hint)
    : WrappingTUN(std::move(inner)),
      recorder_(std::move(recorder)),
      resource_hint_(std::move(resource_hint)),
      stats_(dynamic_cast<StatsTUN*>(inner_.get())) {}

std::shared_ptr<FilterTUN> NewFilterTUN(std::shared_ptr<wgtun::Device> inner,
                                        std::shared_ptr<AccessRecorder> recorder,
                                        std::shared_ptr<const ResourceHint> resource_hint) {
  return std::make_shared<FilterTUN>(std::move(inner), std::move(recorder),
                                     std::move(resource_hint));
}

void FilterTUN::SetResourceAuthenticationChallenges(
    const std::vector<ResourceAuthenticationChallenge>& list,
    ResourceAuthenticationHandler handler) {
  auto cfg = std::make_shared<ResourceAuthenticationConfig>();
  for (const ResourceAuthenticationChallenge& c : list) {
    auto p = base::ParsePrefix(c.route_prefix);
    if (!p) continue;
    cfg->items.push_back({c, p->Masked()});
  }
  cfg->handler = std::move(handler);
  // Store and clear share one lock: otherwise a packet thread still on the old set could insert
  // its key after the clear and silence the same notice for the new set.
  std::lock_guard lock(resource_auth_mu_);
  resource_auth_.store(std::move(cfg));
  seen_resource_auth_.clear();
}

void FilterTUN::NotifyResourceAuthentication(
    const std::shared_ptr<const ResourceAuthenticationConfig>& cfg, const base::PacketView& view) {
  const std::optional<base::Addr> dst = PacketDestination(view);
  if (!dst) return;
  // The first match in list order wins, even if a later prefix is narrower.
  auto it = std::find_if(cfg->items.begin(), cfg->items.end(),
                         [&](const CompiledChallenge& c) { return c.prefix.Contains(*dst); });
  if (it == cfg->items.end()) return;
  // The zero byte keeps pairs apart: without it, id "ab" with reason "c" and id "a" with reason
  // "bc" would share one key.
  std::string key = it->c.resource_id;
  key.push_back('\0');
  key += it->c.reason;
  std::lock_guard lock(resource_auth_mu_);
  if (resource_auth_.load() != cfg) return;  // replaced meanwhile: the new set decides
  if (!seen_resource_auth_.insert(std::move(key)).second) return;
  // Runs with resource_auth_mu_ held, so a handler must not call
  // SetResourceAuthenticationChallenges on the same thread: it would wait for itself.
  cfg->handler(it->c);
}

wgtun::IOResult FilterTUN::ReadViews(int queue, wgtun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset, std::span<base::PacketView> views) {
  wgtun::IOResult r = WrappingTUN::ReadViews(queue, bufs, sizes, offset, views);
  // Bounds every index below: a negative r.n counts as 0, and r.n = 5 with only 4 views gives 4.
  const std::size_t n = std::min<std::size_t>(r.n > 0 ? static_cast<std::size_t>(r.n) : 0,
                                              std::min({bufs.size(), sizes.size(), views.size()}));
  if (n == 0) return r;
  if (auto f = f_.load()) {
    thread_local std::vector<std::span<const std::uint8_t>> packets;
    packets.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // With offset 16, a 1500-byte buffer and size 60 this gives bytes 16 to 75; a negative size
      // or a buffer shorter than offset gives an empty span.
      const auto& b = bufs[i];
      packets[i] =
          b.size() < offset
              ? std::span<const std::uint8_t>()
              : b.subspan(offset, std::min(b.size() - offset,
                                           static_cast<std::size_t>(std::max(sizes[i], 0))));
    }
    f->RecordOutBatch(views.first(n), packets);
  }
  if (auto cfg = resource_auth_.load(); cfg && cfg->handler) {
    for (std::size_t i = 0; i < n; ++i) NotifyResourceAuthentication(cfg, views[i]);
  }
  if (recorder_ && recorder_->HasTargets()) {
    for (std::size_t i = 0; i < n; ++i) recorder_->NoteOutbound(views[i]);
  }
  return r;
}

wgtun::IOResult FilterTUN::WriteViews(int queue, wgtun::Buffers bufs, std::size_t offset,
                                      std::span<const base::PacketView> views) {
  // Held for the whole call: the resolver below uses the filter by raw pointer, and SetFilter may
  // swap f_ meanwhile.
  const std::shared_ptr<filter::Filter> f = f_.load();
  if (!f) return WrappingTUN::WriteViews(queue, bufs, offset, views);

  // Several receiving threads write at once: each keeps its own lists to reuse their memory.
  thread_local std::vector<std::span<std::uint8_t>> kept;
  thread_local std::vector<base::PacketView> kept_views;
  thread_local std::vector<std::uint8_t> eligible;
  thread_local std::vector<std::pair<bool, bool>> verdicts;
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  eligible.clear();
  verdicts.resize(bufs.size());
  packets.resize(bufs.size());
  for (std::size_t i = 0; i < bufs.size(); ++i)
    packets[i] =
        bufs[i].size() >= offset ? bufs[i].subspan(offset) : std::span<const std::uint8_t>();
  // The whole batch at once (what is dropped is noted after).
  f->CheckInBatch(views.first(bufs.size()), packets, verdicts);
  bool dropped = false;
  // The kept lists are built only from the first refusal on. With verdicts allow, refuse, allow,
  // kept becomes packets 0 and 2 and eligible gets two entries, so eligible lines up with what is
  // written, not with bufs.
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    const auto [allowed, byRule] = verdicts[i];
    if (allowed) {
      eligible.push_back(byRule ? 1 : 0);
      if (dropped) {
        kept.push_back(bufs[i]);
        kept_views.push_back(views[i]);
      }
      continue;
    }
    if (recorder_) recorder_->NoteDropped(views[i]);
    if (!dropped) {
      dropped = true;
      kept.assign(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
      kept_views.assign(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Attributes admitted inbound flows to resources; the statistics stage calls it only when
  // it creates a flow.
  const ResourceHint* hint = resource_hint_ ? resource_hint_.get() : nullptr;
  const filter::Filter* fp = f.get();
  const FlowResolver resolver = [fp, hint](const FlowKey& k) {
    std::pair<std::string, std::vector<std::string>> h;
    if (hint && *hint) h = (*hint)(k.remote_addr, k.local_addr);
    return std::make_pair(
        fp->ResourceFor(k.remote_addr, k.local_addr, k.proto, k.local_port, h.second),
        std::move(h.first));
  };
  auto write = [&](wgtun::Buffers out, std::span<const base::PacketView> out_views) {
    if (stats_) return stats_->WriteAdmitted(queue, out, offset, out_views, eligible, &resolver);
    return WrappingTUN::WriteViews(queue, out, offset, out_views);
  };
  if (!dropped) return write(bufs, views);
  if (!kept.empty()) {
    wgtun::IOResult r = write(kept, kept_views);
    kept.clear();
    kept_views.clear();
    if (r.err) return r;
  }
  // Refused packets count as taken: 3 in with 1 refused still returns 3.
  return {static_cast<int>(bufs.size()), {}};
}

}  // namespace corvane::tunnel
