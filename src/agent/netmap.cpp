#include "agent/netmap.h"

#include "agent/json_decode.h"
#include "base/json.h"
#include "base/strings.h"

namespace corvane::agent {

namespace jsond {

using agent::NetMapLine;

CORVANE_RECORD(FilterRuleDst, F<&FilterRuleDst::ResourceID>("resource_id"),
               F<&FilterRuleDst::Net>("net"), F<&FilterRuleDst::Ports>("ports"),
               F<&FilterRuleDst::Proto>("proto"))
CORVANE_RECORD(FilterRule, F<&FilterRule::SrcIPs>("src_ips"), F<&FilterRule::DstPorts>("dst_ports"))
CORVANE_RECORD(NetMapResourceAuthenticationChallenge,
               F<&NetMapResourceAuthenticationChallenge::ResourceID>("resource_id"),
               F<&NetMapResourceAuthenticationChallenge::ResourceName>("resource_name"),
               F<&NetMapResourceAuthenticationChallenge::RoutePrefix>("route_prefix"),
               F<&NetMapResourceAuthenticationChallenge::Reason>("reason"))
CORVANE_RECORD(NetMapResourceAccess, F<&NetMapResourceAccess::State>("state"),
               F<&NetMapResourceAccess::Reason>("reason"),
               F<&NetMapResourceAccess::ExpiresAt>("expires_at"),
               F<&NetMapResourceAccess::RequestDurations>("request_durations"),
               F<&NetMapResourceAccess::AutoApprove>("auto_approve"))
CORVANE_RECORD(NetMapResource, F<&NetMapResource::ID>("id"), F<&NetMapResource::Name>("name"),
               F<&NetMapResource::Type>("type"), F<&NetMapResource::Address>("address"),
               F<&NetMapResource::Alias>("alias"), F<&NetMapResource::Site>("site"),
               F<&NetMapResource::SiteOnline>("site_online"),
               F<&NetMapResource::RoutingMode>("routing_mode"),
               F<&NetMapResource::Hidden>("hidden"), F<&NetMapResource::BrowserURL>("browser_url"),
               F<&NetMapResource::Access>("access"))
CORVANE_RECORD(NetMapSiteResource, F<&NetMapSiteResource::ID>("id"),
               F<&NetMapSiteResource::Name>("name"), F<&NetMapSiteResource::Type>("type"),
               F<&NetMapSiteResource::Address>("address"))
CORVANE_RECORD(NetMapPrivilegedSSH, F<&NetMapPrivilegedSSH::Usernames>("usernames"),
               F<&NetMapPrivilegedSSH::CAPublicKey>("ca_public_key"),
               F<&NetMapPrivilegedSSH::CAFingerprint>("ca_fingerprint"))
CORVANE_RECORD(NetMapPrivilegedKubernetes,
               F<&NetMapPrivilegedKubernetes::CACertificate>("ca_certificate"),
               F<&NetMapPrivilegedKubernetes::CAFingerprint>("ca_fingerprint"))
CORVANE_RECORD(NetMapPrivilegedWebAppRule, F<&NetMapPrivilegedWebAppRule::Action>("action"),
               F<&NetMapPrivilegedWebAppRule::Groups>("groups"),
               F<&NetMapPrivilegedWebAppRule::Methods>("methods"),
               F<&NetMapPrivilegedWebAppRule::Paths>("paths"))
CORVANE_RECORD(NetMapPrivilegedWebApp, F<&NetMapPrivilegedWebApp::Upstream>("upstream"),
               F<&NetMapPrivilegedWebApp::CACertificate>("ca_certificate"),
               F<&NetMapPrivilegedWebApp::CAFingerprint>("ca_fingerprint"),
               F<&NetMapPrivilegedWebApp::InsecureSkipVerify>("insecure_skip_verify"),
               F<&NetMapPrivilegedWebApp::Issuer>("issuer"),
               F<&NetMapPrivilegedWebApp::Rules>("rules"))
CORVANE_RECORD(NetMapPrivilegedResource, F<&NetMapPrivilegedResource::ID>("id"),
               F<&NetMapPrivilegedResource::Name>("name"),
               F<&NetMapPrivilegedResource::Protocol>("protocol"),
               F<&NetMapPrivilegedResource::Address>("address"),
               F<&NetMapPrivilegedResource::Port>("port"),
               F<&NetMapPrivilegedResource::HostNames>("host_names"),
               F<&NetMapPrivilegedResource::AllowedSources>("allowed_sources"),
               F<&NetMapPrivilegedResource::SSH>("ssh"),
               F<&NetMapPrivilegedResource::Kubernetes>("kubernetes"),
               F<&NetMapPrivilegedResource::WebApp>("web_app"))
CORVANE_RECORD(NetMapSSHHostAuthority, F<&NetMapSSHHostAuthority::PublicKey>("public_key"),
               F<&NetMapSSHHostAuthority::Hosts>("hosts"))
CORVANE_RECORD(NetMapPrivilegedIdentity, F<&NetMapPrivilegedIdentity::Source>("source"),
               F<&NetMapPrivilegedIdentity::User>("user"),
               F<&NetMapPrivilegedIdentity::Groups>("groups"),
               F<&NetMapPrivilegedIdentity::GroupIDs>("group_ids"))
CORVANE_RECORD(NetMapKubernetesCluster, F<&NetMapKubernetesCluster::ID>("id"),
               F<&NetMapKubernetesCluster::Name>("name"),
               F<&NetMapKubernetesCluster::Server>("server"),
               F<&NetMapKubernetesCluster::CACertificate>("ca_certificate"))

// "packet_filter": present unless absent or null, so that an empty list can be told apart
// from no filter at all.
const Type& PacketFilterType() {
  static const Type kT{.name = "array",
                       .null =
                           [](void* p) {
                             auto* s = static_cast<NetMapSelf*>(p);
                             s->PacketFilter.clear();
                             s->PacketFilterPresent = false;
                           },
                       .emplace = [](void* p) -> void* {
                         auto* s = static_cast<NetMapSelf*>(p);
                         s->PacketFilterPresent = true;
                         return &s->PacketFilter;
                       },
                       .inner = &TypeFor<std::vector<FilterRule>>()};
  return kT;
}

CORVANE_RECORD(
    NetMapSelf, F<&NetMapSelf::OverlayIPv4>("overlay_ipv4"),
    (Field{"packet_filter", &PacketFilterType(), [](void* o) -> void* { return o; }}),
    F<&NetMapSelf::Hostname>("hostname"), F<&NetMapSelf::Gateway>("gateway"),
    F<&NetMapSelf::ConnectorDomains>("connector_domains"),
    F<&NetMapSelf::ConnectorPublicDomains>("connector_public_domains"),
    F<&NetMapSelf::ConnectorExcludedDomains>("connector_excluded_domains"),
    F<&NetMapSelf::ConnectorTranslationPrefix>("connector_translation_prefix"),
    F<&NetMapSelf::OverlayIPv6>("overlay_ipv6"), F<&NetMapSelf::RelayTicket>("relay_ticket"),
    F<&NetMapSelf::ProbeSubnets>("probe_subnets"),
    F<&NetMapSelf::BypassPrefixes>("bypass_prefixes"),
    F<&NetMapSelf::ResourceAuthenticationChallenges>("resource_authentication_challenges"),
    F<&NetMapSelf::Resources>("resources"), F<&NetMapSelf::MFAEnrolled>("mfa_enrolled"),
    F<&NetMapSelf::SiteResources>("site_resources"),
    F<&NetMapSelf::PrivilegedResources>("privileged_resources"),
    F<&NetMapSelf::SSHHostAuthorities>("ssh_host_authorities"),
    F<&NetMapSelf::PrivilegedIdentities>("privileged_identities"),
    F<&NetMapSelf::KubernetesClusters>("kubernetes_clusters"))
CORVANE_RECORD(NetMapPeer, F<&NetMapPeer::DeviceID>("device_id"),
               F<&NetMapPeer::PublicKey>("public_key"), F<&NetMapPeer::OverlayIPv4>("overlay_ipv4"),
               F<&NetMapPeer::Endpoint>("endpoint"), F<&NetMapPeer::PrivateIPv4>("private_ipv4"),
               F<&NetMapPeer::PublicIPv6>("public_ipv6"), F<&NetMapPeer::Presence>("presence"),
               F<&NetMapPeer::LastSeenAt>("last_seen_at"),
               F<&NetMapPeer::AllowedIPs>("allowed_ips"), F<&NetMapPeer::Hostname>("hostname"),
               F<&NetMapPeer::OverlayIPv6>("overlay_ipv6"),
               F<&NetMapPeer::HomeRegion>("home_region"),
               F<&NetMapPeer::RelayNodeID>("relay_node_id"),
               F<&NetMapPeer::WireGuardPort>("wireguard_port"), F<&NetMapPeer::UserID>("user_id"))
CORVANE_RECORD(NetMapInfra, F<&NetMapInfra::Endpoint>("endpoint"))
CORVANE_RECORD(NetMapDNSRecord, F<&NetMapDNSRecord::Name>("name"),
               F<&NetMapDNSRecord::Type>("type"), F<&NetMapDNSRecord::Value>("value"))
CORVANE_RECORD(NetMapDNS, F<&NetMapDNS::Resolvers>("resolvers"), F<&NetMapDNS::Routes>("routes"),
               F<&NetMapDNS::SearchDomains>("search_domains"),
               F<&NetMapDNS::PrivateZones>("private_zones"),
               F<&NetMapDNS::ExtraRecords>("extra_records"),
               F<&NetMapDNS::OverrideLocalDNS>("override_local_dns"))
CORVANE_RECORD(NetMapSecureDNS, F<&NetMapSecureDNS::ResolverURL>("resolver_url"),
               F<&NetMapSecureDNS::Fallback>("fallback"))
CORVANE_RECORD(NetMapExitAvailable, F<&NetMapExitAvailable::ID>("id"),
               F<&NetMapExitAvailable::Name>("name"))
CORVANE_RECORD(NetMapExitSelection, F<&NetMapExitSelection::NetworkID>("network_id"),
               F<&NetMapExitSelection::NodeDeviceID>("node_device_id"),
               F<&NetMapExitSelection::LeaseExpiresAt>("lease_expires_at"))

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

CORVANE_RECORD(NetMapExit, F<&NetMapExit::Available>("available"),
               F<&NetMapExit::RequestedNetworkID>("requested_network_id"),
               F<&NetMapExit::RequestedNetworkName>("requested_network_name"),
               FT<&NetMapExit::UnavailableReason>("unavailable_reason", UnavailableReasonType()),
               F<&NetMapExit::Selection>("selection"))
CORVANE_RECORD(NetMapExitNode, F<&NetMapExitNode::NetworkID>("network_id"),
               F<&NetMapExitNode::ProtectedPrefixes>("protected_prefixes"),
               F<&NetMapExitNode::ClientDeviceIDs>("client_device_ids"))

const Type& WeightType() {
  static const Type kT{.name = "int", .i64 = [](void* p, std::int64_t v) {
                         *static_cast<int*>(p) = NormalizeRelayWeight(v);
                         return true;
                       }};
  return kT;
}

CORVANE_RECORD(NetMapRelayNode, F<&NetMapRelayNode::NodeID>("node_id"),
               F<&NetMapRelayNode::Hostname>("hostname"),
               F<&NetMapRelayNode::RelayPort>("relay_port"),
               F<&NetMapRelayNode::StunPort>("stun_port"),
               FT<&NetMapRelayNode::Weight>("weight", WeightType()),
               FT<&NetMapRelayNode::IPv4>("ipv4", AddrType(true)),
               FT<&NetMapRelayNode::IPv6>("ipv6", AddrType(false)))
CORVANE_RECORD(NetMapRelayRegion, F<&NetMapRelayRegion::Code>("code"),
               F<&NetMapRelayRegion::Nodes>("nodes"))
CORVANE_RECORD(NetMapRelayMap, F<&NetMapRelayMap::Regions>("regions"))
CORVANE_RECORD(NetMapLine, F2<&NetMapLine::Frame, &NetMapFrame::Version>("version"),
               F2<&NetMapLine::Frame, &NetMapFrame::Self>("self"),
               F2<&NetMapLine::Frame, &NetMapFrame::Peers>("peers"),
               F2<&NetMapLine::Frame, &NetMapFrame::Relay>("relay"),
               F2<&NetMapLine::Frame, &NetMapFrame::Stun>("stun"),
               F2<&NetMapLine::Frame, &NetMapFrame::DNS>("dns"),
               F2<&NetMapLine::Frame, &NetMapFrame::SecureDNS>("secure_dns"),
               F2<&NetMapLine::Frame, &NetMapFrame::Exit>("exit"),
               F2<&NetMapLine::Frame, &NetMapFrame::ExitNode>("exit_node"),
               F2<&NetMapLine::Frame, &NetMapFrame::RelayMap>("relay_map"),
               F<&NetMapLine::Keepalive>("keepalive"))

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
