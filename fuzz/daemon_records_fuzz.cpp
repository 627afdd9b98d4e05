// The application's strict decoding of the daemon's records: state, events, lists and
// resources. The first byte picks the record. Any input either decodes or fails with the
// decode error; a record that decodes decodes the same way again, and every display rule of
// what it decoded gives its text without failing.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/json_fields.h"
#include "app/daemon/records.h"
#include "app/display/resources.h"
#include "app/models/activity.h"

using namespace corvane::app::daemon;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

namespace models = corvane::app::models;
namespace display = corvane::app::display;
using corvane::app::TimePoint;

// A time the records' own times can be far from in either direction.
const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17));

// The Rules overloads call the display methods on whatever was decoded. The sum they return has no
// meaning; it only gives the results a use, so that Decode can store it. Measuring against the
// fixed kNow rather than the real clock keeps a failing input reproducible.
std::size_t Rules(const DaemonDevicesResponse& r) {
  std::size_t n = 0;
  for (const auto& d : models::OnlineFirst(r.devices)) {
    n += d.StatusText(kNow).size() + d.LatencyText().size() + d.LinkSummary(kNow).size() +
         d.OsIconName().size() + d.DisplayName().size() +
         models::DeviceNode::RoleBadge(d).has_value();
  }
  return n;
}

std::size_t Rules(const DaemonConnectionsResponse& r) {
  std::size_t n = 0;
  // The first two lambdas give a value for every connection, taken from its own protocol and
  // remote address, so the grouping gets arbitrary decoded text without needing a traffic record.
  // The third hands its string back unchanged.
  const auto groups = models::ActivityRows::Build(
      r.connections, [](const auto& c) { return std::optional<std::string>(c.proto); },
      [](const auto& c) { return std::optional<std::string>(c.remote_addr); },
      [](const std::string& app) { return app; }, "a");
  for (const auto& g : groups) {
    n += models::ByteFormat::Bytes(g.TxBytes()).size();
    for (const auto& row : g.rows) {
      n +=
          row.Note().size() + row.Detail().size() + models::ByteFormat::Bytes(row.RxBytes()).size();
      n += models::ActivityRows::Duration(row.FirstSeen(), kNow).size();
    }
  }
  for (const auto& c : models::ConnectionEntry::StablyOrdered(r.connections)) {
    n += c.PeerEndpoint().size() + c.Matches("1");
  }
  return n;
}

std::size_t Rules(const DaemonAppTrafficResponse& r) {
  // The attribution is built from the same records it is then asked about: each record is turned
  // into a connection with its own protocol, address and port, so the lookups use endpoints that
  // do occur in the list.
  const models::ProxyAttribution proxy(r.app_traffic);
  std::size_t n = 0;
  for (const auto& t : r.app_traffic) {
    models::ConnectionEntry c;
    // 17 is the IP protocol number of UDP. Every other number, not just 6, is looked up as "tcp".
    c.proto = t.proto == 17 ? "udp" : "tcp";
    c.remote_addr = t.remote_addr;
    c.remote_port = t.remote_port;
    n += proxy.App(c).has_value() + proxy.Host(c).has_value();
  }
  return n;
}

std::size_t Rules(const DaemonProfilesResponse& r) {
  std::size_t n = 0;
  for (const auto& p : r.profiles) {
    n += p.Title().size() + p.Detail().has_value() + p.Initials().size() +
         p.User().Initials().size();
  }
  return n;
}

std::size_t Rules(const DaemonResourcesResponse& r) {
  std::size_t n = 0;
  const auto sections = display::ResourceDisplay::GetSections(r.resources, {"a"});
  n += sections.groups.size() + display::ResourceDisplay::AttentionCount(r.resources, true, kNow);
  for (const auto& item : r.resources) {
    // A row may have no status, and then there is no note, dimming or action to ask for.
    if (auto s = display::RowStatus(item, kNow, false, r.mfa_enrolled)) {
      n += s->GetNote().has_value() + s->IsDimmed() + s->PrimaryAction().has_value();
    }
    // The search text is not ASCII, so matching also has to cope with a character of more than one
    // byte.
    n += display::ResourceDisplay::ExpiryHeadline(item, kNow).size() + display::Matches(item, "é") +
         display::BrowserOpenURL(item).has_value() + display::DetailAlias(item).has_value();
  }
  return n;
}

// Builds the success and the failure wording from the same result, so a path taken straight from
// the input goes through both.
std::size_t Rules(const KubeSyncResult& r) {
  return display::KubeconfigSync::NoticeFor(r, "x", "/home/u").message.size() +
         display::KubeconfigSync::FailureMessage("kubeconfig_dir_missing", r.path, {}, "/home/u")
             .size();
}

// Fallback for records without display rules, such as the state and health ones. A non-template
// overload wins over it on an exact match. Overloads must stand above Decode: argument-dependent
// lookup does not search this unnamed namespace, so one declared further down would be missed and
// this one chosen without any error.
template <class T>
std::size_t Rules(const T&) {
  return 0;
}

// Decodes the same text twice, compares the two results, then runs the display rules on the first.
// DecodeError is the one failure accepted; any other exception leaves the function and ends the
// run.
template <class T>
void Decode(std::string_view in) {
  try {
    T a = DecodeRecord<T>(in);
    T b = DecodeRecord<T>(in);
    // Record types without an equality operator still compile here; for them the comparison is
    // left out.
    if constexpr (requires { a == b; }) Check(a == b);
    // A write to a volatile has to be carried out, so the optimiser cannot drop the sum as unused.
    volatile std::size_t sink = Rules(a);
    (void)sink;
  } catch (const DecodeError&) {
  }
}

}  // namespace

