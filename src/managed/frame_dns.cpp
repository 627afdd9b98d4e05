/*
 * Chooses the secure DNS settings for a network frame, binds them to a control plane origin and
 * token, and hands the result to the DNS component. An override held for the machine key replaces
 * the frame's own settings. New frames, a changed override and a network change all go through
 * BindSecureDNS, so they pick origin and token by one rule. dns_mu_ serializes these three paths
 * from reading to applying; mu_ guards the shared fields, is taken inside dns_mu_, and is released
 * before the DNS component or the store is called.
 */
#include "base/log.h"
#include "daemon/state_store.h"
#include "managed/frame.h"
#include "managed/orchestrator.h"
#include "managed/secure_dns.h"

namespace corvane::managed {

namespace log = base::log;

agent::NetMapFrame ManagedOrchestrator::EffectiveDNSFrame(const agent::NetMapFrame& frame) const {
  std::optional<agent::NetMapSecureDNS> over;
  {
    std::lock_guard lk(mu_);
    over = machine_key_secure_dns_;
  }
  agent::NetMapFrame out = frame;
  if (over) out.secure_dns = std::move(over);
  return out;
}

// Token and origin follow the override: with one, the machine key's secret is used, and its URL
// too unless empty; without one, the device token goes with controlplane_url_. The override is
// read under two separate locks, and holding dns_mu_, as the callers here do, keeps
// SetMachineKeySecureDNS from changing it in between.
std::pair<agent::NetMapFrame, base::Error> ManagedOrchestrator::BindSecureDNS(
    const agent::NetMapFrame& frame) const {
  agent::NetMapFrame f = EffectiveDNSFrame(frame);
  std::string origin, token;
  {
    std::lock_guard lk(mu_);
    origin = controlplane_url_;
    if (machine_key_secure_dns_) {
      if (!machine_key_controlplane_url_.empty()) origin = machine_key_controlplane_url_;
      token = machine_key_secret_;
    } else {
      token = device_token_;
    }
  }
  return BindSecureDNSFrame(origin, token, std::move(f));
}

std::vector<std::string> ManagedOrchestrator::ApplyDNSFrame(const agent::NetMapFrame& frame) {
  std::lock_guard dns(dns_mu_);
  return ApplyDNSFrameLocked(frame);
}

std::vector<std::string> ManagedOrchestrator::ApplyDNSFrameLocked(const agent::NetMapFrame& frame) {
  // A binding error is logged without returning: the frame that comes back with it is still
  // applied.
  auto [bound, err] = BindSecureDNS(frame);
  if (err) {
    log::Error(
        "managed.secure_dns.invalid",
        {{"reason", "controlplane_origin_invalid"}, {"action", "fail_closed"}, {"err", err}});
  }
  if (!wiring_.dns) return bound.dns ? bound.dns->search_domains : std::vector<std::string>{};
  return wiring_.dns->Apply(bound);
}

void ManagedOrchestrator::SetMachineKeySecureDNS(std::optional<agent::NetMapSecureDNS> secure_dns) {
  std::shared_ptr<const agent::NetMapFrame> latest;
  std::optional<peer::Config> cfg;
  std::vector<peer::PeerConfig> peers;
  std::vector<base::Addr> dynamic_bypass;
  // Held from reading the latest frame until its settings are published: a frame stored
  // meanwhile is applied after this, never overwritten by the older one read here.
  std::lock_guard dns_lk(dns_mu_);
  {
    std::lock_guard lk(mu_);
    if (secure_dns) secure_dns->authorization.clear();
    // The poller repeats its answer every refresh (and "none" every minute without a key
    // file): the same override again changes nothing, so the DNS server's cache, the health
    // generation and the system's DNS settings are left alone.
    const bool same =
        secure_dns.has_value() == machine_key_secure_dns_.has_value() &&
        (!secure_dns || (secure_dns->resolver_url == machine_key_secure_dns_->resolver_url &&
                         secure_dns->fallback == machine_key_secure_dns_->fallback));
    machine_key_secure_dns_ = secure_dns;
    // Runs before the early return below, so clearing an override that is already absent still
    // wipes the secret and URL.
    if (!secure_dns) {
      machine_key_secret_.clear();
      machine_key_controlplane_url_.clear();
    }
    if (same) return;
    if (have_frame_) latest = latest_frame_;
    cfg = cfg_;
    peers = latest_peers_;
    dynamic_bypass = exit_dynamic_bypass_;
  }
  // With no frame yet, an empty one carries the override. mu_ must be free by now, since
  // EffectiveDNSFrame and BindSecureDNS lock it themselves.
  const agent::NetMapFrame frame = EffectiveDNSFrame(latest ? *latest : agent::NetMapFrame{});
  ApplyDNSFrameLocked(frame);
  if (!store_) return;
  // Settings are built from the frame before binding, so the token picked in BindSecureDNS is not
  // passed to them.
  std::optional<daemon::DNSSettings> dns =
      wiring_.dns ? wiring_.dns->Settings(frame) : std::nullopt;
  std::optional<daemon::ExitNetworkSettings> exit =
      wiring_.exit ? wiring_.exit->Settings(frame) : std::nullopt;
  store_->SetNetworkSettings(
      DesiredNetworkSettings(cfg, peers, std::move(dns), frame.self.overlay_ipv6, std::move(exit),
                             SettingsBypassRoutes(peers, dynamic_bypass, frame)));
}

void ManagedOrchestrator::RefreshDNSAfterNetworkChange() {
  if (!wiring_.dns) return;
  std::lock_guard dns(dns_mu_);
  std::shared_ptr<const agent::NetMapFrame> latest;
  {
    std::lock_guard lk(mu_);
    if (have_frame_) latest = latest_frame_;
  }
  auto [bound, err] = BindSecureDNS(latest ? *latest : agent::NetMapFrame{});
  if (err) {
    log::Error("managed.secure_dns.invalid", {{"reason", "controlplane_origin_invalid"},
                                              {"action", "fail_closed"},
                                              {"trigger", "network_change"},
                                              {"err", err}});
  }
  wiring_.dns->Refresh(bound);
}

}  // namespace corvane::managed
