// The engine's packet filter and the resource-authentication challenges of a frame.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "managed/frame.h"

namespace corvane::managed {

namespace log = base::log;

std::optional<ExitEgressSpace> ExitEgress(const agent::NetMapFrame& frame) {
  if (!frame.exit_node || frame.exit_node->network_id.empty()) return std::nullopt;
  const agent::NetMapExitNode& node = *frame.exit_node;
  ExitEgressSpace out;
  const std::set<std::string> ids(node.client_device_ids.begin(), node.client_device_ids.end());
  for (const agent::NetMapPeer& p : frame.peers) {
    if (ids.count(p.device_id) == 0) continue;
    auto a = base::ParseAddr(p.overlay_ipv4);
    if (!a.ok() || !a->Is4()) continue;
    out.clients.insert(base::Prefix(*a, 32));
  }
  std::vector<base::Prefix> protect;
  for (const std::string& text : ProtectedExitPrefixes(node.protected_prefixes)) {
    if (auto p = base::ParsePrefix(text); p.ok()) protect.push_back(*p);
  }
  out.egress = IPv4Outside(base::MustParsePrefix("0.0.0.0/0"), protect);
  return out;
}

// Tests exact membership after masking, not containment: a /24 source fails even if the set holds
// a /16 around it or a /32 for each of its hosts. One unparsable source fails the whole list, as
// does an empty list.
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
    // A protected prefix at least as wide covers this one completely, so nothing is emitted.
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
  // An absent filter is told apart from a present but empty rule list: both yield a filter without
  // rules, but the absent one is logged.
  if (!frame.self.packet_filter_present) {
    log::Warn("managed.packet_filter.missing",
              {{"action", "deny_all"}, {"reason", "frame_without_packet_filter"}});
    f = filter::New({});
  } else {
    const std::optional<ExitEgressSpace> exit = ExitEgress(frame);
    std::vector<filter::RuleSpec> specs;
    specs.reserve(frame.self.packet_filter.size());
    for (const agent::FilterRule& rule : frame.self.packet_filter) {
      filter::RuleSpec spec;
      spec.src_ips = rule.src_ips;
      const bool exit_client =
          exit && !exit->egress.empty() && PrefixesWithin(rule.src_ips, exit->clients);
      for (const agent::FilterRuleDst& d : rule.dst_ports) {
        // Matches the literal text only. The entry becomes one per egress prefix, each with the
        // same resource, ports and protocol; the rule's other destinations stay as they are. A
        // rule with even one source that is not an exit client is not narrowed.
        if (exit_client && d.net == "0.0.0.0/0") {
          for (const std::string& net : exit->egress)
            spec.dst_ports.push_back({d.resource_id, net, d.ports, d.proto});
          continue;
        }
        spec.dst_ports.push_back({d.resource_id, d.net, d.ports, d.proto});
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
  // Duplicates are dropped in first-seen order. Blocking happens before the filter is returned, so
  // the caller never holds it without these blocks.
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
       frame.self.resource_authentication_challenges) {
    if (!base::ParsePrefix(c.route_prefix).ok()) {
      warn.Log(base::LogLevel::kWarn, "managed.resource_auth.skipped",
               {{"reason", "invalid_route_prefix"},
                {"resource_id", c.resource_id},
                {"route_prefix", c.route_prefix}});
      continue;
    }
    // The prefix was parsed just to validate it; the frame's original text is what gets passed on.
    out.push_back({c.resource_id, c.resource_name, c.route_prefix, c.reason});
  }
  return out;
}

}  // namespace corvane::managed
