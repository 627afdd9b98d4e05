// The display rules of accounts, devices, connections, activity, updates, onboarding and
// favourites.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/models/account.h"
#include "app/models/activity.h"
#include "app/models/favorites.h"
#include "app/models/network.h"
#include "app/models/onboarding.h"
#include "app/models/update.h"
#include "app/preferences.h"

namespace corvane::app::models {
namespace {

using namespace std::chrono_literals;

// A fixed instant, midnight UTC on 1 March 2026. The tests below express ages as offsets from it,
// so no expected text depends on the real clock.
const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

// Title prefers the network's name, then the e-mail, then the profile's id. Detail leaves the
// e-mail out once the title already shows it, and falls back to the auth key text for a profile
// with no e-mail.
TEST(Accounts, TitlesDetailsAndBothInitialsRules) {
  AccountProfile p{"p1", false, "sub", "ann@acme.test", "t", "acme", "Acme Corp", "d", "ip"};
  EXPECT_EQ(p.Title(), "Acme Corp");
  EXPECT_EQ(p.Detail(), "ann@acme.test");
  EXPECT_EQ(p.Initials(), "A");
  p.email = "_zed@x";
  EXPECT_EQ(p.Initials(), "Z");  // the underscore is skipped
  // Both network fields are cleared because the slug would otherwise stand in for the missing
  // name, and the e-mail would not become the title.
  p.tenant_name = p.tenant_slug = "";
  EXPECT_EQ(p.NetworkName(), std::nullopt);
  EXPECT_EQ(p.Title(), "_zed@x");
  EXPECT_EQ(p.Detail(), std::nullopt);
  AccountProfile key_only{"ßid", false, "", "", "", "", "", "", ""};
  EXPECT_EQ(key_only.Detail(), "Added with an auth key");
  EXPECT_EQ(key_only.Title(), "ßid");
  EXPECT_EQ(key_only.Initials(), "SS");  // full upper-casing
  EXPECT_EQ(AccountProfile::Adding(UserInfo{"s", "e@x", true, "", "", std::nullopt}).account, "s");
  EXPECT_EQ(p.User().subject, "sub");

  // Initials come from the first letter or digit of each of the first two words in the name. The
  // e-mail is tried only when the name holds no word at all, so "-- --" ends up empty although its
  // e-mail starts with a letter.
  struct Case {
    const char* name;
    const char* email;
    const char* want;
  } cases[] = {
      {"ann  lee  kim", "z@x", "AL"},  // the first two words only
      {"   ", "7up@x", "7"},           // no word: the e-mail
      {"-- --", "z@x", ""},            // words without a mark: nothing, not the e-mail
      {"élise", "", "É"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    UserInfo u{"sub", c.email, false, "", c.name, std::nullopt};
    EXPECT_EQ(u.Initials(), c.want) << c.name;
  }
  // With neither name nor e-mail, the subject is the display name. Setting a name then takes its
  // place.
  UserInfo u{"sub", "", false, "", "", std::nullopt};
  EXPECT_EQ(u.DisplayName(), "sub");
  u.name = "Ann";
  EXPECT_EQ(u.DisplayName(), "Ann");
}

DeviceNode Device(std::string host, bool online, bool local = false) {
  DeviceNode d;
  // The id is built while host still holds its text. After the move on the next line its value is
  // unspecified, so swapping the two lines could give several devices the same id.
  d.node_id = "id-" + host;
  d.hostname = std::move(host);
  d.is_online = online;
  d.is_local_device = local;
  return d;
}

// The first table sits on both sides of each change of unit. Ages round down: 3599 s is 59 whole
// minutes and stays "59m", while 3600 s becomes "1h". An age of -30, a device seen in the future,
// reads as just now and not as a negative time.
TEST(Devices, StatusLatencyAndLinkTexts) {
  struct Seen {
    std::optional<double> age;  // seconds before now
    const char* want;
  } seen[] = {
      {std::nullopt, "Offline"},   {59.9, "Last seen just now"}, {60, "Last seen 1m ago"},
      {3599, "Last seen 59m ago"}, {3600, "Last seen 1h ago"},   {86399, "Last seen 23h ago"},
      {86400, "Last seen 1d ago"}, {-30, "Last seen just now"},
  };
  for (const auto& s : seen) {
    DeviceNode d = Device("box", false);
    if (s.age) {
      // The age goes through microseconds to keep its fraction: 59.9 s becomes about 59,900,000
      // µs, still under a minute. Casting to whole seconds would lose the part that puts this case
      // next to the boundary.
      d.last_seen = kNow - std::chrono::microseconds(static_cast<std::int64_t>(*s.age * 1e6));
    }
    EXPECT_EQ(d.StatusText(kNow), s.want);
    // For an offline peer the link summary is the same text as the status, so each row of the
    // table serves both methods.
    EXPECT_EQ(d.LinkSummary(kNow), s.want);
  }
  // An age beyond the range of the clock's counts.
  DeviceNode far = Device("box", false);
  // The two ends of the clock's range lie further apart than its signed count can hold. A plain
  // subtraction would overflow, so the expected text is the dash and not some wrapped age.
  far.last_seen = TimePoint::min();
  EXPECT_EQ(far.StatusText(TimePoint::max()), "—");

  // Latency rounds to the nearest millisecond with halves going up, so 2.5 gives 3 where rounding
  // to even would give 2. The lowest text is "1 ms", which also covers negative values and NaN. A
  // value too large for a count, or infinite, gives the dash.
  struct Latency {
    std::optional<double> ms;
    const char* want;
  } latencies[] = {
      {std::nullopt, "—"}, {0.4, "1 ms"},
      {2.5, "3 ms"},       {1499.5, "1500 ms"},
      {-3, "1 ms"},        {std::nan(""), "1 ms"},
      {1e300, "—"},        {std::numeric_limits<double>::infinity(), "—"},
  };
  for (const auto& l : latencies) {
    DeviceNode d = Device("box", true);
    d.latency_ms = l.ms;
    EXPECT_EQ(d.LatencyText(), l.want);
  }

  // Being this device outranks being offline: the entry is marked offline, yet neither text says
  // so.
  DeviceNode local = Device("me", false, true);
  EXPECT_EQ(local.StatusText(kNow), "This device");
  EXPECT_EQ(local.LinkSummary(kNow), "This computer");
  // The same peer is stepped through its link states. No mode yet reads as connecting, whatever
  // the latency would be; a direct link without a measurement has nothing to say; a relayed one
  // keeps its word and adds the latency after a comma when there is one.
  DeviceNode d = Device("peer", true);
  EXPECT_EQ(d.LinkSummary(kNow), "Connecting");
  d.connection_mode = ConnectionMode::kDirect;
  EXPECT_EQ(d.LinkSummary(kNow), "");
  d.latency_ms = 12.2;
  EXPECT_EQ(d.LinkSummary(kNow), "12 ms");
  d.connection_mode = ConnectionMode::kRelay;
  EXPECT_EQ(d.LinkSummary(kNow), "Relayed, 12 ms");
  d.latency_ms.reset();
  EXPECT_EQ(d.LinkSummary(kNow), "Relayed");
  EXPECT_TRUE(d.CanPing());
  EXPECT_FALSE(local.CanPing());
}

TEST(Devices, SymbolsBadgesAndOrder) {
  // The icon is picked from the host name without regard to case. Whether the device is local
  // matters too: "alice-laptop" is a desktop as a peer but a laptop as this machine, while a
  // phone's name gives the phone in both cases.
  struct Icon {
    const char* host;
    bool local;
    const char* want;
  } icons[] = {
      {"GALAXY-TABLET", false, "ipad"},
      {"pixel-7", false, "iphone"},
      {"GALAXY-TAB", false, "iphone"},  // neither "tablet" nor "pad" in it
      {"WIN-7F3K", false, "display"},
      {"ip-10-0-0-5", false, "server.rack"},
      {"alice-laptop", false, "desktopcomputer"},
      {"research-box", false, "server.rack"},
      {"alice-laptop", true, "laptopcomputer"},
      {"my-iphone", true, "iphone"},
  };
  for (const auto& i : icons) EXPECT_EQ(Device(i.host, true, i.local).OsIconName(), i.want);
  DeviceNode both = Device("gw", true);
  // A device can hold both roles but shows one badge, and the exit node role wins. Clearing it
  // uncovers the connector's badge.
  both.is_exit_node = both.is_connector = true;
  EXPECT_EQ(DeviceNode::RoleBadge(both), "Exit Node");
  both.is_exit_node = false;
  EXPECT_EQ(DeviceNode::RoleBadge(both), "Gateway");
  EXPECT_EQ(DeviceNode::RoleBadge(Device("x", true)), std::nullopt);

  // The order is this device first, even when offline, then online peers, then offline ones.
  // Within a group, names compare without case and with digit runs as numbers: b2 precedes B10
  // because 2 < 10, where a plain text comparison would put B10 first.
  auto order = OnlineFirst({Device("b", false), Device("B10", true), Device("z", false, true),
                            Device("b2", true), Device("node2", false), Device("Node10", false)});
  std::vector<std::string> names;
  for (const auto& d : order) names.push_back(d.hostname);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "b2", "B10", "b", "node2", "Node10"}));
  // Equal names keep the daemon's order.
  DeviceNode a = Device("same", true), b = Device("SAME", true);
  // The two names differ only in case and so compare as equal. The ids are what tells the devices
  // apart after sorting.
  a.node_id = "first";
  b.node_id = "second";
  auto kept = OnlineFirst({a, b});
  EXPECT_EQ(kept[0].node_id, "first");
}

