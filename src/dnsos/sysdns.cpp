/*
 * Gathers the DNS servers the machine used before the overlay took over, looks up the secure-DNS
 * host through them, and hands both to callers as one snapshot. The applier forwards Prepare and
 * Refresh to a mutex-guarded capture object, while changes to the system's own DNS go to a
 * configurator that exists only when a link is given. Prepare fills the snapshot lazily, Refresh
 * replaces it as a whole, and clear empties it so that the next Prepare starts again. Each new
 * server list is also published process-wide.
 */
#include "dnsos/sysdns.h"

#include <algorithm>

#include "base/log.h"
#include "dnsos/capture.h"
#include "dnsos/physical.h"
#include "dnsos/target.h"

namespace corvane::dnsos {

namespace {

namespace log = base::log;

// The capture of this system, without the servers the applier itself points the system at.
CaptureFunc SystemCapture(CaptureFunc capture, std::vector<base::Addr> own) {
  if (!capture) capture = [] { return CaptureLinuxDNSResolvers(); };
  if (own.empty()) return capture;
  // Once the system points at the overlay, a plain capture would read those servers back as
  // physical ones. Entries that don't parse as addresses are kept.
  return [capture = std::move(capture),
          own = std::move(own)]() -> base::Result<std::vector<std::string>> {
    auto got = capture();
    if (!got) return got;
    std::vector<std::string> out;
    for (std::string& r : *got) {
      auto ip = ParseZonedAddr(r);
      if (ip && std::find(own.begin(), own.end(), ip->addr.Unmap()) != own.end()) continue;
      out.push_back(std::move(r));
    }
    return out;
  };
}

}  // namespace

ResolverCapture::ResolverCapture(bool accept_dns, CaptureFunc capture, ResolveHostFunc resolve_host)
    : accept_dns_(accept_dns),
      capture_(std::move(capture)),
      resolve_host_(std::move(resolve_host)) {}

void ResolverCapture::Prepare(const DNSFrame& frame) {
  if (!accept_dns_ || (!frame.has_dns && !frame.secure_dnsurl)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!fallback_captured_) {
    // Not retried until the next Refresh or clear, even when it fails.
    fallback_captured_ = true;
    // On failure the list stays empty, and the bootstrap below is still tried with it.
    auto got = capture_();
    if (!got) {
      log::Warn("sysdns.fallback.capture_failed", {{"err", got.error()}});
    } else {
      fallback_resolvers_ = *got;
      SetPhysicalResolvers(fallback_resolvers_);
    }
  }
  ResolveBootstrapLocked(frame);
}

void ResolverCapture::ResolveBootstrapLocked(const DNSFrame& frame) {
  if (!frame.secure_dnsurl) return;
  const std::string& url = *frame.secure_dnsurl;
  // Only the latest URL is remembered, so frames with A, B, then A again cause three lookups.
  if (bootstrap_resolved_ && bootstrap_resolver_url_ == url) return;
  // The attempt counts even when it fails: the same URL waits for Refresh or clear.
  bootstrap_resolved_ = true;
  bootstrap_resolver_url_ = url;
  // Cleared before anything can fail, so addresses of the previous URL are never paired with the
  // new one.
  bootstrap_i_ps_.clear();
  const auto host = SecureDNSHostname(url);
  if (!host) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBootstrapTimeout);
  auto got = resolve_host_(ctx, *host, fallback_resolvers_);
  cancel();
  if (!got) {
    log::Warn("sysdns.bootstrap.resolve_failed", {{"err", got.error()}});
    return;
  }
  bootstrap_i_ps_ = NormalizeBootstrapIPs(*got);
}

