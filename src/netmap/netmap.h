#pragma once
// The network map's records: what the control plane tells this device about itself, its
// peers, DNS, exits and relays. Plain values shared by the control-plane client that decodes
// them and the engine that applies them; neither side owns them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace corvane::base {
class JsonWriter;
}

namespace corvane::netmap {

using TimePoint = std::chrono::system_clock::time_point;

struct FilterRuleDst {
  std::string ResourceID;
  std::string Net;
  std::string Ports;
  std::string Proto;
};

struct FilterRule {
  std::vector<std::string> SrcIPs;
  std::vector<FilterRuleDst> DstPorts;
};

struct NetMapResourceAuthenticationChallenge {
  std::string ResourceID;
  std::string ResourceName;
  std::string RoutePrefix;
  std::string Reason;
};

struct NetMapResourceAccess {
  std::string State;
  std::string Reason;
  std::optional<TimePoint> ExpiresAt;
  std::vector<std::string> RequestDurations;
  bool AutoApprove = false;
};

struct NetMapResource {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Address;
  std::string Alias;
  std::string Site;
  bool SiteOnline = false;
  std::string RoutingMode;
  bool Hidden = false;
  std::string BrowserURL;
  NetMapResourceAccess Access;
};

struct NetMapSiteResource {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Address;
};

struct NetMapPrivilegedSSH {
  std::vector<std::string> Usernames;
  std::string CAPublicKey;
  std::string CAFingerprint;
};

struct NetMapPrivilegedKubernetes {
  std::string CACertificate;
  std::string CAFingerprint;
};

struct NetMapPrivilegedWebAppRule {
  std::string Action;
  std::vector<std::string> Groups;
  std::vector<std::string> Methods;
  std::vector<std::string> Paths;
};

struct NetMapPrivilegedWebApp {
  std::string Upstream;
  std::string CACertificate;
  std::string CAFingerprint;
  bool InsecureSkipVerify = false;
  std::string Issuer;
  std::vector<NetMapPrivilegedWebAppRule> Rules;
};

struct NetMapPrivilegedResource {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Address;
  int Port = 0;
  std::vector<std::string> HostNames;
  std::vector<std::string> AllowedSources;
  std::optional<NetMapPrivilegedSSH> SSH;
  std::optional<NetMapPrivilegedKubernetes> Kubernetes;
  std::optional<NetMapPrivilegedWebApp> WebApp;
};

struct NetMapSSHHostAuthority {
  std::string PublicKey;
  std::vector<std::string> Hosts;
};

struct NetMapPrivilegedIdentity {
  std::string Source;
  std::string User;
  std::vector<std::string> Groups;
  std::vector<std::string> GroupIDs;
};

struct NetMapKubernetesCluster {
  std::string ID;
  std::string Name;
  std::string Server;
  std::string CACertificate;
};

struct NetMapSelf {
  std::string OverlayIPv4;
  // Present when the member was sent and not null; an empty list then carries no rule,
  // while an absent member means that no filter was sent at all.
  std::vector<FilterRule> PacketFilter;
  bool PacketFilterPresent = false;
  std::string Hostname;
  bool Gateway = false;
  std::vector<std::string> ConnectorDomains;
  std::vector<std::string> ConnectorPublicDomains;
  std::vector<std::string> ConnectorExcludedDomains;
  std::string ConnectorTranslationPrefix;
  std::string OverlayIPv6;
  std::string RelayTicket;
  std::vector<std::string> ProbeSubnets;
  std::vector<std::string> BypassPrefixes;
  std::vector<NetMapResourceAuthenticationChallenge> ResourceAuthenticationChallenges;
  std::vector<NetMapResource> Resources;
  std::optional<bool> MFAEnrolled;  // absent: unknown
  std::vector<NetMapSiteResource> SiteResources;
  std::vector<NetMapPrivilegedResource> PrivilegedResources;
  std::vector<NetMapSSHHostAuthority> SSHHostAuthorities;
  std::vector<NetMapPrivilegedIdentity> PrivilegedIdentities;
  std::vector<NetMapKubernetesCluster> KubernetesClusters;
};

struct NetMapPeer {
  std::string DeviceID;
  std::string PublicKey;  // Base64 WireGuard key
  std::string OverlayIPv4;
  std::string Endpoint;  // host:port
  std::string PrivateIPv4;
  std::string PublicIPv6;
  std::string Presence;
  TimePoint LastSeenAt{};
  std::vector<std::string> AllowedIPs;
  std::string Hostname;
  std::string OverlayIPv6;
  std::string HomeRegion;
  std::string RelayNodeID;
  int WireGuardPort = 0;
  std::string UserID;
};

struct NetMapInfra {
  std::string Endpoint;
};

struct NetMapDNSRecord {
  std::string Name;
  std::string Type;
  std::string Value;
};

struct NetMapDNS {
  std::vector<std::string> Resolvers;
  std::map<std::string, std::vector<std::string>> Routes;
  std::vector<std::string> SearchDomains;
  std::vector<std::string> PrivateZones;
  std::vector<NetMapDNSRecord> ExtraRecords;
  bool OverrideLocalDNS = false;
};

struct NetMapSecureDNS {
  std::string ResolverURL;
  std::string Fallback;
  // Never read from the stream: the orchestrator fills it when it hands the resolver on.
  std::string Authorization;
};

struct NetMapExitAvailable {
  std::string ID;
  std::string Name;
};

struct NetMapExitSelection {
  std::string NetworkID;
  std::string NodeDeviceID;
  TimePoint LeaseExpiresAt{};
};

struct NetMapExit {
  std::vector<NetMapExitAvailable> Available;
  std::string RequestedNetworkID;
  std::string RequestedNetworkName;
  // "plan_not_included", "none_available" or empty; other values are not kept.
  std::string UnavailableReason;
  std::optional<NetMapExitSelection> Selection;
};

// Present when this device serves as an exit node.
struct NetMapExitNode {
  std::string NetworkID;
  std::vector<std::string> ProtectedPrefixes;
  std::vector<std::string> ClientDeviceIDs;
};

struct NetMapRelayNode {
  std::string NodeID;
  std::string Hostname;  // the relay's TLS server name
  int RelayPort = 0;
  int StunPort = 0;
  int Weight = 100;  // 1 to 100; anything else on the wire becomes 100
  base::Addr IPv4;   // invalid: no address
  base::Addr IPv6;

