#pragma once
// The network map's records: what the control plane tells this device about itself, its
// peers, DNS, exits and relays. Plain values shared by the control-plane client that decodes
// them and the engine that applies them; neither side owns them.

#include <array>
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
  std::string resource_id;
  std::string net;
  std::string ports;
  std::string proto;
};

struct FilterRule {
  std::vector<std::string> src_ips;
  std::vector<FilterRuleDst> dst_ports;
};

struct NetMapResourceAuthenticationChallenge {
  std::string resource_id;
  std::string resource_name;
  std::string route_prefix;
  std::string reason;
};

struct NetMapResourceAccess {
  std::string state;
  std::string reason;
  std::optional<TimePoint> expires_at;
  std::vector<std::string> request_durations;
  bool auto_approve = false;
};

struct NetMapResource {
  std::string id;
  std::string name;
  std::string type;
  std::string address;
  std::string alias;
  std::string site;
  bool site_online = false;
  std::string routing_mode;
  bool hidden = false;
  std::string browser_url;
  NetMapResourceAccess access;
};

struct NetMapSiteResource {
  std::string id;
  std::string name;
  std::string type;
  std::string address;
};

struct NetMapPrivilegedSSH {
  std::vector<std::string> usernames;
  std::string ca_public_key;
  std::string ca_fingerprint;
};

struct NetMapPrivilegedKubernetes {
  std::string ca_certificate;
  std::string ca_fingerprint;
};

struct NetMapPrivilegedWebAppRule {
  std::string action;
  std::vector<std::string> groups;
  std::vector<std::string> methods;
  std::vector<std::string> paths;
};

struct NetMapPrivilegedWebApp {
  std::string upstream;
  std::string ca_certificate;
  std::string ca_fingerprint;
  bool insecure_skip_verify = false;
  std::string issuer;
  std::vector<NetMapPrivilegedWebAppRule> rules;
};

struct NetMapPrivilegedResource {
  std::string id;
  std::string name;
  std::string protocol;
  std::string address;
  int port = 0;
  std::vector<std::string> host_names;
  std::vector<std::string> allowed_sources;
  std::optional<NetMapPrivilegedSSH> ssh;
  std::optional<NetMapPrivilegedKubernetes> kubernetes;
  std::optional<NetMapPrivilegedWebApp> web_app;
};

struct NetMapSSHHostAuthority {
  std::string public_key;
  std::vector<std::string> hosts;
};

struct NetMapPrivilegedIdentity {
  std::string source;
  std::string user;
  std::vector<std::string> groups;
  std::vector<std::string> group_ids;
};

struct NetMapKubernetesCluster {
  std::string id;
  std::string name;
  std::string server;
  std::string ca_certificate;
};

struct NetMapSelf {
  std::string overlay_ipv4;
  // Present when the member was sent and not null; an empty list then carries no rule,
  // while an absent member means that no filter was sent at all.
  std::vector<FilterRule> packet_filter;
  bool packet_filter_present = false;
  std::string hostname;
  bool gateway = false;
  std::vector<std::string> connector_domains;
  std::vector<std::string> connector_public_domains;
  std::vector<std::string> connector_excluded_domains;
  std::string connector_translation_prefix;
  std::string overlay_ipv6;
  std::string relay_ticket;
  std::vector<std::string> probe_subnets;
  std::vector<std::string> bypass_prefixes;
  std::vector<NetMapResourceAuthenticationChallenge> resource_authentication_challenges;
  std::vector<NetMapResource> resources;
  std::optional<bool> mfa_enrolled;  // absent: unknown
  std::vector<NetMapSiteResource> site_resources;
  std::vector<NetMapPrivilegedResource> privileged_resources;
  std::vector<NetMapSSHHostAuthority> ssh_host_authorities;
  std::vector<NetMapPrivilegedIdentity> privileged_identities;
  std::vector<NetMapKubernetesCluster> kubernetes_clusters;
};

struct NetMapPeer {
  std::string device_id;
  std::string public_key;  // Base64 WireGuard key
  std::string overlay_ipv4;
  std::string endpoint;  // host:port
  std::string private_ipv4;
  std::string public_ipv6;
  std::string presence;
  TimePoint last_seen_at{};
  std::vector<std::string> allowed_ips;
  std::string hostname;
  std::string overlay_ipv6;
  std::string home_region;
  std::string relay_node_id;
  int wire_guard_port = 0;
  std::string user_id;
};

