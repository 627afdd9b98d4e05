#include "netmap/netmap.h"

#include "base/json.h"
#include "base/strings.h"

namespace corvane::netmap {

std::string NetMapRelayNode::RelayEndpoint() const {
  if (Hostname.empty() || RelayPort <= 0) return "";
  if (Hostname.find(':') != std::string::npos)
    return "[" + Hostname + "]:" + std::to_string(RelayPort);
  return Hostname + ":" + std::to_string(RelayPort);
}

std::vector<base::Addr> NetMapRelayMap::AddrsByHostname(std::string_view name) const {
  for (const auto& region : Regions) {
    for (const auto& node : region.Nodes) {
      if (!base::EqualFold(node.Hostname, name)) continue;
      std::vector<base::Addr> out;
      if (node.IPv4.IsValid()) out.push_back(node.IPv4);
      if (node.IPv6.IsValid()) out.push_back(node.IPv6);
      return out;
    }
  }
  return {};
}

const NetMapRelayNode* NetMapRelayMap::NodeByID(std::string_view id) const {
  if (id.empty()) return nullptr;
  for (const auto& region : Regions)
    for (const auto& node : region.Nodes)
      if (node.NodeID == id) return &node;
  return nullptr;
}

const std::vector<NetMapRelayNode>& NetMapRelayMap::RegionNodes(std::string_view code) const {
  static const std::vector<NetMapRelayNode> kNone;
  for (const auto& region : Regions)
    if (region.Code == code) return region.Nodes;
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
  return m ? m->RegionNodes(code) : kNone;
}

// An empty list is written as []: these records tell no absent list from an empty one, and the
// daemon's readers take both alike.
void WriteJson(base::JsonWriter& w, const FilterRuleDst& v) {
  w.BeginObject();
  w.MemberOmitEmpty("resource_id", v.ResourceID);
  w.Member("net", v.Net).Member("ports", v.Ports).Member("proto", v.Proto);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const FilterRule& v) {
  w.BeginObject();
  w.Member("src_ips", v.SrcIPs);
  w.Key("dst_ports").BeginArray();
  for (const auto& d : v.DstPorts) WriteJson(w, d);
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapResourceAuthenticationChallenge& v) {
  w.BeginObject()
      .Member("resource_id", v.ResourceID)
      .Member("resource_name", v.ResourceName)
      .Member("route_prefix", v.RoutePrefix)
      .Member("reason", v.Reason)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapResourceAccess& v) {
  w.BeginObject();
  w.Member("state", v.State);
  w.MemberOmitEmpty("reason", v.Reason);
  if (v.ExpiresAt) {
    w.Key("expires_at");
    w.WireTime(*v.ExpiresAt);
  }
  w.MemberOmitEmpty("request_durations", v.RequestDurations);
  w.MemberOmitEmpty("auto_approve", v.AutoApprove);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapResource& v) {
  w.BeginObject();
  w.Member("id", v.ID).Member("name", v.Name).Member("type", v.Type).Member("address", v.Address);
  w.MemberOmitEmpty("alias", v.Alias);
  w.MemberOmitEmpty("site", v.Site);
  w.Member("site_online", v.SiteOnline);
  w.Member("routing_mode", v.RoutingMode);
  w.MemberOmitEmpty("hidden", v.Hidden);
  w.MemberOmitEmpty("browser_url", v.BrowserURL);
  w.Key("access");
  WriteJson(w, v.Access);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapSiteResource& v) {
  w.BeginObject()
      .Member("id", v.ID)
      .Member("name", v.Name)
      .Member("type", v.Type)
      .Member("address", v.Address)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedSSH& v) {
  w.BeginObject()
      .Member("usernames", v.Usernames)
      .Member("ca_public_key", v.CAPublicKey)
      .Member("ca_fingerprint", v.CAFingerprint)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedKubernetes& v) {
  w.BeginObject()
      .Member("ca_certificate", v.CACertificate)
      .Member("ca_fingerprint", v.CAFingerprint)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedWebAppRule& v) {
  w.BeginObject()
      .Member("action", v.Action)
      .Member("groups", v.Groups)
      .Member("methods", v.Methods)
      .Member("paths", v.Paths)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedWebApp& v) {
  w.BeginObject()
      .Member("upstream", v.Upstream)
      .Member("ca_certificate", v.CACertificate)
      .Member("ca_fingerprint", v.CAFingerprint)
      .Member("insecure_skip_verify", v.InsecureSkipVerify)
      .Member("issuer", v.Issuer);
  w.Key("rules").BeginArray();
  for (const auto& r : v.Rules) WriteJson(w, r);
  w.EndArray().EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedResource& v) {
  w.BeginObject()
      .Member("id", v.ID)
      .Member("name", v.Name)
      .Member("protocol", v.Protocol)
      .Member("address", v.Address)
      .Member("port", v.Port)
      .Member("host_names", v.HostNames)
      .Member("allowed_sources", v.AllowedSources);
  // A resource has at most one of these parts; the others are written as null.
  w.Key("ssh");
  if (v.SSH)
    WriteJson(w, *v.SSH);
  else
    w.Null();
  w.Key("kubernetes");
  if (v.Kubernetes)
    WriteJson(w, *v.Kubernetes);
  else
    w.Null();
  w.Key("web_app");
  if (v.WebApp)
    WriteJson(w, *v.WebApp);
  else
    w.Null();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapSSHHostAuthority& v) {
  w.BeginObject().Member("public_key", v.PublicKey).Member("hosts", v.Hosts).EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapPrivilegedIdentity& v) {
  w.BeginObject()
      .Member("source", v.Source)
      .Member("user", v.User)
      .Member("groups", v.Groups)
      .Member("group_ids", v.GroupIDs)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const NetMapKubernetesCluster& v) {
  w.BeginObject()
      .Member("id", v.ID)
      .Member("name", v.Name)
      .Member("server", v.Server)
      .Member("ca_certificate", v.CACertificate)
      .EndObject();
}

}  // namespace corvane::netmap
