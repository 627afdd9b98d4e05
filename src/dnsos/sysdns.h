#pragma once
// The system-DNS applier the managed orchestrator drives. It captures the physical resolvers,
// resolves the secure-DNS resolver's name to bootstrap addresses through them, keeps both for
// the orchestrator and publishes the resolvers process-wide (physical.h). Where the daemon
// owns its TUN (direct mode) it also points the system's resolver at the overlay while DNS is
// applied; in tunnel mode the tunnel host applies DNS with the tunnel settings, and Apply and
// Reapply change nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "dnsos/system_dns.h"

namespace corvane::dnsos {

// The parts of a netmap frame the applier reads.
struct DNSFrame {
  // The frame carries DNS settings.
  bool has_dns = false;
  // The overlay's search domains, for the system's resolver.
  std::vector<std::string> search_domains;
  // The secure-DNS resolver's URL; present when the frame carries secure-DNS settings.
  std::optional<std::string> secure_dnsurl;
};

// The orchestrator's view of an applier.
class DnsApplier {
 public:
  virtual ~DnsApplier() = default;
  virtual void Apply(const DNSFrame& frame) = 0;
  virtual void Prepare(const DNSFrame& frame) = 0;
  virtual base::Error Reapply() = 0;
  virtual void Refresh(const DNSFrame& frame) = 0;
  // Copies of the physical resolvers and of the bootstrap addresses.
  virtual std::pair<std::vector<std::string>, std::vector<base::Addr>> ResolverSnapshot() = 0;
  virtual base::Error Revert() = 0;
};

using CaptureFunc = std::function<base::Result<std::vector<std::string>>()>;
using ResolveHostFunc = std::function<base::Result<std::vector<base::Addr>>(
    const base::Context&, std::string_view host, const std::vector<std::string>& resolvers)>;

// How long resolving the secure-DNS resolver's name may take.
inline constexpr std::chrono::seconds kBootstrapTimeout{5};

// The captured resolvers and bootstrap addresses.
class ResolverCapture {
 public:
  ResolverCapture(bool accept_dns, CaptureFunc capture, ResolveHostFunc resolve_host);

  // Captures once (until the next Refresh or clear, also after a failure) and resolves the
  // secure-DNS resolver's name once per URL. Holds the lock throughout, so a concurrent
  // ResolverSnapshot waits for a consistent result.
  void Prepare(const DNSFrame& frame);
  // After a network change: a fresh capture and bootstrap replace the old ones only when both
  // succeed; otherwise the previous snapshot stays.
  void Refresh(const DNSFrame& frame);
  std::pair<std::vector<std::string>, std::vector<base::Addr>> ResolverSnapshot();
  // Forgets everything and empties the process-wide resolver list.
  void clear();

 private:
  void ResolveBootstrapLocked(const DNSFrame& frame);

  const bool accept_dns_;
  const CaptureFunc capture_;
  const ResolveHostFunc resolve_host_;
  std::mutex mu_;
  bool fallback_captured_ = false;
  std::vector<std::string> fallback_resolvers_;
  bool bootstrap_resolved_ = false;
  std::string bootstrap_resolver_url_;
  std::vector<base::Addr> bootstrap_i_ps_;
};

class SysDNSApplier final : public DnsApplier {
 public:
  // link: the daemon's own TUN, whose DNS this applier points the system at; none in tunnel
  // mode. A null capture reads this system's configuration (CaptureLinuxDNSResolvers).
  SysDNSApplier(bool accept_dns, CaptureFunc capture, ResolveHostFunc resolve_host,
                std::optional<OwnedLinkDNS> link = std::nullopt);

  void Apply(const DNSFrame& frame) override;
  void Prepare(const DNSFrame& frame) override;
  base::Error Reapply() override;
  void Refresh(const DNSFrame& frame) override;
  std::pair<std::vector<std::string>, std::vector<base::Addr>> ResolverSnapshot() override;
  base::Error Revert() override { return clear(); }

  // DNS acceptance is on and the host-name resolution for the secure-DNS bootstrap is there:
  // this applier can carry the control plane's DNS settings.
  bool SystemDNSReady() const noexcept { return accept_dns_ && resolve_host_present_; }

  // Restores the system's DNS (when this applier changed it) and forgets the snapshot.
  base::Error clear();
  // At start: restores what an earlier run that ended without Revert left applied.
  base::Error Recover();

 private:
  const bool accept_dns_;
  const bool resolve_host_present_;
  std::unique_ptr<SystemDNSConfigurator> system_;
  ResolverCapture snapshot_;
};

std::unique_ptr<SysDNSApplier> NewSysDNSApplier(bool accept_dns, CaptureFunc capture,
                                                ResolveHostFunc resolve_host,
                                                std::optional<OwnedLinkDNS> link = std::nullopt);

}  // namespace corvane::dnsos
