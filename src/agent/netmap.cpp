#include "agent/netmap.h"

#include "agent/json_decode.h"
#include "base/json.h"
#include "base/strings.h"

namespace corvane::agent {

namespace jsond {

using agent::NetMapLine;

CORVANE_RECORD(FilterRuleDst, F<&FilterRuleDst::resource_id>("resource_id"),
               F<&FilterRuleDst::net>("net"), F<&FilterRuleDst::ports>("ports"),
               F<&FilterRuleDst::proto>("proto"))
CORVANE_RECORD(FilterRule, F<&FilterRule::src_ips>("src_ips"),
               F<&FilterRule::dst_ports>("dst_ports"))
CORVANE_RECORD(NetMapResourceAuthenticationChallenge,
               F<&NetMapResourceAuthenticationChallenge::resource_id>("resource_id"),
               F<&NetMapResourceAuthenticationChallenge::resource_name>("resource_name"),
               F<&NetMapResourceAuthenticationChallenge::route_prefix>("route_prefix"),
               F<&NetMapResourceAuthenticationChallenge::reason>("reason"))
CORVANE_RECORD(NetMapResourceAccess, F<&NetMapResourceAccess::state>("state"),
               F<&NetMapResourceAccess::reason>("reason"),
               F<&NetMapResourceAccess::expires_at>("expires_at"),
               F<&NetMapResourceAccess::request_durations>("request_durations"),
               F<&NetMapResourceAccess::auto_approve>("auto_approve"))
CORVANE_RECORD(NetMapResource, F<&NetMapResource::id>("id"), F<&NetMapResource::name>("name"),
               F<&NetMapResource::type>("type"), F<&NetMapResource::address>("address"),
               F<&NetMapResource::alias>("alias"), F<&NetMapResource::site>("site"),
               F<&NetMapResource::site_online>("site_online"),
               F<&NetMapResource::routing_mode>("routing_mode"),
               F<&NetMapResource::hidden>("hidden"), F<&NetMapResource::browser_url>("browser_url"),
               F<&NetMapResource::access>("access"))
CORVANE_RECORD(NetMapSiteResource, F<&NetMapSiteResource::id>("id"),
               F<&NetMapSiteResource::name>("name"), F<&NetMapSiteResource::type>("type"),
               F<&NetMapSiteResource::address>("address"))
CORVANE_RECORD(NetMapPrivilegedSSH, F<&NetMapPrivilegedSSH::usernames>("usernames"),
               F<&NetMapPrivilegedSSH::ca_public_key>("ca_public_key"),
               F<&NetMapPrivilegedSSH::ca_fingerprint>("ca_fingerprint"))
CORVANE_RECORD(NetMapPrivilegedKubernetes,
               F<&NetMapPrivilegedKubernetes::ca_certificate>("ca_certificate"),
               F<&NetMapPrivilegedKubernetes::ca_fingerprint>("ca_fingerprint"))
CORVANE_RECORD(NetMapPrivilegedWebAppRule, F<&NetMapPrivilegedWebAppRule::action>("action"),
               F<&NetMapPrivilegedWebAppRule::groups>("groups"),
               F<&NetMapPrivilegedWebAppRule::methods>("methods"),
               F<&NetMapPrivilegedWebAppRule::paths>("paths"))
CORVANE_RECORD(NetMapPrivilegedWebApp, F<&NetMapPrivilegedWebApp::upstream>("upstream"),
               F<&NetMapPrivilegedWebApp::ca_certificate>("ca_certificate"),
               F<&NetMapPrivilegedWebApp::ca_fingerprint>("ca_fingerprint"),
               F<&NetMapPrivilegedWebApp::insecure_skip_verify>("insecure_skip_verify"),
               F<&NetMapPrivilegedWebApp::issuer>("issuer"),
               F<&NetMapPrivilegedWebApp::rules>("rules"))
CORVANE_RECORD(NetMapPrivilegedResource, F<&NetMapPrivilegedResource::id>("id"),
               F<&NetMapPrivilegedResource::name>("name"),
               F<&NetMapPrivilegedResource::protocol>("protocol"),
               F<&NetMapPrivilegedResource::address>("address"),
               F<&NetMapPrivilegedResource::port>("port"),
               F<&NetMapPrivilegedResource::host_names>("host_names"),
               F<&NetMapPrivilegedResource::allowed_sources>("allowed_sources"),
               F<&NetMapPrivilegedResource::ssh>("ssh"),
               F<&NetMapPrivilegedResource::kubernetes>("kubernetes"),
               F<&NetMapPrivilegedResource::web_app>("web_app"))
CORVANE_RECORD(NetMapSSHHostAuthority, F<&NetMapSSHHostAuthority::public_key>("public_key"),
               F<&NetMapSSHHostAuthority::hosts>("hosts"))
CORVANE_RECORD(NetMapPrivilegedIdentity, F<&NetMapPrivilegedIdentity::source>("source"),
               F<&NetMapPrivilegedIdentity::user>("user"),
               F<&NetMapPrivilegedIdentity::groups>("groups"),
               F<&NetMapPrivilegedIdentity::group_ids>("group_ids"))
CORVANE_RECORD(NetMapKubernetesCluster, F<&NetMapKubernetesCluster::id>("id"),
               F<&NetMapKubernetesCluster::name>("name"),
               F<&NetMapKubernetesCluster::server>("server"),
               F<&NetMapKubernetesCluster::ca_certificate>("ca_certificate"))

// "packet_filter": present unless absent or null, so that an empty list can be told apart
// from no filter at all.
const Type& PacketFilterType() {
  static const Type kT{.name = "array",
                       .null =
                           [](void* p) {
                             auto* s = static_cast<NetMapSelf*>(p);
                             s->packet_filter.clear();
                             s->packet_filter_present = false;
                           },
                       .emplace = [](void* p) -> void* {
                         auto* s = static_cast<NetMapSelf*>(p);
                         s->packet_filter_present = true;
                         return &s->packet_filter;
                       },
                       .inner = &TypeFor<std::vector<FilterRule>>()};
  return kT;
}

CORVANE_RECORD(
    NetMapSelf, F<&NetMapSelf::overlay_ipv4>("overlay_ipv4"),
    (Field{"packet_filter", &PacketFilterType(), [](void* o) -> void* { return o; }}),
    F<&NetMapSelf::hostname>("hostname"), F<&NetMapSelf::gateway>("gateway"),
    F<&NetMapSelf::connector_domains>("connector_domains"),
    F<&NetMapSelf::connector_public_domains>("connector_public_domains"),
    F<&NetMapSelf::connector_excluded_domains>("connector_excluded_domains"),
    F<&NetMapSelf::connector_translation_prefix>("connector_translation_prefix"),
    F<&NetMapSelf::overlay_ipv6>("overlay_ipv6"), F<&NetMapSelf::relay_ticket>("relay_ticket"),
    F<&NetMapSelf::probe_subnets>("probe_subnets"),
    F<&NetMapSelf::bypass_prefixes>("bypass_prefixes"),
    F<&NetMapSelf::resource_authentication_challenges>("resource_authentication_challenges"),
    F<&NetMapSelf::resources>("resources"), F<&NetMapSelf::mfa_enrolled>("mfa_enrolled"),
    F<&NetMapSelf::site_resources>("site_resources"),
    F<&NetMapSelf::privileged_resources>("privileged_resources"),
    F<&NetMapSelf::ssh_host_authorities>("ssh_host_authorities"),
    F<&NetMapSelf::privileged_identities>("privileged_identities"),
    F<&NetMapSelf::kubernetes_clusters>("kubernetes_clusters"))
CORVANE_RECORD(
    NetMapPeer, F<&NetMapPeer::device_id>("device_id"), F<&NetMapPeer::public_key>("public_key"),
    F<&NetMapPeer::overlay_ipv4>("overlay_ipv4"), F<&NetMapPeer::endpoint>("endpoint"),
    F<&NetMapPeer::private_ipv4>("private_ipv4"), F<&NetMapPeer::public_ipv6>("public_ipv6"),
    F<&NetMapPeer::presence>("presence"), F<&NetMapPeer::last_seen_at>("last_seen_at"),
    F<&NetMapPeer::allowed_ips>("allowed_ips"), F<&NetMapPeer::hostname>("hostname"),
    F<&NetMapPeer::overlay_ipv6>("overlay_ipv6"), F<&NetMapPeer::home_region>("home_region"),
    F<&NetMapPeer::relay_node_id>("relay_node_id"),
    F<&NetMapPeer::wire_guard_port>("wireguard_port"), F<&NetMapPeer::user_id>("user_id"))
CORVANE_RECORD(NetMapInfra, F<&NetMapInfra::endpoint>("endpoint"))
CORVANE_RECORD(NetMapDNSRecord, F<&NetMapDNSRecord::name>("name"),
               F<&NetMapDNSRecord::type>("type"), F<&NetMapDNSRecord::value>("value"))
CORVANE_RECORD(NetMapDNS, F<&NetMapDNS::resolvers>("resolvers"), F<&NetMapDNS::routes>("routes"),
               F<&NetMapDNS::search_domains>("search_domains"),
               F<&NetMapDNS::private_zones>("private_zones"),
               F<&NetMapDNS::extra_records>("extra_records"),
               F<&NetMapDNS::override_local_dns>("override_local_dns"))
CORVANE_RECORD(NetMapSecureDNS, F<&NetMapSecureDNS::resolver_url>("resolver_url"),
               F<&NetMapSecureDNS::fallback>("fallback"))
CORVANE_RECORD(NetMapExitAvailable, F<&NetMapExitAvailable::id>("id"),
               F<&NetMapExitAvailable::name>("name"))
CORVANE_RECORD(NetMapExitSelection, F<&NetMapExitSelection::network_id>("network_id"),
               F<&NetMapExitSelection::node_device_id>("node_device_id"),
               F<&NetMapExitSelection::lease_expires_at>("lease_expires_at"))

const Type& UnavailableReasonType() {
  static const Type kT{.name = "string", .str = [](void* p, std::string_view s) {
                         auto* out = static_cast<std::string*>(p);
                         if (s == "plan_not_included" || s == "none_available") {
                           out->assign(s);
                         } else {
                           out->clear();
                         }
                         return true;
                       }};
  return kT;
}

CORVANE_RECORD(NetMapExit, F<&NetMapExit::available>("available"),
               F<&NetMapExit::requested_network_id>("requested_network_id"),
               F<&NetMapExit::requested_network_name>("requested_network_name"),
               FT<&NetMapExit::unavailable_reason>("unavailable_reason", UnavailableReasonType()),
               F<&NetMapExit::selection>("selection"))
CORVANE_RECORD(NetMapExitNode, F<&NetMapExitNode::network_id>("network_id"),
               F<&NetMapExitNode::protected_prefixes>("protected_prefixes"),
               F<&NetMapExitNode::client_device_ids>("client_device_ids"))

const Type& WeightType() {
  static const Type kT{.name = "int", .i64 = [](void* p, std::int64_t v) {
                         *static_cast<int*>(p) = NormalizeRelayWeight(v);
                         return true;
                       }};
  return kT;
}

CORVANE_RECORD(NetMapRelayNode, F<&NetMapRelayNode::node_id>("node_id"),
               F<&NetMapRelayNode::hostname>("hostname"),
               F<&NetMapRelayNode::relay_port>("relay_port"),
               F<&NetMapRelayNode::stun_port>("stun_port"),
               FT<&NetMapRelayNode::weight>("weight", WeightType()),
               FT<&NetMapRelayNode::ipv4>("ipv4", AddrType(true)),
               FT<&NetMapRelayNode::ipv6>("ipv6", AddrType(false)))
CORVANE_RECORD(NetMapRelayRegion, F<&NetMapRelayRegion::code>("code"),
               F<&NetMapRelayRegion::nodes>("nodes"))
CORVANE_RECORD(NetMapRelayMap, F<&NetMapRelayMap::regions>("regions"))
CORVANE_RECORD(NetMapLine, F2<&NetMapLine::frame, &NetMapFrame::version>("version"),
               F2<&NetMapLine::frame, &NetMapFrame::self>("self"),
               F2<&NetMapLine::frame, &NetMapFrame::peers>("peers"),
               F2<&NetMapLine::frame, &NetMapFrame::relay>("relay"),
               F2<&NetMapLine::frame, &NetMapFrame::stun>("stun"),
               F2<&NetMapLine::frame, &NetMapFrame::dns>("dns"),
               F2<&NetMapLine::frame, &NetMapFrame::secure_dns>("secure_dns"),
               F2<&NetMapLine::frame, &NetMapFrame::exit>("exit"),
               F2<&NetMapLine::frame, &NetMapFrame::exit_node>("exit_node"),
               F2<&NetMapLine::frame, &NetMapFrame::relay_map>("relay_map"),
               F<&NetMapLine::keepalive>("keepalive"))

#undef CORVANE_RECORD

}  // namespace jsond

int NormalizeRelayWeight(std::int64_t weight) {
  return weight >= 1 && weight <= 100 ? static_cast<int>(weight) : 100;
}

base::Addr ParseRelayNodeAddr(std::string_view text, bool want_v4) {
  auto a = base::Addr::Parse(text);
  if (!a) return {};
  return (want_v4 ? a->Is4() : a->Is6()) ? *a : base::Addr();
}

base::Result<NetMapLine> DecodeNetMapLine(std::string_view line) {
  NetMapLine out;
  if (base::Error err = jsond::Decode(line, out)) return err;
  return out;
}

}  // namespace corvane::agent
