/*
 * Compares tunnel-settings records for change detection and writes them as JSON. Both halves
 * descend the same way: the whole-record overloads deal with their plain members, then hand the
 * DNS and exit parts to the overloads for those types. An absent optional list compares equal to
 * an empty one, while the writers choose field by field between null, an empty array and no key at
 * all.
 */
#include "daemon/network_settings.h"

#include "base/json.h"

namespace corvane::daemon {

namespace {

// Order counts: {"a", "b"} and {"b", "a"} are different lists.
bool SameList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool SameList(const std::optional<std::vector<std::string>>& a,
              const std::optional<std::vector<std::string>>& b) {
  // A named empty list lets both arms of the conditional bind by reference, so no list is copied.
  // Absent against {} gives true, absent against {"a"} false.
  static const std::vector<std::string> kNone;
  return SameList(a ? *a : kNone, b ? *b : kNone);
}

void WriteList(base::JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (list) {
    w.Strings(*list);
  } else {
    w.Null();
  }
}

}  // namespace

bool Equal(const DNSSettings& a, const DNSSettings& b) {
  return SameList(a.servers, b.servers) && SameList(a.search_domains, b.search_domains) &&
         SameList(a.match_domains, b.match_domains) && a.self_name == b.self_name;
}

bool Equal(const ExitNetworkSettings& a, const ExitNetworkSettings& b) {
  return a.network_id == b.network_id && a.node_device_id == b.node_device_id &&
         a.lease_expires_at_unix == b.lease_expires_at_unix &&
         SameList(a.bypass_routes, b.bypass_routes);
}

bool Equal(const NetworkSettings& a, const NetworkSettings& b) {
  if (a.vpn_address != b.vpn_address || a.vpn_address6 != b.vpn_address6 ||
      !SameList(a.routes, b.routes) || !SameList(a.detail_bypass_routes, b.detail_bypass_routes)) {
    return false;
  }
  // Once presence matches, a.dns being set means b.dns is set too, so both can be dereferenced.
  if (a.dns.has_value() != b.dns.has_value() || (a.dns && !Equal(*a.dns, *b.dns))) return false;
  if (a.exit.has_value() != b.exit.has_value() || (a.exit && !Equal(*a.exit, *b.exit))) {
    return false;
  }
  return true;
}

void WriteJson(base::JsonWriter& w, const DNSSettings& v) {
  w.BeginObject();
  w.Key("servers").Strings(v.servers);
  w.Key("searchDomains");
  WriteList(w, v.search_domains);
  // Always an array: the tunnel host and the app refuse a whole record whose match domains
  // (or an exit's bypass routes) are null.
  w.Key("matchDomains").Strings(v.match_domains ? *v.match_domains : std::vector<std::string>{});
  w.MemberOmitEmpty("selfName", v.self_name);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ExitNetworkSettings& v) {
  w.BeginObject();
  w.Member("networkId", v.network_id);
  w.Member("nodeDeviceId", v.node_device_id);
  w.Member("leaseExpiresAtUnix", v.lease_expires_at_unix);
  w.Key("bypassRoutes").Strings(v.bypass_routes ? *v.bypass_routes : std::vector<std::string>{});
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetworkSettings& v) {
  w.BeginObject();
  w.Member("vpnAddress", v.vpn_address);
  w.Member("vpnAddress6", v.vpn_address6);
  w.Key("routes").Strings(v.routes);
  w.Key("dns");
  if (v.dns) {
    WriteJson(w, *v.dns);
  } else {
    w.Null();
  }
  // The key is written inside the branch because an absent exit leaves no key, whereas an absent
  // dns is written as null.
  if (v.exit) {
    w.Key("exit");
    WriteJson(w, *v.exit);
  }
  if (!v.detail_bypass_routes.empty()) w.Key("detailBypassRoutes").Strings(v.detail_bypass_routes);
  w.EndObject();
}

}  // namespace corvane::daemon