struct NetMapInfra {
  std::string endpoint;
};

struct NetMapDNSRecord {
  std::string name;
  std::string type;
  std::string value;
};

struct NetMapDNS {
  std::vector<std::string> resolvers;
  std::map<std::string, std::vector<std::string>> routes;
  std::vector<std::string> search_domains;
  std::vector<std::string> private_zones;
  std::vector<NetMapDNSRecord> extra_records;
  bool override_local_dns = false;
};

struct NetMapSecureDNS {
  std::string resolver_url;
  std::string fallback;
  // Never read from the stream: the orchestrator fills it when it hands the resolver on.
  std::string authorization;
};

struct NetMapExitAvailable {
  std::string id;
  std::string name;
};

struct NetMapExitSelection {
  std::string network_id;
  std::string node_device_id;
  TimePoint lease_expires_at{};
};

struct NetMapExit {
  std::vector<NetMapExitAvailable> available;
  std::string requested_network_id;
  std::string requested_network_name;
  // "plan_not_included", "none_available" or empty; other values are not kept.
  std::string unavailable_reason;
  std::optional<NetMapExitSelection> selection;
};

// Present when this device serves as an exit node.
struct NetMapExitNode {
  std::string network_id;
  std::vector<std::string> protected_prefixes;
  std::vector<std::string> client_device_ids;
};

struct NetMapRelayNode {
  std::string node_id;
  std::string hostname;  // the relay's TLS server name
  int relay_port = 0;
  int stun_port = 0;
  int weight = 100;  // 1 to 100; anything else on the wire becomes 100
  base::Addr ipv4;   // invalid: no address
  base::Addr ipv6;

  // "host:port", "[v6-literal]:port", or empty without a host name or a positive port.
  std::string RelayEndpoint() const;
};

struct NetMapRelayRegion {
  std::string code;
  std::vector<NetMapRelayNode> nodes;
};

struct NetMapRelayMap {
  std::vector<NetMapRelayRegion> regions;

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
// Digests of the raw bytes of a frame's top-level sections as they came over the stream. Two
// frames whose digests of a section are equal carry that section unchanged, so whatever was
// derived from it still holds. Frames made any other way have none (known is false), and
// nothing is taken as unchanged for them.
struct FrameDigest {
  enum Section {
    kVersion,
    kSelf,
    kPeers,
    kRelay,
    kStun,
    kDNS,
    kSecureDNS,
    kExit,
    kExitNode,
    kRelayMap,
    kSections
  };
  using Value = std::array<std::uint8_t, 16>;  // all zero for a section that is absent
  bool known = false;
  std::array<Value, kSections> sections{};

  bool Same(const FrameDigest& o, Section s) const {
    return known && o.known && sections[s] == o.sections[s];
  }
  // Every section but the version.
  bool SameContent(const FrameDigest& o) const {
    if (!known || !o.known) return false;
    for (int s = kSelf; s < kSections; ++s)
      if (sections[s] != o.sections[s]) return false;
    return true;
  }
};

struct NetMapFrame {
  std::int64_t version = 0;
  NetMapSelf self;
  std::vector<NetMapPeer> peers;
  std::optional<NetMapInfra> relay;
  std::optional<NetMapInfra> stun;
  std::optional<NetMapDNS> dns;
  std::optional<NetMapSecureDNS> secure_dns;
  std::optional<NetMapExit> exit;
  std::optional<NetMapExitNode> exit_node;
  std::optional<NetMapRelayMap> relay_map;
  // Not part of the frame's content: how it came (see FrameDigest).
  FrameDigest digest;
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

// The public half of a web application's token signing key, as a JSON Web Key: what the
// gateway publishes to the applications behind it and reports to the control plane.
struct WebAppSigningKey {
  std::string kid;
  std::string kty;
  std::string crv;
  std::string x;
  std::string use;
  std::string alg;

  friend bool operator==(const WebAppSigningKey&, const WebAppSigningKey&) = default;
};
// {"keys":[...]} in list order, compact, HTML-safe.
std::string WebAppJWKS(const std::vector<WebAppSigningKey>& keys);

// The addresses an app connector found for a domain, as this device reports them back.
struct DomainRoute {
  std::string domain;
  std::vector<std::string> prefixes;  // IPv4 /32 prefixes
  // Same domain, same prefixes in the same order.
  bool Equal(const DomainRoute& o) const { return domain == o.domain && prefixes == o.prefixes; }
};

}  // namespace corvane::netmap