TEST(Bytes, DecimalUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1049, "1 KB"},
      {1050, "1.1 KB"},
      {1500, "1.5 KB"},
      {9999, "10 KB"},
      {12345, "12.3 KB"},
      {999949, "999.9 KB"},
      {999950, "1 MB"},
      {1234567, "1.2 MB"},
      {1999999, "2 MB"},
      {999950000, "1 GB"},
      {1250000000000, "1.3 TB"},
      {1000000000000000, "1000 TB"},
      {UINT64_MAX, "18446744.1 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteFormat::Bytes(c.n), c.want) << c.n;
}

// Builds a connection with the same first and last sighting and, unless told otherwise, outbound
// from local port 50000. Fields left alone, such as the byte counts, the peer and the local
// address, keep their defaults.
ConnectionEntry Conn(std::string proto, std::string remote, std::uint16_t rport, TimePoint first,
                     std::string direction = "outbound", std::uint16_t lport = 50000) {
  ConnectionEntry c;
  c.proto = std::move(proto);
  c.remote_addr = std::move(remote);
  c.remote_port = rport;
  c.local_port = lport;
  c.direction = std::move(direction);
  c.first_seen = c.last_seen = first;
  return c;
}

TEST(Connections, EndpointsSearchAndStableOrder) {
  ConnectionEntry c = Conn("tcp", "100.64.0.9", 443, kNow);
  EXPECT_EQ(c.PeerEndpoint(), "100.64.0.9:443");
  // A known peer's short host name replaces the address in the endpoint. Port 0 counts as no port,
  // so the colon goes with it.
  c.peer = ConnectionEntry::Peer{"n1", "build-mac.local"};
  EXPECT_EQ(c.PeerEndpoint(), "build-mac:443");
  c.remote_port = 0;
  EXPECT_EQ(c.PeerEndpoint(), "build-mac");
  // A name that is nothing but the suffix stays whole, since cutting it would leave an empty
  // label.
  c.peer->hostname = ".local";
  EXPECT_EQ(c.PeerDisplayName(), ".local");

  // A query matches as a substring of several fields, ports included: "44" is found in 443 as well
  // as in 54432.
  ConnectionEntry m = Conn("tcp", "10.0.0.1", 443, kNow, "outbound", 54432);
  m.local_addr = "100.64.7.7";
  m.peer = ConnectionEntry::Peer{"n", "Zürich-build.local"};
  EXPECT_TRUE(m.Matches("44"));      // remote port 443 and local port 54432
  EXPECT_TRUE(m.Matches("ZURICH"));  // the peer's full host name, without diacritics
  EXPECT_TRUE(m.Matches(".LOCAL"));
  EXPECT_FALSE(m.Matches("7.7"));  // the local address is not searched
  // The direction is compared exactly, so a capital letter is enough to make it not inbound.
  EXPECT_FALSE(Conn("tcp", "a", 1, kNow, "Inbound").IsInbound());

  auto a = Conn("tcp", "10.0.0.9", 1, kNow), b = Conn("tcp", "10.0.0.10", 1, kNow);
  auto c1 = Conn("tcp", "10.0.0.10", 1, kNow), early = Conn("tcp", "z", 9, kNow - 1s);
  c1.local_port = 7;
  auto ordered = ConnectionEntry::StablyOrdered({a, b, c1, early});
  EXPECT_EQ(ordered, (std::vector<ConnectionEntry>{early, b, c1, a}));
}

