#pragma once
// The packet filter stage, between flow statistics and WireGuard. Packets from peers (Write)
// are judged by the current filter; refused ones are dropped and noted by the access
// recorder. Packets into the tunnel (Read) are never dropped: they are recorded for return
// traffic, raise resource-authentication challenges, and feed the access recorder's
// locked-target notes. Filter and challenges are read through atomic pointers; no engine lock
// is taken on the packet path.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/sync.h"
#include "filter/filter.h"
#include "tunnel/access.h"
#include "tunnel/stages.h"
#include "tunnel/stats_tun.h"

namespace corvane::tunnel {

struct ResourceAuthenticationChallenge {
  std::string resource_id;
  std::string resource_name;
  std::string route_prefix;  // CIDR
  std::string reason;
  friend bool operator==(const ResourceAuthenticationChallenge&,
                         const ResourceAuthenticationChallenge&) = default;
};
using ResourceAuthenticationHandler = std::function<void(const ResourceAuthenticationChallenge&)>;

// (source, destination) -> (domain, resource ids); empty when unknown.
using ResourceHint =
    std::function<std::pair<std::string, std::vector<std::string>>(base::Addr src, base::Addr dst)>;

class FilterTUN final : public WrappingTUN {
 public:
  FilterTUN(std::shared_ptr<wireguard::tun::Device> inner, std::shared_ptr<AccessRecorder> recorder,
            std::shared_ptr<const ResourceHint> resource_hint);

  wireguard::tun::IOResult ReadViews(int queue, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset,
                                     std::span<base::PacketView> views) override;
  wireguard::tun::IOResult WriteViews(int queue, wireguard::tun::Buffers bufs, std::size_t offset,
                                      std::span<const base::PacketView> views) override;

  // Null passes every packet.
  void SetFilter(std::shared_ptr<filter::Filter> f) { f_.store(std::move(f)); }
  // Challenges whose route prefix is not a CIDR prefix are skipped. Every call re-arms all
  // notices: each (resource, reason) is reported once per installed set.
  void SetResourceAuthenticationChallenges(const std::vector<ResourceAuthenticationChallenge>& list,
                                           ResourceAuthenticationHandler handler);

 private:
  struct CompiledChallenge {
    ResourceAuthenticationChallenge c;
    base::Prefix prefix;
  };
  struct ResourceAuthenticationConfig {
    std::vector<CompiledChallenge> items;
    ResourceAuthenticationHandler handler;
  };

  void NotifyResourceAuthentication(const std::shared_ptr<const ResourceAuthenticationConfig>& cfg,
                                    const base::PacketView& view);

  base::AtomicSharedPtr<filter::Filter> f_;
  const std::shared_ptr<AccessRecorder> recorder_;
  const std::shared_ptr<const ResourceHint> resource_hint_;
  StatsTUN* const stats_;  // the wrapped device when it is the statistics stage
  base::AtomicSharedPtr<const ResourceAuthenticationConfig> resource_auth_;
  std::mutex resource_auth_mu_;
  std::unordered_set<std::string> seen_resource_auth_;
};

std::shared_ptr<FilterTUN> NewFilterTUN(
    std::shared_ptr<wireguard::tun::Device> inner,
    std::shared_ptr<AccessRecorder> recorder = nullptr,
    std::shared_ptr<const ResourceHint> resource_hint = nullptr);

}  // namespace corvane::tunnel
