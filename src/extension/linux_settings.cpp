#include "extension/linux_settings.h"

#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/log.h"
#include "dnsos/message.h"
#include "dnsos/resolved_bus.h"
#include "netlink/rtnl.h"
#include "sockmark/sockmark.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::extension {

int MaskLength(std::string_view mask) {
  auto v = tunnelsettings::ParseDottedQuad(mask);
  if (!v) return -1;
  const int len = std::countl_one(*v);
  if (len < 32 && (*v << len) != 0) return -1;
  return len;
}

namespace {

base::Result<base::Prefix> V4(const std::string& addr, const std::string& mask) {
  const int len = MaskLength(mask);
  if (len < 0) return base::Errorf("invalid subnet mask %q", mask);
  auto a = base::Addr::Parse(addr);
  if (!a || !a->Is4()) return base::Errorf("invalid IPv4 address %q", addr);
  return base::Prefix(*a, len);
}

base::Result<base::Prefix> V6(const std::string& addr, int len) {
  auto a = base::Addr::Parse(addr);
  if (!a || !a->Is6() || len < 0 || len > 128) return base::Errorf("invalid IPv6 prefix %q", addr);
  return base::Prefix(*a, len);
}

netlink::Rule RuleFor(int family, std::uint32_t table, std::uint32_t priority) {
  return {.family = family,
          .mark = sockmark::kMark,
          .mask = sockmark::kMarkMask,
          .invert = true,
          .table = table,
          .priority = priority};
}

// Domains that are not domain names are outside input gone wrong: left out, and said so.
std::vector<std::string> ValidDomains(const std::vector<std::string>& in, const char* what) {
  std::vector<std::string> out;
  for (const std::string& d : in) {
    if (dnsos::IsDomainName(d)) {
      out.push_back(d);
    } else {
      base::log::Error("tunnel_provider.dns.domain_refused", {{"kind", what}, {"domain", d}});
    }
  }
  return out;
}

bool Contains(const std::vector<base::Prefix>& v, const base::Prefix& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// Removals that find nothing to remove (the interface went first) are not worth a line.
void Warn(const char* what, const base::Error& err) {
  if (err && !err.IsErrno(ESRCH) && !err.IsErrno(ENOENT) && !err.IsErrno(EADDRNOTAVAIL) &&
      !err.IsErrno(ENODEV))
    base::log::Warn("tunnel_provider.network_settings.clear_failed",
                    {{"what", what}, {"err", err}});
}

base::Result<std::vector<base::Prefix>> InterfaceAddresses(int ifindex) {
  auto interfaces = netlink::ListInterfaces();
  if (!interfaces) return interfaces.error();
  std::vector<base::Prefix> out;
  for (const netlink::Interface& i : *interfaces) {
    if (i.index != ifindex) continue;
    for (const netlink::InterfaceAddr& a : i.addrs)
      out.push_back(base::Prefix(a.addr, a.prefix_len));
  }
  return out;
}

// What the kernel holds after an apply, checked against what was asked for: an address or
// route that went away with another one is an error, never reported as applied.
base::Error Verify(int ifindex, std::uint32_t table, const std::vector<base::Prefix>& addrs,
                   const std::vector<base::Prefix>& routes,
                   const std::vector<base::Prefix>& throws) {
  auto present = InterfaceAddresses(ifindex);
  if (!present) return base::Errorf("list addresses: %w", present.error());
  for (const base::Prefix& a : addrs) {
    if (!Contains(*present, a)) return base::Errorf("address %s missing after apply", a.String());
  }
  for (int family : {AF_INET, AF_INET6}) {
    auto in_table = netlink::TableRoutes(family, table);
    if (!in_table) return base::Errorf("list routes: %w", in_table.error());
    auto has = [&](const base::Prefix& p, bool is_throw) {
      return std::any_of(in_table->begin(), in_table->end(), [&](const netlink::TableRoute& r) {
        return r.dst == p && r.is_throw == is_throw;
      });
    };
    for (const base::Prefix& r : routes) {
      if (r.Addr().Is4() == (family == AF_INET) && !has(r, false))
        return base::Errorf("route %s missing after apply", r.String());
    }
    for (const base::Prefix& r : throws) {
      if (r.Addr().Is4() == (family == AF_INET) && !has(r, true))
        return base::Errorf("throw route %s missing after apply", r.String());
    }
  }
  return {};
}

}  // namespace

LinuxSettingsApplier::LinuxSettingsApplier(std::string ifname, Options options)
    : ifname_(std::move(ifname)), options_(options) {}

LinuxSettingsApplier::~LinuxSettingsApplier() = default;

base::Error LinuxSettingsApplier::Apply(const NetworkSettings& ns) {
  auto idx = netlink::LinkIndex(ifname_);
  if (!idx) return base::Errorf("interface %s: %w", ifname_, idx.error());
  if (*idx != ifindex_) {
    // A new interface: what the last apply added went with the old one.
    Clear();
    ifindex_ = *idx;
  }

  // Everything is checked before the first change, so a refused record changes nothing.
  std::vector<base::Prefix> addrs, routes, throws;
  if (ns.ipv4.addresses.size() != ns.ipv4.subnet_masks.size())
    return base::Errorf("addresses and subnet masks differ in number");
  for (std::size_t i = 0; i < ns.ipv4.addresses.size(); ++i) {
    auto p = V4(ns.ipv4.addresses[i], ns.ipv4.subnet_masks[i]);
    if (!p) return p.error();
    // The host addresses after the interface's own are the overlay's service addresses (its
    // DNS server). Linux delivers packets for an interface address locally, where nothing
    // listens, so they become host routes into the tunnel instead: the daemon answers them
    // inside the tunnel.
    if (i > 0 && p->Bits() == 32) {
      routes.push_back(*p);
      continue;
    }
    addrs.push_back(*p);
  }
  for (const IPv4Route& r : ns.ipv4.included_routes) {
    auto p = V4(r.destination, r.subnet_mask);
    if (!p) return p.error();
    routes.push_back(p->Masked());
  }
  for (const IPv4Route& r : ns.ipv4.excluded_routes) {
    auto p = V4(r.destination, r.subnet_mask);
    if (!p) return p.error();
    throws.push_back(p->Masked());
  }
  if (ns.ipv6) {
    if (ns.ipv6->addresses.size() != ns.ipv6->prefix_lengths.size())
      return base::Errorf("IPv6 addresses and prefix lengths differ in number");
    for (std::size_t i = 0; i < ns.ipv6->addresses.size(); ++i) {
      auto p = V6(ns.ipv6->addresses[i], ns.ipv6->prefix_lengths[i]);
      if (!p) return p.error();
      addrs.push_back(*p);
    }
    for (const IPv6Route& r : ns.ipv6->included_routes) {
      auto p = V6(r.destination, r.prefix_length);
      if (!p) return p.error();
      routes.push_back(p->Masked());
    }
    for (const IPv6Route& r : ns.ipv6->excluded_routes) {
      auto p = V6(r.destination, r.prefix_length);
      if (!p) return p.error();
      throws.push_back(p->Masked());
    }
  }
  std::vector<base::Addr> servers;
  if (ns.dns) {
    for (const std::string& s : ns.dns->servers) {
      auto a = base::Addr::Parse(s);
      if (!a) return base::Errorf("invalid DNS server %q", s);
      servers.push_back(*a);
    }
  }

  // Each apply changes only what differs from the last one: new routes go in before stale
  // ones come out, so traffic to a destination that stays routed never sees a gap.
  if (base::Error err = netlink::SetLinkMTU(ifindex_, ns.mtu))
    return base::Errorf("set MTU %d: %w", ns.mtu, err);
  // Stale addresses go first: a new address in the subnet of an old one would become its
  // secondary, and unless promote_secondaries is set the kernel deletes the secondaries
  // with their primary. Whatever went with a removed one is put back from what is there.
  std::erase_if(addresses_, [&](const base::Prefix& a) {
    if (Contains(addrs, a)) return false;
    Warn("address", netlink::DelAddress(ifindex_, a));
    return true;
  });
  auto present = InterfaceAddresses(ifindex_);
  if (!present) return base::Errorf("list addresses: %w", present.error());
  for (const base::Prefix& a : addrs) {
    if (Contains(*present, a)) continue;
    base::Error err = netlink::AddAddress(ifindex_, a);
    if (err && !err.IsErrno(EEXIST)) return base::Errorf("add address %s: %w", a.String(), err);
    if (!Contains(addresses_, a)) addresses_.push_back(a);
  }
  if (base::Error err = netlink::SetLinkUp(ifindex_, true))
    return base::Errorf("bring %s up: %w", ifname_, err);
  const base::Addr src4 = addrs.empty() ? base::Addr() : addrs.front().Addr();
  if (src4 != route_source_) {
    // The kernel drops routes whose source address goes away; re-add them with the new one.
    for (const base::Prefix& r : routes_)
      Warn("route", netlink::DelRoute(ifindex_, r, options_.table));
    routes_.clear();
    route_source_ = src4;
  }
  for (const base::Prefix& r : routes) {
    if (Contains(routes_, r)) continue;
    base::Error err =
        netlink::AddRoute(ifindex_, r, options_.table, r.Addr().Is4() ? src4 : base::Addr());
    if (err && !err.IsErrno(EEXIST)) return base::Errorf("add route %s: %w", r.String(), err);
    if (!err) routes_.push_back(r);
  }
  for (const base::Prefix& r : throws) {
    if (Contains(throws_, r)) continue;
    base::Error err = netlink::AddThrowRoute(r, options_.table);
    if (err && !err.IsErrno(EEXIST)) return base::Errorf("add throw route %s: %w", r.String(), err);
    if (!err) throws_.push_back(r);
  }
  std::vector<int> families{AF_INET};
  if (ns.ipv6) families.push_back(AF_INET6);
  for (int family : families) {
    if (std::find(rule_families_.begin(), rule_families_.end(), family) != rule_families_.end())
      continue;
    base::Error err = netlink::AddRule(RuleFor(family, options_.table, options_.rule_priority));
    if (err && !err.IsErrno(EEXIST)) return base::Errorf("add rule: %w", err);
    if (!err) rule_families_.push_back(family);
  }
  std::erase_if(rule_families_, [&](int family) {
    if (std::find(families.begin(), families.end(), family) != families.end()) return false;
    Warn("rule", netlink::DelRule(RuleFor(family, options_.table, options_.rule_priority)));
    return true;
  });
  std::erase_if(throws_, [&](const base::Prefix& r) {
    if (Contains(throws, r)) return false;
    Warn("throw route", netlink::DelThrowRoute(r, options_.table));
    return true;
  });
  std::erase_if(routes_, [&](const base::Prefix& r) {
    if (Contains(routes, r)) return false;
    Warn("route", netlink::DelRoute(ifindex_, r, options_.table));
    return true;
  });
  if (base::Error err = Verify(ifindex_, options_.table, addrs, routes, throws)) return err;

  const bool file_dns = ns.dns && !options_.use_resolved && !options_.dns_state_path.empty();
  if (resolv_conf_ && (!file_dns || servers != dns_servers_)) {
    Warn("resolv.conf", resolv_conf_->Revert());
    resolv_conf_.reset();
  }
  if (file_dns) {
    if (!resolv_conf_) {
      resolv_conf_ = std::make_unique<dnsos::SystemDNSConfigurator>(
          dnsos::OwnedLinkDNS{ifname_, servers, options_.dns_state_path, options_.resolv_conf_path,
                              "corvane-extension"});
      dns_servers_ = servers;
    }
    if (base::Error err = resolv_conf_->Apply(ValidDomains(ns.dns->search_domains, "search")))
      return base::Errorf("set DNS: %w", err);
  }
  if (ns.dns && options_.use_resolved) {
    dns_set_ = true;
    if (base::Error err = dnsos::ResolvedSetLinkSplit(
            ifindex_, servers, ValidDomains(ns.dns->search_domains, "search"),
            ValidDomains(ns.dns->match_domains, "match")))
      return base::Errorf("set DNS: %w", err);
  } else if (dns_set_) {
    Warn("dns", dnsos::ResolvedRevertLink(ifindex_));
    dns_set_ = false;
  }
  return {};
}

void LinuxSettingsApplier::Clear() {
  if (dns_set_) Warn("dns", dnsos::ResolvedRevertLink(ifindex_));
  if (resolv_conf_) Warn("resolv.conf", resolv_conf_->Revert());
  resolv_conf_.reset();
  dns_servers_.clear();
  dns_set_ = false;
  for (int family : rule_families_)
    Warn("rule", netlink::DelRule(RuleFor(family, options_.table, options_.rule_priority)));
  rule_families_.clear();
  for (const base::Prefix& r : throws_)
    Warn("throw route", netlink::DelThrowRoute(r, options_.table));
  throws_.clear();
  for (const base::Prefix& r : routes_)
    Warn("route", netlink::DelRoute(ifindex_, r, options_.table));
  routes_.clear();
  route_source_ = {};
  for (const base::Prefix& a : addresses_) Warn("address", netlink::DelAddress(ifindex_, a));
  addresses_.clear();
}

base::Error LinuxSettingsApplier::RecoverDNS() {
  if (options_.dns_state_path.empty()) return {};
  dnsos::SystemDNSConfigurator c(dnsos::OwnedLinkDNS{
      ifname_, {}, options_.dns_state_path, options_.resolv_conf_path, "corvane-extension"});
  return c.Recover();
}

}  // namespace corvane::extension