TEST(Activity, GroupsRowsNotesAndDetail) {
  // App "mail" first seen later than the connections without an application.
  ConnectionEntry ssh1 = Conn("tcp", "100.64.0.5", 50001, kNow - 60s, "inbound", 22);
  ConnectionEntry ssh2 = Conn("tcp", "100.64.0.5", 50002, kNow - 50s, "inbound", 22);
  ConnectionEntry ssh3 = Conn("tcp", "fd7a::5", 50003, kNow - 70s, "inbound", 22);
  ConnectionEntry dns = Conn("UDP", "100.64.0.5", 53, kNow - 40s);
  // All four connections get the same node id, which puts them in one row although they use an
  // IPv4 and an IPv6 address.
  for (auto* c : {&ssh1, &ssh2, &ssh3, &dns}) c->peer = ConnectionEntry::Peer{"peer-a", "a.local"};
  ConnectionEntry web1 = Conn("tcp", "192.0.2.10", 443, kNow - 10s);
  ConnectionEntry web2 = Conn("tcp", "192.0.2.10", 80, kNow - 5s);
  // With web2's 5 bytes the exact sum would pass the 64-bit limit and wrap round to 4. This pair
  // makes the saturating sum visible below.
  web1.tx_bytes = UINT64_MAX;
  web2.tx_bytes = 5;
  ConnectionEntry udp = Conn("udp", "198.51.100.1", 3478, kNow - 1s);
  const std::vector<ConnectionEntry> all = {ssh1, ssh2, ssh3, dns, web1, web2, udp};

  // The callbacks capture these counters by reference and go on counting in each later Build, so
  // the checks on them stand right after the first call.
  int app_calls = 0, name_calls = 0, host_calls = 0;
  auto app_of = [&](const ConnectionEntry& c) -> std::optional<std::string> {
    ++app_calls;
    // Two remote addresses belong to "mail", which covers web1, web2 and udp. The four peer
    // connections have no application and land in the group with the empty name.
    if (c.remote_addr == "192.0.2.10" || c.remote_addr == "198.51.100.1") return "mail";
    return std::nullopt;
  };
  auto host_of = [&](const ConnectionEntry& c) -> std::optional<std::string> {
    ++host_calls;
    // Only web2, on port 80, has a host name. The row it shares with web1 must still pick that
    // name up, although web1 comes first and has none.
    if (c.remote_port == 80) return "imap.example";
    return std::nullopt;
  };
  auto name_of = [&](const std::string& app) {
    ++name_calls;
    // The application without a name is shown as "Other", and queries run against this shown name.
    // That is why "OTH" finds the group whose key is empty.
    return app.empty() ? std::string("Other") : "Mäil " + app;
  };
  // The application is asked for once per connection, seven times here. An empty query means no
  // filter, so the shown names are not needed.
  auto groups = ActivityRows::Build(all, app_of, host_of, name_of, "");
  EXPECT_EQ(app_calls, 7);
  EXPECT_EQ(name_calls, 0);  // not asked without a query
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].app, "mail");  // named before the empty one, though seen later
  EXPECT_EQ(groups[1].app, "");
  EXPECT_EQ(groups[0].TxBytes(), UINT64_MAX);  // the sum stops at the largest count
  ASSERT_EQ(groups[0].rows.size(), 2u);
  const ActivityRow& web = groups[0].rows[0];
  // A row's id joins the application and the node id, or the remote address when there is no peer.
  // With an empty application it starts with the bar, as in "|peer-a".
  EXPECT_EQ(web.id, "mail|192.0.2.10");
  EXPECT_EQ(web.device, "imap.example");  // the first host name among its connections
  EXPECT_EQ(web.Note(), "2 active");
  EXPECT_EQ(web.Detail(), "Outgoing TCP to port 443\nOutgoing TCP to port 80");
  // A row with a single connection has no count to show, so its note can name the protocol
  // instead. Without a host name or a peer, the device text is the bare address.
  EXPECT_EQ(groups[0].rows[1].Note(), "UDP");
  EXPECT_EQ(groups[0].rows[1].device, "198.51.100.1");

  ASSERT_EQ(groups[1].rows.size(), 1u);
  const ActivityRow& peer = groups[1].rows[0];
  EXPECT_EQ(peer.id, "|peer-a");
  EXPECT_EQ(peer.device, "a");
  EXPECT_EQ(peer.address, "100.64.0.5");  // IPv4, though the IPv6 one was seen first
  EXPECT_EQ(peer.Note(), "4 active");
  // Equal descriptions merge into one line with a count. An incoming line names the local port, so
  // the three remote ports 50001 to 50003 do not split it and the result is "(3)".
  EXPECT_EQ(peer.Detail(), "Incoming TCP on port 22 (3)\nOutgoing UDP to port 53");
  EXPECT_EQ(groups[1].ConnectionCount(), 4);

  // A query in an application's name keeps all of its connections; "oth" keeps those
  // without one; a host name alone keeps its connection.
  auto apps = [](const std::vector<ActivityAppGroup>& g) {
    // Reduces each group to its application and number of connections, which is enough to see what
    // a query kept.
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& x : g) out.emplace_back(x.app, x.ConnectionCount());
    return out;
  };
  using Apps = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(apps(ActivityRows::Build(all, app_of, host_of, name_of, "mail")), (Apps{{"mail", 3}}));
  EXPECT_EQ(apps(ActivityRows::Build(all, app_of, host_of, name_of, "OTH")), (Apps{{"", 4}}));
  // Here the application name is "x" and cannot match, while each connection gets the same host
  // name. Matches therefore come through the host alone, and all seven connections stay.
  EXPECT_EQ(apps(ActivityRows::Build(
                all, app_of, [](auto&) { return std::optional<std::string>("imap.example"); },
                [](auto&) { return std::string("x"); }, "IMAP")),
            (Apps{{"mail", 3}, {"", 4}}));
  // A group that loses its last connection to the filter disappears, so a query without matches
  // gives an empty list and not empty groups.
  EXPECT_TRUE(ActivityRows::Build(all, app_of, host_of, name_of, "nothing").empty());
  EXPECT_TRUE(ActivityRows::Build({}, app_of, host_of, name_of, "").empty());

  // A single inbound UDP connection is "Incoming"; a single outbound TCP one has no note.
  EXPECT_EQ((ActivityRow{"", "", "", {Conn("udp", "a", 1, kNow, "inbound")}}).Note(), "Incoming");
  EXPECT_EQ((ActivityRow{"", "", "", {Conn("tcp", "a", 1, kNow)}}).Note(), "");
}