  // "host:port", "[v6-literal]:port", or empty without a host name or a positive port.
  std::string RelayEndpoint() const;
};

struct NetMapRelayRegion {
  std::string Code;
  std::vector<NetMapRelayNode> Nodes;
};

struct NetMapRelayMap {
  std::vector<NetMapRelayRegion> Regions;

  // The valid IPv4 then IPv6 address of the first node (regions and nodes in order) whose
  // host name equals name ignoring case; empty when none matches.
  std::vector<base::Addr> AddrsByHostname(std::string_view name) const;
  // The first node with exactly this id; nullptr for an empty id or none.
  const NetMapRelayNode* NodeByID(std::string_view id) const;
  // The nodes of the first region with exactly this code; empty when none.
  const std::vector<NetMapRelayNode>& RegionNodes(std::string_view code) const;
};

// The same lookups on a map that may be absent.
std::vector<base::Addr> AddrsByHostname(const std::optional<NetMapRelayMap>& m,
                                        std::string_view name);
const NetMapRelayNode* NodeByID(const std::optional<NetMapRelayMap>& m, std::string_view id);
const std::vector<NetMapRelayNode>& RegionNodes(const std::optional<NetMapRelayMap>& m,
                                                std::string_view code);

// A plain value: its lists are shared with no other frame. Receivers treat it as read-only.
struct NetMapFrame {
  std::int64_t Version = 0;
  NetMapSelf Self;
  std::vector<NetMapPeer> Peers;
  std::optional<NetMapInfra> Relay;
  std::optional<NetMapInfra> Stun;
  std::optional<NetMapDNS> DNS;
  std::optional<NetMapSecureDNS> SecureDNS;
  std::optional<NetMapExit> Exit;
  std::optional<NetMapExitNode> ExitNode;
  std::optional<NetMapRelayMap> RelayMap;
};

// The shared records as JSON, members left out when empty as marked in their definitions
// (resource ids, aliases, access details).
void WriteJson(base::JsonWriter& w, const FilterRuleDst& v);
void WriteJson(base::JsonWriter& w, const FilterRule& v);
void WriteJson(base::JsonWriter& w, const NetMapResourceAuthenticationChallenge& v);
void WriteJson(base::JsonWriter& w, const NetMapResourceAccess& v);
void WriteJson(base::JsonWriter& w, const NetMapResource& v);
void WriteJson(base::JsonWriter& w, const NetMapSiteResource& v);
void WriteJson(base::JsonWriter& w, const NetMapPrivilegedSSH& v);
void WriteJson(base::JsonWriter& w, const NetMapPrivilegedKubernetes& v);
void WriteJson(base::JsonWriter& w, const NetMapPrivilegedWebAppRule& v);
void WriteJson(base::JsonWriter& w, const NetMapPrivilegedWebApp& v);
void WriteJson(base::JsonWriter& w, const NetMapPrivilegedResource& v);
void WriteJson(base::JsonWriter& w, const NetMapSSHHostAuthority& v);
void WriteJson(base::JsonWriter& w, const NetMapPrivilegedIdentity& v);
void WriteJson(base::JsonWriter& w, const NetMapKubernetesCluster& v);

// The addresses an app connector found for a domain, as this device reports them back.
struct DomainRoute {
  std::string Domain;
  std::vector<std::string> Prefixes;  // IPv4 /32 prefixes
  // Same domain, same prefixes in the same order.
  bool Equal(const DomainRoute& o) const { return Domain == o.Domain && Prefixes == o.Prefixes; }
};

}  // namespace corvane::netmap
