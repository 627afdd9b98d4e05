#include "app/daemon/records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "app/daemon/json_fields.h"

namespace corvane::app::daemon {
namespace {

using namespace std::chrono;

std::string DecodeFailure(auto decode) {
  try {
    decode();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

const char* kConnected = R"({"status":"connected","mode":"p2p","since":"2026-12-17T04:05:06Z"})";

TEST(DaemonStateResponse, DecodesAndFailsAsAWhole) {
  auto r = DecodeRecord<DaemonStateResponse>(
      std::string(R"({"daemon":"needs-reauth","controlplane":"x","uptime":12.5,"vpnAddress":"",)") +
      R"("connection":)" + kConnected + "}");
  EXPECT_EQ(r.ToDaemonState(), DaemonState::kRunning);
  EXPECT_EQ(r.uptime, 12.5);
  EXPECT_EQ(r.vpn_address, "");
  EXPECT_FALSE(r.secure_dns_health);
  EXPECT_EQ(r.connection.since, sys_days(year(2026) / 12 / 17) + 4h + 5min + 6s);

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
  EXPECT_EQ(DecodeFailure([] {
              DecodeRecord<DaemonConnectionDTO>(
                  R"({"status":"connected","since":"2026-12-17 04:05:06Z"})");
            }),
            "Unparseable timestamp: 2026-12-17 04:05:06Z");
}

TEST(DaemonStateResponse, DaemonTexts) {
  std::pair<const char*, DaemonState> cases[] = {
      {"starting", DaemonState::kStarting},     {"running", DaemonState::kRunning},
      {"stopping", DaemonState::kStopping},     {"needs-reauth", DaemonState::kRunning},
      {"policy-denied", DaemonState::kRunning}, {"blocked", DaemonState::kRunning},
      {"unknown", DaemonState::kUnreachable},   {"Running", DaemonState::kUnreachable},
  };
  for (auto [text, want] : cases) {
    DaemonStateResponse r;
    r.daemon = text;
    EXPECT_EQ(r.ToDaemonState(), want) << text;
  }
}

TEST(DaemonConnectionDTO, ToConnectionState) {
  using K = ConnectionState::Kind;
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
       {K::kError, ConnectMode::kP2p, "Another app on this Mac is using the port Corvane needs"}},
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
  for (const char* json : {R"({})", R"({"state":1})", R"({"state":"x","reason":2})"}) {
    EXPECT_THROW(DecodeRecord<SecureDNSHealth>(json), DecodeError) << json;
  }
}

TEST(ExitNetworkStatus, DecodesStrictly) {
  EXPECT_EQ(DecodeRecord<ExitNetworkStatus>(
                R"({"available":[],"requested_network_id":"","status":"direct","x":1})"),
            ExitNetworkStatus::Direct());
  auto s = DecodeRecord<ExitNetworkStatus>(
      R"({"available":[{"id":"a","name":"A"},{"id":"b","name":"B","node_hostname":"h"}],)"
      R"("requested_network_id":"a","status":"active","effective":{"network_id":"a",)"
      R"("node_device_id":"d","lease_expires_at":"2026-12-17T04:05:06Z"}})");
  EXPECT_EQ(s.available.size(), 2u);
  EXPECT_EQ(s.GetDisplayState(), ExitNetworkStatus::DisplayState::kActive);
  ASSERT_TRUE(s.effective);
  EXPECT_EQ(s.effective->node_device_id, "d");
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
  EXPECT_FALSE((ResourceAuthenticationChallenge{"r", "n", "MFA_REQUIRED"}.RequiresMFA()));
}

TEST(JsonInteger, Forms) {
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
  ASSERT_EQ(regions.regions.size(), 2u);
  EXPECT_EQ(regions.regions[1], (NetCheckResult{"ams", 30, false, false}));
  EXPECT_TRUE(DecodeRecord<NetCheckResponse>(R"({"regions":[]})").regions.empty());

  auto ping = DecodeRecord<PingReport>(R"({"sent":4,"rttsMs":[]})");
  EXPECT_EQ(ping.sent, 4);
  EXPECT_TRUE(ping.rtts_ms.empty());
  EXPECT_EQ(DecodeRecord<PingReport>(R"({"sent":4.0,"rttsMs":[1,2.5]})").rtts_ms,
            (std::vector<double>{1, 2.5}));

  EXPECT_EQ(DecodeRecord<KubeConfigStatus>(R"({"autosync":false})"),
            (KubeConfigStatus{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(DecodeRecord<KubeConfigStatus>(
                R"({"autosync":true,"path":"","sync_error":null,"clusters":[]})"),
            (KubeConfigStatus{true, "", std::nullopt}));
  EXPECT_EQ(DecodeRecord<KubeSyncResult>(R"({"path":"/k","changed":true,"removed":["x"]})"),
            (KubeSyncResult{"/k", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(DecodeRecord<SSHConfigStatus>(R"({"autosync":true,"authorities":[]})"),
            (SSHConfigStatus{true, std::nullopt}));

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

}  // namespace
}  // namespace corvane::app::daemon