// A duration shows its largest whole unit, rounded down: 90 minutes is "1h". A start later than
// now gives the dash here, unlike a device's last sighting, which then reads as just now.
TEST(Activity, DurationsAndAttribution) {
  EXPECT_EQ(ActivityRows::Duration(kNow + 1s, kNow), "—");
  EXPECT_EQ(ActivityRows::Duration(kNow - 90min, kNow), "1h");
  EXPECT_EQ(ActivityRows::Duration(kNow - 45s, kNow), "45s");
  EXPECT_EQ(ActivityRows::Duration(kNow, kNow), "0s");
  EXPECT_EQ(ActivityRows::Duration(TimePoint::min(), TimePoint::max()), "—");

  // Builds a proxy record for one fixed remote address and port. Records made with the same
  // protocol number thus share a key, and only the application and the host name vary.
  auto traffic = [](std::string app, std::uint8_t proto, std::optional<std::string> host) {
    AppTrafficEntry t;
    t.app_bundle_id = std::move(app);
    t.proto = proto;
    t.remote_addr = "192.0.2.10";
    t.remote_port = 993;
    t.remote_host = std::move(host);
    return t;
  };
  // All three records agree on the application, so the key has one owner. For the host the last
  // record that has one wins: b.example replaces a.example, and the final record without a host
  // does not clear it.
  ProxyAttribution same({traffic("mail", 6, "a.example"), traffic("mail", 6, "b.example"),
                         traffic("mail", 6, std::nullopt)});
  ConnectionEntry out = Conn("TCP", "192.0.2.10", 993, kNow);
  EXPECT_EQ(same.App(out), "mail");
  EXPECT_EQ(same.Host(out), "b.example");
  // An inbound connection gets no application from the proxy's records, but the host name for the
  // remote end still applies.
  ConnectionEntry in = Conn("tcp", "192.0.2.10", 993, kNow, "inbound");
  EXPECT_EQ(same.App(in), std::nullopt);
  EXPECT_EQ(same.Host(in), "b.example");
  EXPECT_EQ(same.App(Conn("icmp", "192.0.2.10", 993, kNow)), std::nullopt);
  // Once "chat" has disagreed with "mail", the second "mail" does not bring the owner back. The
  // result must not depend on which record happens to come last.
  ProxyAttribution mixed({traffic("mail", 6, {}), traffic("chat", 6, {}), traffic("mail", 6, {}),
                          traffic("x", 1, {})});
  EXPECT_EQ(mixed.App(out), std::nullopt);  // two applications on one key, for good
  EXPECT_EQ(mixed.App(Conn("proto-1", "192.0.2.10", 993, kNow)), std::nullopt);

  // An owner from the first argument wins outright. Otherwise the identifier is folded into the
  // longest known one that it extends at a dot: the agent goes to com.example.mail and not to
  // com.example, and "mailer" stays itself because the text goes on without a dot. With neither
  // argument there is no application.
  const std::set<std::string> known = {"com.example", "com.example.mail"};
  EXPECT_EQ(ActivityRows::App("owner", "com.example.mail.agent", known), "owner");
  EXPECT_EQ(ActivityRows::App(std::nullopt, "com.example.mail.agent", known), "com.example.mail");
  EXPECT_EQ(ActivityRows::App(std::nullopt, "com.example.mailer", {"com.example.mail"}),
            "com.example.mailer");
  EXPECT_EQ(ActivityRows::App(std::nullopt, "com.example.mail", known), "com.example.mail");
  EXPECT_EQ(ActivityRows::App(std::nullopt, "com.x.y", {}), "com.x.y");
  EXPECT_EQ(ActivityRows::App(std::nullopt, std::nullopt, known), std::nullopt);
}

