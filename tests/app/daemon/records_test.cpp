/*
 * Checks how JSON from the daemon becomes typed records, and how those records map to the app's
 * own states. Most tests decode a good text and compare fields, then run a table of texts that
 * each must fail as a whole. DecodeFailure turns a thrown DecodeError into its message so that
 * tables can be looped over. The recurring rule is that missing or wrongly typed required values
 * are errors, absent optional values stay empty, and several unknown texts fall back to a default.
 */
#include "app/daemon/records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "app/daemon/json_fields.h"

namespace corvane::app::daemon {
namespace {

using namespace std::chrono;

// Returns the error's message, or an empty string when decoding succeeds, so the tables compare
// against "". Only DecodeError is caught; another exception type escapes and fails the test, which
// also pins the type being thrown.
std::string DecodeFailure(auto decode) {
  try {
    decode();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

// A complete connection object, meant to be placed inside a larger JSON text.
constexpr const char* kConnected =
    R"({"status":"connected","mode":"p2p","since":"2026-12-17T04:05:06Z"})";

TEST(DaemonStateResponse, DecodesAndFailsAsAWhole) {
  auto r = DecodeRecord<DaemonStateResponse>(
      std::string(R"({"daemon":"needs-reauth","controlplane":"x","uptime":12.5,"vpnAddress":"",)") +
      R"("connection":)" + kConnected + "}");
  // "needs-reauth" still counts as a running daemon.
  EXPECT_EQ(r.ToDaemonState(), DaemonState::kRunning);
  EXPECT_EQ(r.uptime, 12.5);
  // An empty address is kept as an empty value and is not rejected, whereas the absent DNS health
  // on the next line stays unset.
  EXPECT_EQ(r.vpn_address, "");
  EXPECT_FALSE(r.secure_dns_health);
  // The trailing Z means UTC, so the expected time is built from a calendar day plus hours,
  // minutes and seconds with no time zone conversion.
  EXPECT_EQ(r.connection.since, sys_days(year(2026) / 12 / 17) + 4h + 5min + 6s);

  // The later rows hold all the required keys but spoil an optional one: a number for "blocked",
  // an empty "networkSettings", a "since" without a time of day. A bad optional value must fail
  // the record, not be dropped. The last row shows that a syntax error also arrives as a
  // DecodeError.
  const char* bad[] = {
      R"({"daemon":"running","connection":{"status":"idle"}})",               // no uptime
      R"({"daemon":"running","uptime":1,"connection":null})",                 // null required
      R"({"daemon":"running","uptime":"1","connection":{"status":"idle"}})",  // wrong type
      R"({"daemon":"running","uptime":1,"connection":{"status":"idle"},"blocked":1})",
      R"({"daemon":"running","uptime":1,"connection":{"status":"idle"},"networkSettings":{}})",
      R"({"daemon":"running","uptime":1,"connection":{"status":"idle","since":"2026-12-17"}})",
      R"({"daemon":"running","uptime":1,"connection":{"status":"idle"},"secureDNSHealth":{}})",
      R"([])",
      R"(not json)",
  };
  for (const char* json : bad) {
    EXPECT_NE(DecodeFailure([&] { DecodeRecord<DaemonStateResponse>(json); }), "") << json;
  }
  // A space in place of the T is enough to reject the time, and the message must quote the text
  // exactly as received.
  EXPECT_EQ(DecodeFailure([] {
              DecodeRecord<DaemonConnectionDTO>(
                  R"({"status":"connected","since":"2026-12-17 04:05:06Z"})");
            }),
            "Unparseable timestamp: 2026-12-17 04:05:06Z");
}

TEST(DaemonStateResponse, DaemonTexts) {
  // Matching is exact: "running" is known, but "Running" is treated like any unknown text and
  // gives kUnreachable. Three texts that describe a restriction still map to kRunning.
  std::pair<const char*, DaemonState> cases[] = {
      {"starting", DaemonState::kStarting},     {"running", DaemonState::kRunning},
      {"stopping", DaemonState::kStopping},     {"needs-reauth", DaemonState::kRunning},
      {"policy-denied", DaemonState::kRunning}, {"blocked", DaemonState::kRunning},
      {"unknown", DaemonState::kUnreachable},   {"Running", DaemonState::kUnreachable},
  };
  for (auto [text, want] : cases) {
    // The record is filled by hand because only the mapping is under test, so the other required
    // fields do not matter here.
    DaemonStateResponse r;
    r.daemon = text;
    EXPECT_EQ(r.ToDaemonState(), want) << text;
  }
}

TEST(DaemonConnectionDTO, ToConnectionState) {
  using K = ConnectionState::Kind;
  // Mode texts are matched by exact case, so "RELAY" falls back to kP2p, as does a missing mode.
  // For errors a known code beats the daemon's own text: "port_conflict" with "bind: in use"
  // yields the fixed sentence. With neither code nor text the message is "Unknown error". An
  // unknown status gives a default-built state and no exception.
  struct Case {
    const char* json;
    ConnectionState want;
  } cases[] = {
      {R"({"status":"connected","mode":"relay"})", {K::kConnected, ConnectMode::kRelay, ""}},
      {R"({"status":"connected","mode":"RELAY"})", {K::kConnected, ConnectMode::kP2p, ""}},
      {R"({"status":"connected"})", {K::kConnected, ConnectMode::kP2p, ""}},
      {R"({"status":"connecting","mode":"relay"})", {K::kConnecting, ConnectMode::kRelay, ""}},
      {R"({"status":"disconnected"})", {K::kDisconnected, ConnectMode::kP2p, ""}},
      {R"({"status":"error"})", {K::kError, ConnectMode::kP2p, "Unknown error"}},
      {R"({"status":"error","error_code":"port_conflict","error":"bind: in use"})",
       {K::kError, ConnectMode::kP2p,
        "Another app on this computer is using the port Corvane needs"}},
      {R"({"status":"error","error_code":"dns"})",
       {K::kError, ConnectMode::kP2p, "DNS lookup failed"}},
      {R"({"status":"error","error_code":"timeout"})",
       {K::kError, ConnectMode::kP2p, "Connection timed out"}},
      {R"({"status":"weird"})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeRecord<DaemonConnectionDTO>(c.json).ToConnectionState(), c.want) << c.json;
  }
}

TEST(SecureDNSHealth, States) {
  // A state text that is not known, such as "later", becomes kUnavailable. The rows also show that
  // a null reason is accepted and that a time may carry fractions and an offset.
  std::pair<const char*, SecureDNSHealthState> cases[] = {
      {R"({"state":"disabled"})", SecureDNSHealthState::kDisabled},
      {R"({"state":"checking","reason":null})", SecureDNSHealthState::kChecking},
      {R"({"state":"protected","updatedAt":"2026-12-17T04:05:06.5+01:00"})",
       SecureDNSHealthState::kProtected},
      {R"({"state":"plaintext_fallback"})", SecureDNSHealthState::kPlaintextFallback},
      {R"({"state":"unavailable"})", SecureDNSHealthState::kUnavailable},
      {R"({"state":"later"})", SecureDNSHealthState::kUnavailable},
  };
  for (auto [json, want] : cases) EXPECT_EQ(DecodeRecord<SecureDNSHealth>(json).state, want);
  // The fallback covers unknown texts only. A missing state, a state that is not a string, or a
  // reason of the wrong type is still an error.
  for (const char* json : {R"({})", R"({"state":1})", R"({"state":"x","reason":2})"}) {
    EXPECT_THROW(DecodeRecord<SecureDNSHealth>(json), DecodeError) << json;
  }
}

TEST(ExitNetworkStatus, DecodesStrictly) {
  // The additional key "x" must not disturb decoding, and with nothing requested the result equals
  // the ready-made direct status.
  EXPECT_EQ(DecodeRecord<ExitNetworkStatus>(
                R"({"available":[],"requested_network_id":"","status":"direct","x":1})"),
            ExitNetworkStatus::Direct());
  auto s = DecodeRecord<ExitNetworkStatus>(
      R"({"available":[{"id":"a","name":"A"},{"id":"b","name":"B","node_hostname":"h"}],)"
      R"("requested_network_id":"a","status":"active","effective":{"network_id":"a",)"
      R"("node_device_id":"d","lease_expires_at":"2026-12-17T04:05:06Z"}})");
  EXPECT_EQ(s.available.size(), 2u);
  EXPECT_EQ(s.GetDisplayState(), ExitNetworkStatus::DisplayState::kActive);
  // Stops the test here if the optional is empty, since the next line dereferences it.
  ASSERT_TRUE(s.effective);
  EXPECT_EQ(s.effective->node_device_id, "d");
  // In the second row only the last element is wrong, as it lacks a name, and in the third the
  // effective entry lacks its lease end. One faulty nested object is enough to reject the status.
  const char* bad[] = {
      R"({"available":null,"requested_network_id":"","status":"direct"})",
      R"({"available":[{"id":"a","name":"A"},{"id":"b"}],"requested_network_id":"","status":"direct"})",
      R"({"available":[],"requested_network_id":"","status":"active","effective":{"network_id":"a","node_device_id":"d"}})",
      R"({"available":{},"requested_network_id":"","status":"direct"})",
  };
  for (const char* json : bad)
    EXPECT_THROW(DecodeRecord<ExitNetworkStatus>(json), DecodeError) << json;
}

TEST(ResourceAuthenticationChallenge, RequiresMFA) {
  auto c = DecodeRecord<SSEDaemonStatePayload>(
      R"({"state":"needs-reauth","resourceAuthenticationChallenge":{"resourceId":"r","resourceName":"n","reason":"mfa_required"}})");
  ASSERT_TRUE(c.resource_authentication_challenge);
  EXPECT_TRUE(c.resource_authentication_challenge->RequiresMFA());
  // The reason is compared by exact case. The extra parentheses keep the macro from splitting the
  // braced list at its commas.
  EXPECT_FALSE((ResourceAuthenticationChallenge{"r", "n", "MFA_REQUIRED"}.RequiresMFA()));
}

TEST(JsonInteger, Forms) {
  // A number written as a fraction or with an exponent is accepted if its value is whole, so 4.0
  // gives 4 and 1e3 gives 1000. Both ends of the signed 64-bit range pass, but 9223372036854775808
  // is one above the maximum and 9.3e18 is also too large, so both give nothing instead of
  // wrapping. Booleans and quoted digits are not converted.
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"4", 4},
      {"-4", -4},
      {"4.0", 4},
      {"1e3", 1000},
      {"4.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"true", std::nullopt},
      {"\"4\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonInteger(boost::json::parse(c.json)), c.want) << c.json;
}

TEST(ListAndConfigRecords, DecodeStrictly) {
  auto regions = DecodeRecord<NetCheckResponse>(
      R"({"regions":[{"region":"fra","rttMs":12.5,"ok":true,"home":true},{"region":"ams","rttMs":30,"ok":false,"home":false}]})");
  // ASSERT is used because the next line indexes the second element, which would be undefined
  // behaviour on a shorter list.
  ASSERT_EQ(regions.regions.size(), 2u);
  EXPECT_EQ(regions.regions[1], (NetCheckResult{"ams", 30, false, false}));
  EXPECT_TRUE(DecodeRecord<NetCheckResponse>(R"({"regions":[]})").regions.empty());

  auto ping = DecodeRecord<PingReport>(R"({"sent":4,"rttsMs":[]})");
  EXPECT_EQ(ping.sent, 4);
  EXPECT_TRUE(ping.rtts_ms.empty());
  // The count may be written 4.0, and whole numbers in the list are converted to double beside
  // fractional ones.
  EXPECT_EQ(DecodeRecord<PingReport>(R"({"sent":4.0,"rttsMs":[1,2.5]})").rtts_ms,
            (std::vector<double>{1, 2.5}));

  EXPECT_EQ(DecodeRecord<KubeConfigStatus>(R"({"autosync":false})"),
            (KubeConfigStatus{false, std::nullopt, std::nullopt}));
  // An empty path stays a present but empty string, unlike the missing path above, while a null
  // sync_error reads as absent. The "clusters" key does not affect the comparison.
  EXPECT_EQ(DecodeRecord<KubeConfigStatus>(
                R"({"autosync":true,"path":"","sync_error":null,"clusters":[]})"),
            (KubeConfigStatus{true, "", std::nullopt}));
  // The result must equal a record in which only the path and the changed flag are set, although
  // the JSON also has a "removed" list.
  EXPECT_EQ(DecodeRecord<KubeSyncResult>(R"({"path":"/k","changed":true,"removed":["x"]})"),
            (KubeSyncResult{"/k", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(DecodeRecord<SSHConfigStatus>(R"({"autosync":true,"authorities":[]})"),
            (SSHConfigStatus{true, std::nullopt}));

  // Each row carries its own decoder because the rows target different record types. A
  // capture-free lambda per row lets one loop run them all.
  const std::pair<const char*, std::function<void(const char*)>> bad[] = {
      {R"({"regions":null})", [](const char* j) { DecodeRecord<NetCheckResponse>(j); }},
      {R"({})", [](const char* j) { DecodeRecord<NetCheckResponse>(j); }},
      {R"({"regions":[{"region":"fra","rttMs":1,"ok":true}]})",
       [](const char* j) { DecodeRecord<NetCheckResponse>(j); }},
      {R"({"sent":4.5,"rttsMs":[]})", [](const char* j) { DecodeRecord<PingReport>(j); }},
      {R"({"sent":4,"rttsMs":[1,"2"]})", [](const char* j) { DecodeRecord<PingReport>(j); }},
      {R"({"autosync":1})", [](const char* j) { DecodeRecord<SSHConfigStatus>(j); }},
      {R"({"autosync":true,"sync_error":{"code":"x"}})",
       [](const char* j) { DecodeRecord<KubeConfigStatus>(j); }},
      {R"({"path":"/k","changed":true,"synced":["a",1]})",
       [](const char* j) { DecodeRecord<KubeSyncResult>(j); }},
  };
  for (const auto& [json, decode] : bad) {
    EXPECT_NE(DecodeFailure([&] { decode(json); }), "") << json;
  }
}

namespace lists {

// Its counters are chosen for the edges: 18446744073709551615 is the largest unsigned 64-bit
// value, and 4.0 is a whole number written as a fraction. The null lastSeen and the missing
// connector flag exercise the optional fields.
constexpr const char* kDevice =
    R"({"nodeID":"ab01","hostname":"Studio-Mac.local","ipAddress":"100.64.0.2","isOnline":true,)"
    R"("isLocalDevice":false,"txBytes":18446744073709551615,"rxBytes":4.0,"txRate":1.5,)"
    R"("rxRate":0,"relayRegion":"fra","connectionMode":"relay","lastSeen":null})";

TEST(ListRecords, DevicesDecodeStrictly) {
  auto r = DecodeRecord<DaemonDevicesResponse>(std::string(R"({"devices":[)") + kDevice + "]}");
  ASSERT_EQ(r.devices.size(), 1u);
  const models::DeviceNode& d = r.devices[0];
  EXPECT_EQ(d.tx_bytes, UINT64_MAX);  // unsigned counts beyond the signed range
  EXPECT_EQ(d.rx_bytes, 4u);
  EXPECT_EQ(d.connection_mode, models::ConnectionMode::kRelay);
  // A null time reads the same as a missing one.
  EXPECT_FALSE(d.last_seen);
  EXPECT_FALSE(d.is_connector);
  // The ".local" ending of the hostname is left out of the shown name.
  EXPECT_EQ(d.DisplayName(), "Studio-Mac");

  // One bad element fails the whole list.
  const std::string tail = std::string(",") + kDevice + "]}";
  // In the third row a valid device follows the broken one, so a decoder that skipped bad elements
  // would succeed and be caught. The fourth row changes "relay" to "Relay" in a copy; the 7 is the
  // length of that word with its quotes. Here an unknown mode is an error, while
  // DaemonConnectionDTO falls back to kP2p. The remaining rows include a negative count, a 1 in
  // place of a boolean, a fractional count and an unreadable time.
  const std::string bad[] = {
      R"({"devices":null})",
      R"({})",
      R"({"devices":[{"nodeID":"x"})" + tail,
      std::string(R"({"devices":[)") + kDevice + "," +
          std::string(kDevice).replace(std::string(kDevice).find("\"relay\""), 7, "\"Relay\"") +
          "]}",
      R"({"devices":[{"nodeID":"x","hostname":"h","ipAddress":"i","isOnline":true,)"
      R"("isLocalDevice":false,"txBytes":-1,"rxBytes":0,"txRate":0,"rxRate":0}]})",
      R"({"devices":[{"nodeID":"x","hostname":"h","ipAddress":"i","isOnline":1,)"
      R"("isLocalDevice":false,"txBytes":1,"rxBytes":0,"txRate":0,"rxRate":0}]})",
      R"({"devices":[{"nodeID":"x","hostname":"h","ipAddress":"i","isOnline":true,)"
      R"("isLocalDevice":false,"txBytes":1.5,"rxBytes":0,"txRate":0,"rxRate":0}]})",
      R"({"devices":[{"nodeID":"x","hostname":"h","ipAddress":"i","isOnline":true,)"
      R"("isLocalDevice":false,"txBytes":1,"rxBytes":0,"txRate":0,"rxRate":0,"lastSeen":"now"}]})",
  };
  for (const auto& json : bad) {
    EXPECT_NE(DecodeFailure([&] { DecodeRecord<DaemonDevicesResponse>(json); }), "") << json;
  }
  // An empty list is a valid answer and differs from a null or missing one, which fail above.
  EXPECT_EQ(DecodeRecord<SSEDevicesChangedPayload>(R"({"devices":[]})").devices.size(), 0u);
}

TEST(ListRecords, ProfilesNeedEveryKey) {
  // Account and tenant name are present but empty, which is allowed: a key has to exist, its text
  // may be blank.
  const std::string profile =
      R"({"id":"abcd1234","current":true,"account":"","email":"a@x.test","tenantId":"t",)"
      R"("tenantSlug":"acme","tenantName":"","deviceId":"d1","overlayIPv4":"100.64.0.2"})";
  auto r = DecodeRecord<DaemonProfilesResponse>(R"({"profiles":[)" + profile + "]}");
  ASSERT_EQ(r.profiles.size(), 1u);
  EXPECT_TRUE(r.profiles[0].current);
  // The email alone does not make HasUser true when the account is empty, and the title is then
  // the tenant slug.
  EXPECT_FALSE(r.profiles[0].HasUser());
  EXPECT_EQ(r.profiles[0].Title(), "acme");
  EXPECT_TRUE(DecodeRecord<DaemonProfilesResponse>(R"({"profiles":[]})").profiles.empty());
  for (const char* key : {"\"overlayIPv4\"", "\"current\""}) {
    std::string missing = profile;
    // Renaming the key keeps the JSON well formed, so the failure can come only from the key being
    // gone. The quotes in the search text make it match the whole key.
    missing.replace(missing.find(key), std::string(key).size(), "\"other\"");
    EXPECT_NE(DecodeFailure([&] {
                DecodeRecord<DaemonProfilesResponse>(R"({"profiles":[)" + missing + "]}");
              }),
              "")
        << key;
  }
  EXPECT_NE(DecodeFailure([] { DecodeRecord<DaemonProfilesResponse>(R"({"profiles":null})"); }),
            "");
}

TEST(ListRecords, ConnectionsAndTraffic) {
  // The tests below edit copies of this text by searching in it, so changing a value here can move
  // where those edits land.
  const std::string flow =
      R"({"proto":"tcp","localPort":51234,"remoteAddr":"100.64.0.7","remotePort":22,)"
      R"("direction":"Inbound","txBytes":1,"rxBytes":2,"firstSeen":"2026-12-17T04:05:06Z",)"
      R"("lastSeen":"2026-12-17T04:05:07.5Z","peer":null})";
  auto c = DecodeRecord<DaemonConnectionsResponse>(R"({"connections":[)" + flow + "]}");
  ASSERT_EQ(c.connections.size(), 1u);
  // The id joins protocol, local port, remote address and remote port, which is what tells two
  // flows apart.
  EXPECT_EQ(c.connections[0].Id(), "tcp-51234-100.64.0.7-22");
  // "Inbound" with a capital is accepted by the decoder but does not count as inbound.
  EXPECT_FALSE(c.connections[0].IsInbound());
  EXPECT_FALSE(c.connections[0].peer);
  auto with_peer = DecodeRecord<DaemonConnectionsResponse>(
      R"({"connections":[)" +
      std::string(flow).replace(flow.find("null"), 4, R"({"nodeID":"n","hostname":"h"})") + "]}");
  EXPECT_EQ(with_peer.connections[0].peer->hostname, "h");
  // The two lists differ only in the peer, so this proves that the peer takes part in equality.
  EXPECT_NE(with_peer.connections, c.connections);

  auto t = DecodeRecord<DaemonAppTrafficResponse>(
      R"({"appTraffic":[{"appBundleID":"/usr/bin/curl","proto":6,"remoteAddr":"192.0.2.10",)"
      R"("remotePort":993,"connections":3,"txBytes":10,"rxBytes":20}]})");
  ASSERT_EQ(t.app_traffic.size(), 1u);
  // Here the protocol is a number, and the id has the application in place of the local port.
  EXPECT_EQ(t.app_traffic[0].Id(), "/usr/bin/curl-6-192.0.2.10-993");
  EXPECT_FALSE(t.app_traffic[0].remote_host);

  // 65536 is one more than a 16-bit port can hold. The search for "22" works because those digits
  // first occur in the remote port. The second row cuts out the whole port entry, 16 characters
  // with its comma, and the third leaves a time without seconds or zone.
  const std::string bad[] = {
      R"({"connections":[)" + std::string(flow).replace(flow.find("22"), 2, "65536") + "]}",
      R"({"connections":[)" + std::string(flow).replace(flow.find(R"("remotePort":22,)"), 16, "") +
          "]}",
      R"({"connections":[)" + std::string(flow).replace(flow.find("04:05:06Z"), 9, "04:05") + "]}",
  };
  for (const auto& json : bad) {
    EXPECT_NE(DecodeFailure([&] { DecodeRecord<DaemonConnectionsResponse>(json); }), "") << json;
  }
  // 256 is one more than a protocol number of 8 bits can hold, and a connection count must be
  // whole.
  const char* bad_traffic[] = {
      R"({"appTraffic":[{"appBundleID":"a","proto":256,"remoteAddr":"r","remotePort":1,)"
      R"("connections":1,"txBytes":1,"rxBytes":1}]})",
      R"({"appTraffic":[{"appBundleID":"a","proto":6,"remoteAddr":"r","remotePort":1,)"
      R"("connections":1.5,"txBytes":1,"rxBytes":1}]})",
      R"({"appTraffic":null})",
  };
  for (const char* json : bad_traffic) {
    EXPECT_NE(DecodeFailure([&] { DecodeRecord<DaemonAppTrafficResponse>(json); }), "") << json;
  }
}

TEST(ResourceRecords, DecodeStrictlyAndCompareByEveryField) {
  // Holds no optional keys, so the tests can add or change one thing at a time.
  const std::string item =
      R"({"id":"r1","name":"Wiki","type":"host","address":"wiki.corp","siteOnline":true,)"
      R"("routingMode":"connector","access":{"state":"granted"}})";
  auto r = DecodeRecord<DaemonResourcesResponse>(R"({"resources":[)" + item + "]}");
  ASSERT_EQ(r.resources.size(), 1u);
  EXPECT_FALSE(r.mfa_enrolled);
  const ResourceItem& res = r.resources[0];
  EXPECT_EQ(res.access.state, ResourceAccessState::kGranted);
  EXPECT_FALSE(res.access.reason || res.access.expires_at || res.access.request_durations ||
               res.access.auto_approve || res.hidden || res.browser_url);
  // An explicit false has to stay distinct from the unset value seen above when the key is
  // missing.
  EXPECT_EQ(
      DecodeRecord<DaemonResourcesResponse>(R"({"resources":[],"mfaEnrolled":false})").mfa_enrolled,
      false);

  // State texts the app does not know still decode, as kUnknown, so one new state does not lose
  // the whole list. "Granted" shows that case matters.
  std::pair<const char*, ResourceAccessState> states[] = {
      {"locked", ResourceAccessState::kLocked},
      {"requestable", ResourceAccessState::kRequestable},
      {"pending", ResourceAccessState::kPending},
      {"Granted", ResourceAccessState::kUnknown},
      {"revoked", ResourceAccessState::kUnknown},
  };
  for (auto [text, want] : states) {
    std::string json = item;
    json.replace(json.find("granted"), 7, text);
    EXPECT_EQ(DecodeRecord<DaemonResourcesResponse>(R"({"resources":[)" + json + "]}")
                  .resources[0]
                  .access.state,
              want)
        << text;
  }
  // The text lookup itself reports an unknown word as nothing; turning that into kUnknown is the
  // decoder's step. The literal word "unknown" is a recognised text.
  EXPECT_EQ(ResourceAccessStateFromText("Granted"), std::nullopt);
  EXPECT_EQ(ResourceAccessStateFromText("unknown"), ResourceAccessState::kUnknown);
  EXPECT_EQ(ResourceAccessStateText(ResourceAccessState::kRequestable), "requestable");

  // The tolerance for unknown states ends at the type: a number as state fails. So does a missing
  // access object, whose entry is 29 characters long with its leading comma, and an expiry that is
  // not a timestamp.
  const std::string bad[] = {
      R"({"resources":[)" + std::string(item).replace(item.find(R"("granted")"), 9, "3") + "]}",
      R"({"resources":[)" +
          std::string(item).replace(item.find(R"(,"access":{"state":"granted"})"), 29, "") + "]}",
      R"({"resources":[)" +
          std::string(item).replace(item.find(R"("granted")"), 9,
                                    R"("granted","expiresAt":"tomorrow")") +
          "]}",
      R"({"resources":null})",
  };
  for (const auto& json : bad) {
    EXPECT_NE(DecodeFailure([&] { DecodeRecord<DaemonResourcesResponse>(json); }), "") << json;
  }

  // Builds the same resource with an expiry added next to its state, so two results can differ
  // only in that time.
  auto expiring = [&](const char* when) {
    std::string json = item;
    json.replace(json.find(R"("granted")"), 9,
                 std::string(R"("granted","expiresAt":")") + when + "\"");
    return DecodeRecord<DaemonResourcesResponse>(R"({"resources":[)" + json + "]}").resources[0];
  };
  // 06:00 at offset +01:00 is 05:00 UTC, so both texts name the same instant and the records are
  // equal. Equality looks at the decoded time, not its spelling; one second of difference on the
  // next line is enough to break it.
  EXPECT_EQ(expiring("2026-12-17T05:00:00Z"), expiring("2026-12-17T06:00:00+01:00"));
  EXPECT_NE(expiring("2026-12-17T05:00:00Z"), expiring("2026-12-17T05:00:01Z"));
}

}  // namespace lists

}  // namespace
}  // namespace corvane::app::daemon