void ResolverCapture::Refresh(const DNSFrame& frame) {
  if (!accept_dns_ || (!frame.has_dns && !frame.secure_dnsurl)) return;
  // Capture and lookup run without the lock, so snapshot readers get the old values meanwhile
  // instead of waiting out the lookup.
  auto resolvers = capture_();
  if (!resolvers) {
    log::Warn(
        "sysdns.fallback.capture_failed",
        {{"err", resolvers.error()}, {"trigger", "network_change"}, {"action", "keep_previous"}});
    return;
  }
  // An empty list counts as a failed capture and keeps the previous snapshot.
  if (resolvers->empty()) return;
  std::vector<base::Addr> ips;
  if (frame.secure_dnsurl) {
    const auto host = SecureDNSHostname(*frame.secure_dnsurl);
    if (!host) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBootstrapTimeout);
    auto got = resolve_host_(ctx, *host, *resolvers);
    cancel();
    if (!got) {
      log::Warn("sysdns.bootstrap.resolve_failed",
                {{"err", got.error()}, {"trigger", "network_change"}, {"action", "keep_previous"}});
      return;
    }
    ips = NormalizeBootstrapIPs(*got);
    if (ips.empty()) return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Marks the work as done, so a later Prepare with the same URL neither captures nor resolves
    // again.
    fallback_captured_ = true;
    fallback_resolvers_ = *resolvers;
    bootstrap_resolved_ = frame.secure_dnsurl.has_value();
    bootstrap_resolver_url_ = frame.secure_dnsurl.value_or("");
    bootstrap_i_ps_ = ips;
  }
  SetPhysicalResolvers(*resolvers);
}

std::pair<std::vector<std::string>, std::vector<base::Addr>> ResolverCapture::ResolverSnapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return {fallback_resolvers_, bootstrap_i_ps_};
}

void ResolverCapture::clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fallback_captured_ = false;
    fallback_resolvers_.clear();
    bootstrap_resolved_ = false;
    bootstrap_resolver_url_.clear();
    bootstrap_i_ps_.clear();
  }
  SetPhysicalResolvers({});
}

// Members initialize in declaration order, so resolve_host is tested before it is moved into the
// snapshot.
SysDNSApplier::SysDNSApplier(bool accept_dns, CaptureFunc capture, ResolveHostFunc resolve_host,
                             std::optional<OwnedLinkDNS> link)
    : accept_dns_(accept_dns),
      resolve_host_present_(static_cast<bool>(resolve_host)),
      system_(link ? std::make_unique<SystemDNSConfigurator>(*link) : nullptr),
      snapshot_(accept_dns,
                SystemCapture(std::move(capture), link ? link->servers : std::vector<base::Addr>()),
                std::move(resolve_host)) {}

void SysDNSApplier::Apply(const DNSFrame& frame) {
  if (!accept_dns_ || !system_) return;
  // Apply returns nothing, so a failure is only logged; Reapply hands its error to the caller.
  if (base::Error err = system_->Apply(frame.search_domains))
    log::Warn("sysdns.apply_failed", {{"err", err}});
}

void SysDNSApplier::Prepare(const DNSFrame& frame) {
  snapshot_.Prepare(frame);
}

base::Error SysDNSApplier::Reapply() {
  if (!accept_dns_ || !system_) return {};
  return system_->Reapply();
}

void SysDNSApplier::Refresh(const DNSFrame& frame) {
  snapshot_.Refresh(frame);
}

std::pair<std::vector<std::string>, std::vector<base::Addr>> SysDNSApplier::ResolverSnapshot() {
  return snapshot_.ResolverSnapshot();
}

base::Error SysDNSApplier::clear() {
  // The snapshot is cleared even when Revert fails. The configurator then keeps its record, so
  // calling clear again retries the restore.
  base::Error err = system_ ? system_->Revert() : base::Error();
  snapshot_.clear();
  return err;
}

base::Error SysDNSApplier::Recover() {
  // Doesn't depend on accept_dns_: settings left by an earlier run are restored even if acceptance
  // is now off.
  return system_ ? system_->Recover() : base::Error();
}

std::unique_ptr<SysDNSApplier> NewSysDNSApplier(bool accept_dns, CaptureFunc capture,
                                                ResolveHostFunc resolve_host,
                                                std::optional<OwnedLinkDNS> link) {
  return std::make_unique<SysDNSApplier>(accept_dns, std::move(capture), std::move(resolve_host),
                                         std::move(link));
}

}  // namespace corvane::dnsos