TEST(Updates, DownloadStatesAndBothRows) {
  const UpdatePackage pkg{"2.1.0", "https://dl/x.deb", "ab"};
  using DK = UpdateDownloadState::Kind;
  // Builds a download state from the bytes received and the expected total. A total of zero or
  // below means that the size is unknown.
  auto downloading = [&](std::int64_t got, std::int64_t total) {
    return UpdateDownloadState{DK::kDownloading, pkg, got, total, "", {}};
  };
  auto failed = [&](UpdateDownloadFailure f) {
    return UpdateDownloadState{DK::kFailed, pkg, 0, 0, "", f};
  };
  EXPECT_EQ(downloading(0, 0).Fraction(), std::nullopt);
  EXPECT_EQ(downloading(0, 0).ProgressText(), std::nullopt);
  // The percentage is capped at 100 when more arrives than announced, but the byte counts are
  // shown as they are. It also rounds down: 999 of 1000 bytes is 99%, so 100% does not appear
  // before the last byte.
  EXPECT_EQ(downloading(2000, 1000).ProgressText(), "100% · 2 KB of 1 KB");
  EXPECT_EQ(downloading(512, 1024).ProgressText(), "50% · 512 B of 1 KB");
  EXPECT_EQ(downloading(999, 1000).ProgressText(), "99% · 999 B of 1 KB");
  // Without a usable total there is no percentage, only the amount so far. With nothing received
  // either, as in the first case, there is no text at all.
  EXPECT_EQ(downloading(12000000, -1).ProgressText(), "12 MB downloaded");
  EXPECT_TRUE(failed(UpdateDownloadFailure::kVerification).IsAlert());
  EXPECT_FALSE(failed(UpdateDownloadFailure::kDownload).IsAlert());
  EXPECT_EQ(failed(UpdateDownloadFailure::kDownload).Footer(), std::nullopt);
  EXPECT_EQ(failed(UpdateDownloadFailure::kIneffective).ButtonTitle(), std::nullopt);

  const SoftwareUpdateState idle{SoftwareUpdateState::Kind::kIdle, {}};
  const SoftwareUpdateState required{SoftwareUpdateState::Kind::kRequired, pkg};
  const UpdateDownloadState none{};
  using Icon = SoftwareUpdateRow::Icon;
  using P = SoftwareUpdateRow::Progress;
  // A download in any state past the default decides the row, even when the update itself is
  // required; the update's own state shows only with "none". An empty P{} is a progress of unknown
  // size, whereas nullopt means no progress. Members left out of an expected row take their
  // defaults and are still compared, so a flag set by mistake fails the case.
  struct Case {
    SoftwareUpdateState update;
    UpdateDownloadState download;
    SoftwareUpdateRow want;
  } cases[] = {
      {idle,
       downloading(0, 0),
       {Icon::kAvailable, "Downloading Corvane 2.1.0", std::nullopt, P{}, std::nullopt}},
      {idle,
       downloading(512, 1024),
       {Icon::kAvailable, "Downloading Corvane 2.1.0", std::nullopt, P{0.5, "50% · 512 B of 1 KB"},
        std::nullopt}},
      {idle,
       UpdateDownloadState{DK::kVerifying, pkg, 0, 0, "", {}},
       {Icon::kBusy, "Verifying Corvane 2.1.0…"}},
      {required,
       UpdateDownloadState{DK::kReadyToInstall, pkg, 0, 0, "/tmp/x.deb", {}},
       {Icon::kAvailable, "Corvane 2.1.0 is ready to install",
        "Installing opens the package in your software installer. Reopen Corvane when the "
        "update has finished.",
        std::nullopt, "Install", true}},
      {idle,
       failed(UpdateDownloadFailure::kDownload),
       {Icon::kFailed, "Couldn't update", "The download was interrupted.", std::nullopt,
        "Try Again"}},
      {idle,
       failed(UpdateDownloadFailure::kVerification),
       {Icon::kFailed, "Couldn't update",
        "The update wasn't installed. Try again, or download Corvane from corvane.net.",
        std::nullopt, "Try Again"}},
      {idle,
       failed(UpdateDownloadFailure::kIneffective),
       {Icon::kFailed, "Couldn't update",
        "Corvane tried to update to 2.1.0 but is still running this version. Download Corvane "
        "from corvane.net."}},
      {SoftwareUpdateState{SoftwareUpdateState::Kind::kAvailable, pkg},
       none,
       {Icon::kAvailable, "Corvane 2.1.0 is available", "You have 2.0.0", std::nullopt, "Update",
        true}},
      {required,
       none,
       {Icon::kAvailable, "Corvane 2.1.0 is available", "You have 2.0.0. Required by your network.",
        std::nullopt, "Update", true}},
      {idle,
       none,
       {Icon::kUnknown, "Corvane 2.0.0", "Last checked 1 minute ago", std::nullopt,
        "Check for Updates"}},
      {SoftwareUpdateState{SoftwareUpdateState::Kind::kChecking, {}},
       none,
       {Icon::kBusy, "Checking for updates…", std::nullopt, std::nullopt, "Checking…", false,
        true}},
      {SoftwareUpdateState{SoftwareUpdateState::Kind::kUpToDate, {}},
       none,
       {Icon::kUpToDate, "Corvane 2.0.0 is up to date", "Last checked 1 minute ago", std::nullopt,
        "Check for Updates"}},
      {SoftwareUpdateState{SoftwareUpdateState::Kind::kFailed, {}},
       none,
       {Icon::kFailed, "Couldn't check for updates", "Check your connection and try again.",
        std::nullopt, "Try Again"}},
  };
  for (const auto& c : cases) {
    // The installed version is 2.0.0 and the last check lies 60 s back, which is where "You have
    // 2.0.0" and "1 minute ago" in the table come from.
    EXPECT_EQ(SoftwareUpdateRow::Resolve(c.update, c.download, "2.0.0", kNow - 60s, kNow), c.want)
        << c.want.title;
  }
  // Under a minute there is no number, and a check dated in the future reads the same way. From
  // there whole units count, with a plural: 72 h is "3 days".
  EXPECT_EQ(SoftwareUpdateRow::LastCheckedText(std::nullopt, kNow), "Not checked yet");
  EXPECT_EQ(SoftwareUpdateRow::LastCheckedText(kNow - 59s, kNow), "Checked just now");
  EXPECT_EQ(SoftwareUpdateRow::LastCheckedText(kNow + 1h, kNow), "Checked just now");
  EXPECT_EQ(SoftwareUpdateRow::LastCheckedText(kNow - 72h, kNow), "Last checked 3 days ago");

  // The panel shows a row only when there is something to do or follow. An update that had no
  // effect hides it even when required, while an interrupted download goes back to offering the
  // update. With a total of 0 the row stays but has no percentage, although 5 bytes have arrived.
  struct Panel {
    SoftwareUpdateState update;
    UpdateDownloadState download;
    std::optional<PanelUpdateRow> want;
  } panels[] = {
      {idle, none, std::nullopt},
      {required, none, PanelUpdateRow{"Update to 2.1.0", std::nullopt}},
      {idle, downloading(512, 1024), PanelUpdateRow{"Downloading 2.1.0", "50%"}},
      {idle, downloading(5, 0), PanelUpdateRow{"Downloading 2.1.0", std::nullopt}},
      {idle, UpdateDownloadState{DK::kVerifying, pkg, 0, 0, "", {}},
       PanelUpdateRow{"Verifying update", std::nullopt}},
      {idle, UpdateDownloadState{DK::kReadyToInstall, pkg, 0, 0, "f", {}},
       PanelUpdateRow{"Install 2.1.0", std::nullopt}},
      {required, failed(UpdateDownloadFailure::kIneffective), std::nullopt},
      {idle, failed(UpdateDownloadFailure::kDownload),
       PanelUpdateRow{"Update to 2.1.0", std::nullopt}},
  };
  for (const auto& p : panels) EXPECT_EQ(PanelUpdateRow::Resolve(p.update, p.download), p.want);
}

