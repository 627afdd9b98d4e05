#include "daemon/network_settings.h"

#include "base/json.h"

namespace corvane::daemon {

namespace {

bool SameList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool SameList(const std::optional<std::vector<std::string>>& a,
              const std::optional<std::vector<std::string>>& b) {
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
  return SameList(a.Servers, b.Servers) && SameList(a.SearchDomains, b.SearchDomains) &&
         SameList(a.MatchDomains, b.MatchDomains) && a.SelfName == b.SelfName;
}

bool Equal(const ExitNetworkSettings& a, const ExitNetworkSettings& b) {
  return a.NetworkID == b.NetworkID && a.NodeDeviceID == b.NodeDeviceID &&
         a.LeaseExpiresAtUnix == b.LeaseExpiresAtUnix && SameList(a.BypassRoutes, b.BypassRoutes);
}

bool Equal(const NetworkSettings& a, const NetworkSettings& b) {
  if (a.VPNAddress != b.VPNAddress || a.VPNAddress6 != b.VPNAddress6 ||
      !SameList(a.Routes, b.Routes) || !SameList(a.DetailBypassRoutes, b.DetailBypassRoutes)) {
    return false;
  }
  if (a.DNS.has_value() != b.DNS.has_value() || (a.DNS && !Equal(*a.DNS, *b.DNS))) return false;
  if (a.Exit.has_value() != b.Exit.has_value() || (a.Exit && !Equal(*a.Exit, *b.Exit))) {
    return false;
  }
  return true;
}

void WriteJson(base::JsonWriter& w, const DNSSettings& v) {
  w.BeginObject();
  w.Key("servers").Strings(v.Servers);
  w.Key("searchDomains");
  WriteList(w, v.SearchDomains);
  // Always an array: the tunnel host and the app refuse a whole record whose match domains
  // (or an exit's bypass routes) are null.
  w.Key("matchDomains").Strings(v.MatchDomains ? *v.MatchDomains : std::vector<std::string>{});
  w.MemberOmitEmpty("selfName", v.SelfName);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ExitNetworkSettings& v) {
  w.BeginObject();
  w.Member("networkId", v.NetworkID);
  w.Member("nodeDeviceId", v.NodeDeviceID);
  w.Member("leaseExpiresAtUnix", v.LeaseExpiresAtUnix);
  w.Key("bypassRoutes").Strings(v.BypassRoutes ? *v.BypassRoutes : std::vector<std::string>{});
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const NetworkSettings& v) {
  w.BeginObject();
  w.Member("vpnAddress", v.VPNAddress);
  w.Member("vpnAddress6", v.VPNAddress6);
  w.Key("routes").Strings(v.Routes);
  w.Key("dns");
  if (v.DNS) {
    WriteJson(w, *v.DNS);
  } else {
    w.Null();
  }
  if (v.Exit) {
    w.Key("exit");
    WriteJson(w, *v.Exit);
  }
  if (!v.DetailBypassRoutes.empty()) w.Key("detailBypassRoutes").Strings(v.DetailBypassRoutes);
  w.EndObject();
}

}  // namespace corvane::daemon
