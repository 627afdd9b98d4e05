/*
 * Checks the stop-reason store against real files in a temporary folder, and the text forms of
 * configurations, control requests, events and replies by decoding them. The store tests put text
 * at FileURL() by hand or through Record(), then let Consume() judge its age against a time passed
 * in. The text tests combine round trips, where decoding must give back what was encoded, with
 * tables of input that must be refused. A table case prints its name when its check fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "extshared/configuration.h"
#include "extshared/control_protocol.h"
#include "extshared/stop_reason.h"

namespace corvane::extshared {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp() fills in the X's in place, so the template is a writable array; its result points into
// that local array and is copied into path before the constructor returns. Declared first in a
// test, the folder is destroyed last, after the store that uses it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/extshared-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// The unnamed stream closes at the end of the statement, so the text is in the file before the
// next call reads it. Truncating lets one path serve all cases, and binary mode keeps line ends as
// given.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(TunnelStopReasonStore, ConsumeTakesOnlyFreshReasonsAndDeletesWhatItRead) {
  TempDir dir;
  const TunnelStopReasonStore store(dir.path);
  const base::SystemTime now(1700000100s);
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> want;
  };
  // With now at 1700000100, a reason 10 s old is taken, and one 31 s old or 5 s ahead is not. A
  // bare code has no age to check and is taken as it is. The time with a line end would be 5 s
  // old, so it is the extra character alone that gets it refused.
  const Case cases[] = {
      {"written 10 s ago, user-initiated",
       TunnelStopReasonStore::Text(kStopUserInitiated, now - 10s), kStopUserInitiated},
      {"just now", "2:1700000100.0", 2},
      {"31 s ago", TunnelStopReasonStore::Text(1, now - 31s), std::nullopt},
      {"5 s in the future", TunnelStopReasonStore::Text(1, now + 5s), std::nullopt},
      {"a code without a time", "6", 6},
      {"a code with a colon and no time", "6:", 6},
      {"a time without a code", ":1700000100.0", std::nullopt},
      {"a time with a line end", "1:1700000095.0\n", std::nullopt},
      {"letters for the code", "ab:1700000095.0", std::nullopt},
      {"a signed code", "+3:1700000095", 3},
      {"an infinite time", "1:inf", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Write(store.FileURL(), c.text);
    EXPECT_EQ(store.Consume(now), c.want) << c.name;
    // The file goes even when the reason was stale or malformed, so an old reason can't be met
    // again by a later call.
    EXPECT_FALSE(fs::exists(store.FileURL())) << c.name;
  }
  // Once consumed there is nothing left to consume.
  Write(store.FileURL(), TunnelStopReasonStore::Text(1, now - 10s));
  EXPECT_EQ(store.Consume(now), 1);
  EXPECT_EQ(store.Consume(now), std::nullopt);

  // What cannot be read is left as it is: a folder in the file's place.
  fs::create_directory(store.FileURL());
  EXPECT_EQ(store.Consume(now), std::nullopt);
  EXPECT_TRUE(fs::is_directory(store.FileURL()));
  // The folder has to go first, or Write() below could not open a file at that path.
  fs::remove(store.FileURL());

  // clear() with and without a file.
  store.Clear();
  Write(store.FileURL(), "1:1700000100.0");
  store.Clear();
  EXPECT_FALSE(fs::exists(store.FileURL()));
}

TEST(TunnelStopReasonStore, WhatTheWriterRecordsTheReaderTakes) {
  TempDir dir;
  const TunnelStopReasonStore store(dir.path);
  const auto now = std::chrono::system_clock::now();
  store.Record(kStopProviderFailed, std::nullopt, now);
  EXPECT_EQ(store.Consume(now + 1s), kStopProviderFailed);
}

TEST(TunnelConfiguration, RoundTripAndWhatDecodingRefuses) {
  TunnelConfiguration c;
  c.identifier = std::string(32, 'a');
  c.localized_description = "Corvane";
  c.enabled = true;
  c.protocol = ProtocolConfiguration{std::string(kExtensionIdentifier), "Corvane",
                                     std::map<std::string, std::string>{{"vpnAddress", "a/b"}}};
  c.on_demand_enabled = true;
  c.on_demand_rules = std::vector<OnDemandRule>{{OnDemandRule::Action::kConnect}};
  auto back = TunnelConfiguration::Decode(c.Encoded());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  EXPECT_NE(c.Encoded().find(R"("vpnAddress":"a/b")"), std::string::npos) << c.Encoded();

  TunnelConfiguration bare;
  bare.kind = ProviderKind::kAppTraffic;
  // Unset optional fields are left out of the text, while the two flags are written even when
  // false.
  EXPECT_EQ(bare.Encoded(), R"({"kind":"app-traffic","enabled":false,"onDemandEnabled":false})");

  const std::string big(TunnelConfiguration::kMaxProviderValue + 1, 'x');
  const std::pair<const char*, std::string> refused[] = {
      {"unknown key", R"({"kind":"packet-tunnel","owner":0})"},
      {"unknown kind", R"({"kind":"vpn"})"},
      {"no kind", R"({"enabled":true})"},
      {"enabled as text", R"({"kind":"packet-tunnel","enabled":"yes"})"},
      {"an identifier not ours", R"({"kind":"packet-tunnel","identifier":"../../etc"})"},
      {"control character", R"({"kind":"packet-tunnel","localizedDescription":"a\u0007"})"},
      {"unknown protocol key",
       R"({"kind":"packet-tunnel","protocol":{"providerBundleIdentifier":"x","extra":1}})"},
      {"provider value not text",
       R"({"kind":"packet-tunnel","protocol":{"providerConfiguration":{"vpnAddress":7}}})"},
      {"provider key with a slash",
       R"({"kind":"packet-tunnel","protocol":{"providerConfiguration":{"a/b":"x"}}})"},
      {"provider value too long",
       R"({"kind":"packet-tunnel","protocol":{"providerConfiguration":{"a":")" + big + "\"}}}"},
      {"unknown rule action", R"({"kind":"packet-tunnel","onDemandRules":[{"action":"always"}]})"},
      {"rule with a condition",
       R"({"kind":"packet-tunnel","onDemandRules":[{"action":"connect","ssid":"x"}]})"},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(TunnelConfiguration::Decode(text)) << name;
  }
}

TEST(ControlRequest, ParsesWhatClientsSendAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The first line holds the command and its arguments, parted by single spaces, and a body
  // follows after a line break. A second space is refused, not skipped; a body is refused for stop
  // but required for save.
  const Case cases[] = {
      {"bare start", "start", true},
      {"start with options", R"(start
{"options":{"vpnAddress":"100.64.1.2/10","n":3},"kind":"app-traffic","wait":false})",
       true},
      {"start with an unknown field", "start\n{\"option\":{}}", false},
      {"start with an argument", "start now", false},
      {"stop", "stop", true},
      {"stop with a reason and kind", "stop 1 app-traffic", true},
      {"stop with a word for a reason", "stop one", false},
      {"stop with a negative reason", "stop -1", false},
      {"stop with a body", "stop 1\nx", false},
      {"message", "message\n{}", true},
      {"configurations", "configurations packet-tunnel", true},
      {"configurations of no kind", "configurations vpn", false},
      {"save", "save\n{\"kind\":\"packet-tunnel\"}", true},
      {"save of nothing", "save\n", false},
      {"load", "load " + std::string(32, '0'), true},
      {"remove of a path", "remove ../x", false},
      {"status", "status", true},
      {"events", "events", true},
      {"two spaces", "stop  1", false},
      {"unknown", "reboot", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto r = ParseControlRequest(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
  }
  // The numeric option is skipped rather than refused, which leaves one option; an unknown field
  // beside options, as in the table, fails the whole request.
  auto start = ParseControlRequest("start\n{\"options\":{\"a\":\"1\",\"n\":3},\"wait\":false}");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->options.size(), 1u);
  EXPECT_FALSE(start->wait);

  // What a client encodes reads back the same.
  ControlRequest stop;
  stop.command = ControlRequest::Command::kStop;
  stop.stop_reason = 1;
  stop.kind = ProviderKind::kAppTraffic;
  auto back = ParseControlRequest(EncodeControlRequest(stop));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, ProviderKind::kAppTraffic);
  EXPECT_EQ(back->stop_reason, 1);

  EXPECT_FALSE(ParseControlRequest(std::string(kMaxRequest + 1, 'x')));
}

TEST(ControlEvent, RoundTrip) {
  const ControlEvent events[] = {
      {ControlEvent::Type::kStatus, ProviderKind::kPacketTunnel, VPNStatus::kConnected},
      {ControlEvent::Type::kConfigurations, ProviderKind::kAppTraffic, VPNStatus::kInvalid},
  };
  for (const auto& e : events) EXPECT_EQ(ParseControlEvent(EncodeControlEvent(e)), e);
  EXPECT_FALSE(ParseControlEvent(R"({"event":"status","kind":"packet-tunnel","status":9})"));
  // A reply is "ok", a line break and the body, or "error:" and the reason. The parser strips the
  // prefix, and an empty reply counts as not ok.
  EXPECT_EQ(ParseControlReply("ok\n{}").body, "{}");
  EXPECT_EQ(ParseControlReply("error:bad-settings").error, "bad-settings");
  EXPECT_FALSE(ParseControlReply("").ok);
}

}  // namespace
}  // namespace corvane::extshared