// These version parts are too long for a 64-bit integer, so they have to compare by their digits.
// Leading zeros do not count, and after them a longer run of digits is the larger number: the
// nines lose to the longer number beginning with 1, which a text comparison would reverse.
TEST(Updates, VersionsOfAnyLengthAndTheAttemptCountsLimit) {
  EXPECT_EQ(CompareVersions("1.100000000000000000000000000001", "1.100000000000000000000000000000"),
            1);
  EXPECT_EQ(CompareVersions("1.99999999999999999999999999999", "1.100000000000000000000000000000"),
            -1);
  EXPECT_EQ(CompareVersions("1.0000000000000000000000000000002", "1.2"), 0);
  EXPECT_EQ(CompareVersions("2.0.1", "2.0.10"), -1);
  EXPECT_EQ(CompareVersions("2.1", "2.0.9"), 1);

  MemoryPreferences prefs;
  // The log reads and writes its count through this pointer, as the value set directly on prefs
  // below shows. The preferences must outlive it.
  UpdateAttemptLog log(&prefs);
  log.Record("2.1");
  log.Record("2.1");
  // Two recorded attempts at one version are enough to call it ineffective. Recording another
  // version starts again at 1.
  EXPECT_TRUE(log.IsIneffective("2.1"));
  log.Record("2.2");
  EXPECT_EQ(log.Attempts("2.2"), 1);
  prefs.Set(UpdateAttemptLog::kCountKey, std::numeric_limits<std::int64_t>::max());
  log.Record("2.2");  // stops at the largest count instead of overflowing
  EXPECT_EQ(log.Attempts("2.2"), std::numeric_limits<std::int64_t>::max());
}

