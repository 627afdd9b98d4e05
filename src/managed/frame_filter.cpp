// The engine's packet filter and the resource-authentication challenges of a frame.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "managed/frame.h"

namespace corvane::managed {

namespace log = base::log;

std::optional<ExitEgressSpace> ExitEgress(const agent::NetMapFrame& frame) {
  if (!frame.ExitNode || frame.ExitNode->NetworkID.empty()) return std::nullopt;
  const agent::NetMapExitNode& node = *frame.ExitNode;
  ExitEgressSpace out;
  const std::set<std::string> ids(node.ClientDeviceIDs.begin(), node.ClientDeviceIDs.end());
  for (const agent::NetMapPeer& p : frame.Peers) {
    if (ids.count(p.DeviceID) == 0) continue;
    auto a = base::ParseAddr(p.OverlayIPv4);
    if (!a.ok() || !a->Is4()) continue;
    out.clients.insert(base::Prefix(*a, 32));
  }
  std::vector<base::Prefix> protect;
  for (const std::string& text : ProtectedExitPrefixes(node.ProtectedPrefixes)) {
    if (auto p = base::ParsePrefix(text); p.ok()) protect.push_back(*p);
  }
  out.egress = IPv4Outside(base::MustParsePrefix("0.0.0.0/0"), protect);
  return out;
}

bool PrefixesWithin(const std::vector<std::string>& sources, const std::set<base::Prefix>& set) {
  if (sources.empty()) return false;
  for (const std::string& s : sources) {
    auto p = base::ParsePrefix(s);
    if (!p.ok() || set.count(p->Masked()) == 0) return false;
  }
  return true;
}

namespace {

void IPv4OutsideInto(base::Prefix prefix, std::vector<base::Prefix> protect,
                     std::vector<std::string>& out) {
  // Only the protected prefixes that overlap this one matter below it.
  std::erase_if(protect, [&](const base::Prefix& q) { return !q.Overlaps(prefix); });
  if (protect.empty()) {
    out.push_back(prefix.String());
    return;
  }
  for (const base::Prefix& q : protect) {
    if (q.Bits() <= prefix.Bits() && q.Contains(prefix.Addr())) return;
  }
  // Some protected prefix lies strictly inside: split (never past /32, where it would
  // have been wholly protected).
  const int bits = prefix.Bits() + 1;
  const std::uint32_t base = prefix.Addr().As4Uint32();
  const std::uint32_t upper = base | (std::uint32_t{1} << (32 - bits));
  IPv4OutsideInto(base::Prefix(base::Addr::From4(base), bits), protect, out);
  IPv4OutsideInto(base::Prefix(base::Addr::From4(upper), bits), std::move(protect), out);
}

}  // namespace

std::vector<std::string> IPv4Outside(base::Prefix prefix, std::span<const base::Prefix> protect) {
  std::vector<std::string> out;
  if (!prefix.IsValid() || !prefix.Addr().Is4()) return out;
  std::vector<base::Prefix> list;
  for (const base::Prefix& q : protect) {
    if (q.IsValid() && q.Addr().Is4()) list.push_back(q.Masked());
  }
  IPv4OutsideInto(prefix.Masked(), std::move(list), out);
  return out;
}

std::shared_ptr<filter::Filter> FramePacketFilter(std::span<const filter::Blocked> blocked,
                                                  const agent::NetMapFrame& frame) {
  std::shared_ptr<filter::Filter> f;
  if (!frame.Self.PacketFilterPresent) {
    log::Warn("managed.packet_filter.missing",
              {{"action", "deny_all"}, {"reason", "frame_without_packet_filter"}});
    f = filter::New({});
  } else {
    const std::optional<ExitEgressSpace> exit = ExitEgress(frame);
    std::vector<filter::RuleSpec> specs;
    specs.reserve(frame.Self.PacketFilter.size());
    for (const agent::FilterRule& rule : frame.Self.PacketFilter) {
      filter::RuleSpec spec;
      spec.SrcIPs = rule.SrcIPs;
      const bool exit_client =
          exit && !exit->egress.empty() && PrefixesWithin(rule.SrcIPs, exit->clients);
      for (const agent::FilterRuleDst& d : rule.DstPorts) {
        if (exit_client && d.Net == "0.0.0.0/0") {
          for (const std::string& net : exit->egress)
            spec.DstPorts.push_back({d.ResourceID, net, d.Ports, d.Proto});
          continue;
        }
        spec.DstPorts.push_back({d.ResourceID, d.Net, d.Ports, d.Proto});
      }
      specs.push_back(std::move(spec));
    }
    auto [rules, errs] = filter::ParseRules(specs);
    WarnBudget warn;
    for (const base::Error& err : errs) {
      warn.Log(base::LogLevel::kWarn, "managed.packet_filter_rule.skipped",
               {{"reason", "invalid"}, {"err", err}});
    }
    f = filter::New(std::move(rules));
  }
  if (!blocked.empty()) {
    std::vector<filter::Blocked> once;
    std::unordered_set<filter::Blocked, filter::BlockedHash> seen;
    for (const filter::Blocked& b : blocked) {
      if (seen.insert(b).second) once.push_back(b);
    }
    f->Block(once);
  }
  return f;
}

std::vector<tunnel::ResourceAuthenticationChallenge> FrameResourceAuthenticationChallenges(
    const agent::NetMapFrame& frame) {
  std::vector<tunnel::ResourceAuthenticationChallenge> out;
  WarnBudget warn;
  for (const agent::NetMapResourceAuthenticationChallenge& c :
       frame.Self.ResourceAuthenticationChallenges) {
    if (!base::ParsePrefix(c.RoutePrefix).ok()) {
      warn.Log(base::LogLevel::kWarn, "managed.resource_auth.skipped",
               {{"reason", "invalid_route_prefix"},
                {"resource_id", c.ResourceID},
                {"route_prefix", c.RoutePrefix}});
      continue;
    }
    out.push_back({c.ResourceID, c.ResourceName, c.RoutePrefix, c.Reason});
  }
  return out;
}

}  // namespace corvane::managed
