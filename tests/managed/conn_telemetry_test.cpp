/*
 * Checks how DNS answers become names for later connections, how failed and blocked lookups are
 * counted into rows, and which rows may be reported. ConnTelemetry takes observed queries, judges
 * them by the zones and resources of the current frame, and offers the results through DomainFor,
 * ResourceHint and HarvestDNS. Times are passed in or read from a clock held by the test, so
 * expiry is checked without waiting. The steps within a test build on each other, since lookups,
 * harvests and new frames change what is remembered.
 */
#include "managed/conn_telemetry.h"

#include <gtest/gtest.h>

namespace corvane::managed {
namespace {

using namespace std::chrono_literals;

base::Addr IP(const char* s) {
  return base::MustParseAddr(s);
}

TEST(DomainCacheTest, LifetimeAndEviction) {
  DomainCache cache;
  const base::SystemTime t0(std::chrono::seconds(1700000000));
  cache.Add({}, {IP("::ffff:10.0.0.1")}, "a.corp", t0);
  // An entry is still good at exactly 7200 seconds and gone one second later.
  EXPECT_EQ(cache.Lookup({}, IP("10.0.0.1"), t0 + 7200s), "a.corp");
  EXPECT_EQ(cache.Lookup({}, IP("10.0.0.1"), t0 + 7201s), "");
  EXPECT_EQ(cache.Lookup({}, IP("10.0.0.1"), t0), "");  // removed by the stale lookup
  // Keyed by querier too.
  cache.Add(IP("100.64.0.5"), {IP("10.0.0.2")}, "b.corp", t0);
  EXPECT_EQ(cache.Lookup({}, IP("10.0.0.2"), t0), "");
  EXPECT_EQ(cache.Lookup(IP("100.64.0.5"), IP("10.0.0.2"), t0), "b.corp");
  // The 4097th distinct pair evicts the least recently written one.
  DomainCache full;
  for (std::uint32_t i = 0; i < DomainCache::kCap; ++i) {
    full.Add({}, {base::Addr::From4(0x0a000000 + i)}, "n" + std::to_string(i), t0);
  }
  full.Add({}, {base::Addr::From4(0x0a000000)}, "n0-again", t0);  // rewritten: now the newest
  full.Add({}, {IP("192.0.2.1")}, "new", t0);
  EXPECT_EQ(full.Lookup({}, base::Addr::From4(0x0a000000), t0), "n0-again");
  EXPECT_EQ(full.Lookup({}, base::Addr::From4(0x0a000001), t0), "");
  EXPECT_EQ(full.Lookup({}, IP("192.0.2.1"), t0), "new");
}

agent::NetMapFrame Frame() {
  agent::NetMapFrame f;
  f.dns = agent::NetMapDNS{};
  // Local queries are matched against this route zone and remote ones against the connector
  // domains, so web.corp.test is remembered for a local querier and x.apps.test for a remote one.
  f.dns->routes["corp.test"] = {"10.88.0.1"};
  f.self.connector_domains = {"*.apps.test"};
  agent::NetMapResource locked;
  locked.id = "r-locked";
  locked.type = "dns";
  locked.address = "secret.corp.test";
  locked.access.state = "locked";
  locked.access.reason = "approval_required";
  f.self.resources = {locked};
  return f;
}

dnsd::QueryEvent Query(std::string name, std::uint16_t type, std::uint16_t rcode,
                       std::vector<base::Addr> addrs = {}, bool remote = false) {
  dnsd::QueryEvent e;
  e.name = std::move(name);
  e.type = type;
  e.rcode = rcode;
  e.addrs = std::move(addrs);
  e.remote = remote;
  // The source address becomes the querier part of the cache key. A local query leaves it unset,
  // and its answers are looked up with an empty address.
  if (remote) e.src = IP("100.64.0.9");
  return e;
}

TEST(ConnTelemetryTest, QueriesFeedCacheAndWindows) {
  base::SystemTime now(std::chrono::seconds(1700000000));
  // The clock never moves in this test, so it is the harvest that ends a window here, not the
  // passing of time.
  auto t = std::make_shared<ConnTelemetry>([&] { return now; });
  t->SetFrame("dev", Frame());
  t->ObserveQuery(Query("web.corp.test", 1, 0, {IP("10.1.0.1")}));
  t->ObserveQuery(Query("elsewhere.test", 1, 0, {IP("10.1.0.2")}));
  t->ObserveQuery(Query("x.apps.test", 1, 0, {IP("10.1.0.3")}, true));
  t->ObserveQuery(Query("y.other.test", 1, 2, {}, true));  // remote: never counted
  t->ObserveQuery(Query("nope.corp.test", 1, 3));
  // The same name with another query type joins the row of the query before it, giving packets 2.
  t->ObserveQuery(Query("nope.corp.test", 28, 3));
  t->ObserveQuery(Query("secret.corp.test", 28, 0, {IP("10.1.0.9")}));
  t->ObserveQuery(Query("secret.corp.test", 1, 0, {IP("10.1.0.8")}));
  EXPECT_EQ(t->DomainFor({}, IP("10.1.0.1")), "web.corp.test");
  EXPECT_EQ(t->DomainFor({}, IP("10.1.0.2")), "");  // outside the route zones
  EXPECT_EQ(t->DomainFor(IP("100.64.0.9"), IP("10.1.0.3")), "x.apps.test");
  EXPECT_EQ(t->ResourceHint({}, IP("10.1.0.9")).first, "secret.corp.test");
  EXPECT_EQ(t->ResourceHint({}, IP("10.1.0.9")).second, std::vector<std::string>{"r-locked"});

  auto [rows, refused] = t->HarvestDNS();
  EXPECT_EQ(refused, 0u);
  ASSERT_EQ(rows.size(), 2u);
  // The blocked lookup comes first although the failed one was observed earlier, so rows are not
  // in order of arrival.
  EXPECT_EQ(rows[0].status, "BLOCKED");
  EXPECT_EQ(rows[0].reason, "policy_denied");
  EXPECT_EQ(rows[0].reason_detail, "approval_required");
  EXPECT_EQ(rows[0].resource_id, "r-locked");
  EXPECT_EQ(rows[0].packets, 2u);
  EXPECT_EQ(rows[0].remote_addr, "10.1.0.9");
  EXPECT_EQ(rows[1].status, "DNS_ERROR");
  EXPECT_EQ(rows[1].reason_detail, "NXDOMAIN");
  EXPECT_EQ(rows[1].packets, 2u);
  // Harvesting empties the window, so a second call has nothing to give.
  EXPECT_TRUE(t->HarvestDNS().first.empty());

  // 64 keys a window; the next window takes new keys again.
  for (int i = 0; i < 65; ++i) t->ObserveQuery(Query("n" + std::to_string(i) + ".corp.test", 1, 3));
  EXPECT_EQ(t->HarvestDNS().first.size(), 64u);
  t->ObserveQuery(Query("late.corp.test", 1, 3));
  EXPECT_EQ(t->HarvestDNS().first.size(), 1u);

  // Another device's frame forgets what this one learned; the same device's does not.
  t->SetFrame("dev", Frame());
  EXPECT_EQ(t->DomainFor({}, IP("10.1.0.1")), "web.corp.test");
  t->SetFrame("other", Frame());
  EXPECT_EQ(t->DomainFor({}, IP("10.1.0.1")), "");
}

TEST(ReportableRowsTest, CharacterRules) {
  auto row = [](std::string remote, std::string domain) {
    agent::ConnectionEvent r;
    r.remote_addr = std::move(remote);
    r.domain = std::move(domain);
    return r;
  };
  std::vector<agent::ConnectionEvent> in;
  in.push_back(row("", "bad name"));                     // dropped: no address, domain cleared
  in.push_back(row("", "ok.example"));                   // kept
  // One character more than a DNS name can have in text form. The address alone is enough to keep
  // the row.
  in.push_back(row("10.0.0.1", std::string(254, 'a')));  // domain cleared, kept
  auto r = row("10.0.0.2", "");
  // The dot makes this id unacceptable. It is cleared together with its attribution, while the
  // rest of the row, including an id with a dash, is kept.
  r.resource_id = "res.1";
  r.resource_attribution = "allow_rule";
  r.reason_detail = "NXDOMAIN";
  r.peer_device_id = "dev-1";
  in.push_back(r);
  const auto out = ReportableRows(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].domain, "ok.example");
  EXPECT_EQ(out[1].domain, "");
  EXPECT_EQ(out[2].resource_id, "");
  EXPECT_EQ(out[2].resource_attribution, "");
  EXPECT_EQ(out[2].reason_detail, "NXDOMAIN");
  EXPECT_EQ(out[2].peer_device_id, "dev-1");
  // 58 is ICMP for IPv6 and shares the plain name. A number without a name of its own is printed
  // after "ip-".
  EXPECT_EQ(ProtocolName(58), "icmp");
  EXPECT_EQ(ProtocolName(47), "ip-47");
}

}  // namespace
}  // namespace corvane::managed