TEST(Onboarding, PagesAndPermissionStates) {
  // Raw page numbers run from 1 to 5. Values just outside give no page, so a stored number that is
  // out of range cannot become an invalid enum value.
  EXPECT_EQ(OnboardingPageFromRaw(0), std::nullopt);
  EXPECT_EQ(OnboardingPageFromRaw(6), std::nullopt);
  EXPECT_EQ(OnboardingPageFromRaw(1), OnboardingPage::kWelcome);
  EXPECT_EQ(static_cast<int>(OnboardingPage::kDone), 5);
  EXPECT_EQ(Next(OnboardingPage::kDone), std::nullopt);
  EXPECT_EQ(Previous(OnboardingPage::kWelcome), std::nullopt);
  EXPECT_EQ(Previous(OnboardingPage::kPermissions), OnboardingPage::kWelcome);

  using SK = SystemExtensionState::Kind;
  using VK = VPNProfileState::Kind;
  const SystemExtensionState active{SK::kActive, ""};
  auto help = Onboarding::ExtensionPermission({SK::kNeedsApproval, ""});
  // An assertion that ends the test, because help is dereferenced below.
  ASSERT_TRUE(help.help);
  EXPECT_EQ(help.status, "Waiting for approval");
  EXPECT_EQ(PermissionActionTitle(help.help->action), "Open Help");
  EXPECT_EQ(PermissionHelpURL(), "https://corvane.net/docs/linux/permissions");
  EXPECT_EQ(Onboarding::ExtensionPermission({SK::kActivating, ""}),
            PermissionState::Waiting("Waiting for the system"));
  EXPECT_EQ(Onboarding::ExtensionPermission({SK::kRebootRequired, ""}),
            PermissionState::Waiting("Restart this computer to finish"));
  // A failure passes its own message on as the text beside the retry action, in place of a fixed
  // wording.
  EXPECT_EQ(Onboarding::ExtensionPermission({SK::kFailed, "boom"}),
            PermissionState::Action(PermissionAction::kRetryExtension, "boom"));
  EXPECT_EQ(Onboarding::ExtensionPermission(active), PermissionState::Granted());
  // The flag says whether the extension is ready. Until then the profile waits its turn; once it
  // is, the same unknown state means waiting for the system.
  EXPECT_EQ(Onboarding::VpnPermission({VK::kUnknown, ""}, false),
            PermissionState::Waiting("After the network extension"));
  EXPECT_EQ(Onboarding::VpnPermission({VK::kUnknown, ""}, true),
            PermissionState::Waiting("Waiting for the system"));
  EXPECT_EQ(Onboarding::VpnPermission({VK::kDeclined, "no"}, true),
            PermissionState::Action(PermissionAction::kInstallProfile, "no"));
  EXPECT_EQ(PermissionActionTitle(PermissionAction::kInstallProfile), "Allow");
  // Both parts have to be finished. A profile still installing, or an extension waiting for a
  // restart, is not enough even when the other one is done.
  EXPECT_FALSE(Onboarding::PermissionsSatisfied(active, {VK::kInstalling, ""}));
  EXPECT_FALSE(Onboarding::PermissionsSatisfied({SK::kRebootRequired, ""}, {VK::kInstalled, ""}));
  EXPECT_TRUE(Onboarding::PermissionsSatisfied(active, {VK::kInstalled, ""}));
}

