/*
 * Looks up relay nodes in the network map and writes the map's records as JSON. Lookups scan
 * regions and nodes in order and stop at the first match; the forms taking an optional map give
 * the empty answer when there is none. Each WriteJson overload writes one complete object into the
 * caller's writer, so a record that holds another sets the key and then calls the inner record's
 * overload. WebAppJWKS alone makes its own writer and returns the finished text.
 */
#include "netmap/netmap.h"

#include "base/json.h"
#include "base/strings.h"

namespace corvane::netmap {

std::string NetMapRelayNode::RelayEndpoint() const {
  if (hostname.empty() || relay_port <= 0) return "";
  // A colon in the host name means an IPv6 literal, since the port is held apart. The brackets
  // keep the address's colons distinct from the one before the port: ::1 with port 443 gives
  // [::1]:443, while a name gives name:443.
  if (hostname.find(':') != std::string::npos)
    return "[" + hostname + "]:" + std::to_string(relay_port);
  return hostname + ":" + std::to_string(relay_port);
}

std::vector<base::Addr> NetMapRelayMap::AddrsByHostname(std::string_view name) const {
  for (const auto& region : regions) {
    for (const auto& node : region.nodes) {
      if (!base::EqualFold(node.hostname, name)) continue;
      // The first node with the name settles the result, even when neither address is valid: the
      // list is then empty and later nodes of that name are not tried.
      std::vector<base::Addr> out;
      if (node.ipv4.IsValid()) out.push_back(node.ipv4);
      if (node.ipv6.IsValid()) out.push_back(node.ipv6);
      return out;
    }
  }
  return {};
}

// The pointer leads into this map, so it holds only while the map lives and its region and node
// lists are unchanged.
const NetMapRelayNode* NetMapRelayMap::NodeByID(std::string_view id) const {
  // Without this check an empty id would match the first node whose own node_id is empty.
  if (id.empty()) return nullptr;
  for (const auto& region : regions)
    for (const auto& node : region.nodes)
      if (node.node_id == id) return &node;
  return nullptr;
}

const std::vector<NetMapRelayNode>& NetMapRelayMap::RegionNodes(std::string_view code) const {
  // A reference is returned, so the empty answer needs an object that outlives the call.
  static const std::vector<NetMapRelayNode> kNone;
  for (const auto& region : regions)
    if (region.code == code) return region.nodes;
  return kNone;
}

std::vector<base::Addr> AddrsByHostname(const std::optional<NetMapRelayMap>& m,
                                        std::string_view name) {
  return m ? m->AddrsByHostname(name) : std::vector<base::Addr>{};
}

const NetMapRelayNode* NodeByID(const std::optional<NetMapRelayMap>& m, std::string_view id) {
  return m ? m->NodeByID(id) : nullptr;
}

const std::vector<NetMapRelayNode>& RegionNodes(const std::optional<NetMapRelayMap>& m,
                                                std::string_view code) {
  static const std::vector<NetMapRelayNode> kNone;
  // Both arms are lvalues of one type, so the map's own list comes back by reference. A temporary
  // empty vector in place of kNone would force a copy and leave the reference dangling.
  return m ? m->RegionNodes(code) : kNone;
}

// An empty list is written as []: these records tell no absent list from an empty one, and the
// daemon's readers take both alike.
void WriteJson(base::JsonWriter& w, const FilterRuleDst& v) {
  w.BeginObject();
  w.MemberOmitEmpty("resource_id", v.resource_id);
  w.Member("net", v.net).Member("ports", v.ports).Member("proto", v.proto);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const FilterRule& v) {
  w.BeginObject();
  w.Member("src_ips", v.src_ips);
  w.Key("dst_ports").BeginArray();
  for (const auto& d : v.dst_ports) WriteJson(w, d);
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapResourceAuthenticationChallenge& v) {
  w.BeginObject()
      .Member("resource_id", v.resource_id)
      .Member("resource_name", v.resource_name)
      .Member("route_prefix", v.route_prefix)
      .Member("reason", v.reason)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapResourceAccess& v) {
  w.BeginObject();
  w.Member("state", v.state);
  w.MemberOmitEmpty("reason", v.reason);
  // Without an expiry the key is left out altogether, not written as null; it goes in only when a
  // value follows.
  if (v.expires_at) {
    w.Key("expires_at");
    w.WireTime(*v.expires_at);
  }
  w.MemberOmitEmpty("request_durations", v.request_durations);
  w.MemberOmitEmpty("auto_approve", v.auto_approve);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapResource& v) {
  w.BeginObject();
  w.Member("id", v.id).Member("name", v.name).Member("type", v.type).Member("address", v.address);
  w.MemberOmitEmpty("alias", v.alias);
  w.MemberOmitEmpty("site", v.site);
  // site_online is written even when false, whereas hidden is left out then, so a missing hidden
  // means false.
  w.Member("site_online", v.site_online);
  w.Member("routing_mode", v.routing_mode);
  w.MemberOmitEmpty("hidden", v.hidden);
  w.MemberOmitEmpty("browser_url", v.browser_url);
  w.Key("access");
  WriteJson(w, v.access);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapSiteResource& v) {
  w.BeginObject()
      .Member("id", v.id)
      .Member("name", v.name)
      .Member("type", v.type)
      .Member("address", v.address)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedSSH& v) {
  w.BeginObject()
      .Member("usernames", v.usernames)
      .Member("ca_public_key", v.ca_public_key)
      .Member("ca_fingerprint", v.ca_fingerprint)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedKubernetes& v) {
  w.BeginObject()
      .Member("ca_certificate", v.ca_certificate)
      .Member("ca_fingerprint", v.ca_fingerprint)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedWebAppRule& v) {
  w.BeginObject()
      .Member("action", v.action)
      .Member("groups", v.groups)
      .Member("methods", v.methods)
      .Member("paths", v.paths)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedWebApp& v) {
  w.BeginObject()
      .Member("upstream", v.upstream)
      .Member("ca_certificate", v.ca_certificate)
      .Member("ca_fingerprint", v.ca_fingerprint)
      .Member("insecure_skip_verify", v.insecure_skip_verify)
      .Member("issuer", v.issuer);
  w.Key("rules").BeginArray();
  for (const auto& r : v.rules) WriteJson(w, r);
  w.EndArray().EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedResource& v) {
  w.BeginObject()
      .Member("id", v.id)
      .Member("name", v.name)
      .Member("protocol", v.protocol)
      .Member("address", v.address)
      .Member("port", v.port)
      .Member("host_names", v.host_names)
      .Member("allowed_sources", v.allowed_sources);
  // A resource has at most one of these parts; the others are written as null.
  w.Key("ssh");
  // The key is already written, so a value must follow either way: a resource with just ssh comes
  // out with an ssh object, then kubernetes null and web_app null.
  if (v.ssh)
    WriteJson(w, *v.ssh);
  else
    w.Null();
  w.Key("kubernetes");
  if (v.kubernetes)
    WriteJson(w, *v.kubernetes);
  else
    w.Null();
  w.Key("web_app");
  if (v.web_app)
    WriteJson(w, *v.web_app);
  else
    w.Null();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapSSHHostAuthority& v) {
  w.BeginObject().Member("public_key", v.public_key).Member("hosts", v.hosts).EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedIdentity& v) {
  w.BeginObject()
      .Member("source", v.source)
      .Member("user", v.user)
      .Member("groups", v.groups)
      .Member("group_ids", v.group_ids)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapKubernetesCluster& v) {
  w.BeginObject()
      .Member("id", v.id)
      .Member("name", v.name)
      .Member("server", v.server)
      .Member("ca_certificate", v.ca_certificate)
      .EndObject();
}

// The writer keeps its default settings. Member order is fixed, so equal key lists give equal
// text; an empty list gives {"keys":[]}.
std::string WebAppJWKS(const std::vector<WebAppSigningKey>& keys) {
  base::JsonWriter w;
  w.BeginObject().Key("keys").BeginArray();
  for (const WebAppSigningKey& k : keys) {
    w.BeginObject()
        .Member("kid", k.kid)
        .Member("kty", k.kty)
        .Member("crv", k.crv)
        .Member("x", k.x)
        .Member("use", k.use)
        .Member("alg", k.alg)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace corvane::netmap