// The empty input returns before data[0] is read; an input of one byte decodes an empty text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps every byte to a record: 0 and 10 both pick the state, and '{', which is
  // 123, picks the connections. A new record needs a larger divisor, a case of its own and a seed
  // with the matching first byte.
  switch (data[0] % 10) {
    case 0:
      Decode<DaemonStateResponse>(in);
      break;
    case 1:
      Decode<SSEDaemonStatePayload>(in);
      break;
    case 2:
      Decode<DaemonDevicesResponse>(in);
      break;
    case 3:
      Decode<DaemonConnectionsResponse>(in);
      break;
    case 4:
      Decode<DaemonAppTrafficResponse>(in);
      break;
    case 5:
      Decode<DaemonProfilesResponse>(in);
      break;
    case 6:
      Decode<DaemonResourcesResponse>(in);
      break;
    case 7:
      Decode<ExitNetworkStatus>(in);
      break;
    case 8:
      Decode<SecureDNSHealth>(in);
      break;
    // Reached by remainder 9 alone.
    default:
      Decode<KubeSyncResult>(in);
      break;
  }
  return 0;
}

// One seed for each case, in the order of the switch. A hex escape takes in every hex digit that
// follows it, so these rely on '{' coming next to end the selector byte. Some values sit at the
// limit of their type: 18446744073709551615 is the largest unsigned 64-bit number and 65535 the
// largest port.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* seeds[] = {
      "\x00{\"daemon\":\"running\",\"uptime\":1.5,\"vpnAddress\":\"100.64.0.2/32\",\"connection\":"
      "{\"status\":\"connected\",\"mode\":\"relay\",\"since\":\"2026-12-17T04:05:06.5Z\"},"
      "\"networkSettings\":{\"vpnAddress\":\"100.64.0.2/32\",\"routes\":[\"100.64.0.0/10\"],"
      "\"dns\":{\"servers\":[\"100.127.53.53\"],\"matchDomains\":[]}},"
      "\"secureDNSHealth\":{\"state\":\"protected\",\"updatedAt\":\"2026-12-17T04:05:06Z\"}}",
      "\x01{\"state\":\"blocked\",\"blocked\":true,\"resourceAuthenticationChallenge\":"
      "{\"resourceId\":\"r\",\"resourceName\":\"n\",\"reason\":\"mfa_required\"}}",
      "\x02{\"devices\":[{\"nodeID\":\"ab\",\"hostname\":\"h.local\",\"ipAddress\":\"100.64.0.3\","
      "\"isOnline\":true,\"isLocalDevice\":false,\"txBytes\":18446744073709551615,\"rxBytes\":2,"
      "\"txRate\":0.5,\"rxRate\":0,\"connectionMode\":\"direct\",\"latencyMs\":3.25,"
      "\"lastSeen\":\"2026-12-17T04:05:06+02:00\"}]}",
      "\x03{\"connections\":[{\"proto\":\"tcp\",\"localAddr\":\"100.64.0.2\",\"localPort\":1,"
      "\"remoteAddr\":\"100.64.0.3\",\"remotePort\":65535,\"direction\":\"inbound\",\"txBytes\":1,"
      "\"rxBytes\":1,\"firstSeen\":\"2026-12-17T04:05:06Z\",\"lastSeen\":\"2026-12-17T04:05:06Z\","
      "\"peer\":{\"nodeID\":\"ab\",\"hostname\":\"h\"}}]}",
      "\x04{\"appTraffic\":[{\"appBundleID\":\"/usr/bin/curl\",\"proto\":17,\"remoteAddr\":\"a\","
      "\"remotePort\":53,\"remoteHost\":\"x\",\"connections\":2,\"txBytes\":1,\"rxBytes\":1}]}",
      "\x05{\"profiles\":[{\"id\":\"p\",\"current\":false,\"account\":\"a\",\"email\":\"e\","
      "\"tenantId\":\"t\",\"tenantSlug\":\"s\",\"tenantName\":\"n\",\"deviceId\":\"d\","
      "\"overlayIPv4\":\"100.64.0.2\"}]}",
      "\x06{\"resources\":[{\"id\":\"r\",\"name\":\"n\",\"type\":\"host\",\"address\":\"a\","
      "\"siteOnline\":false,\"hidden\":true,\"access\":{\"state\":\"pending\",\"expiresAt\":"
      "\"2026-12-17T04:05:06Z\",\"requestDurations\":[\"1h\"],\"autoApprove\":false}}],"
      "\"mfaEnrolled\":true}",
      "\x07{\"available\":[{\"id\":\"x\",\"name\":\"X\"}],\"requested_network_id\":\"x\","
      "\"status\":\"active\",\"effective\":{\"network_id\":\"x\",\"node_device_id\":\"d\","
      "\"lease_expires_at\":\"2026-12-17T04:05:06Z\"}}",
      "\x08{\"state\":\"plaintext_fallback\",\"reason\":null}",
      "\x09{\"path\":\"/k\",\"synced\":[\"a\"],\"changed\":true}",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* s : seeds) {
    // The first byte may be zero: take it, then the text after it.
    std::string v(1, s[0]);
    v += std::string_view(s + 1);
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}