TEST(Favourites, OneMalformedEntryCostsOnlyItself) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/corvane-fav-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/preferences.json";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the preferences read it. One value is a string where a list belongs,
  // and one list contains a number.
  std::ofstream(path) << R"({"favoriteResources": {"alice": ["r2", "r1"], "bob": ["r9"],
                             "broken": "r5", "mixed": ["r1", 7]}})";
  {
    JsonFilePreferences prefs(path, Logger());
    FavoriteResourceStore store(&prefs);
    EXPECT_EQ(store.Ids("alice"), (std::set<std::string>{"r1", "r2"}));
    EXPECT_EQ(store.Ids("bob"), (std::set<std::string>{"r9"}));
    EXPECT_TRUE(store.Ids("broken").empty());
    EXPECT_TRUE(store.Ids("nobody").empty());
    // Saving replaces the user's whole list, so r1, which is not in the new set, is gone
    // afterwards.
    store.Save({"r10", "r2", "a1"}, "alice");
  }
  // A second object reads the file again, so the checks see what reached the disk and not what the
  // first one held in memory.
  JsonFilePreferences reread(path, Logger());
  // Code-point order; bob's entry kept, the unreadable ones gone.
  EXPECT_EQ(reread.GetDict("favoriteResources").value(),
            (PrefDict{{"alice", {"a1", "r10", "r2"}}, {"bob", {"r9"}}}));
  FavoriteResourceStore store(&reread);
  // Saving an empty set removes the user's entry instead of leaving an empty list behind.
  store.Save({}, "bob");
  EXPECT_EQ(reread.GetDict("favoriteResources").value(),
            (PrefDict{{"alice", {"a1", "r10", "r2"}}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::app::models
