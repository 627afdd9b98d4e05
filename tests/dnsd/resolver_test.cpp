/*
 * Checks what a compiled Resolver answers from its own records and zones, and which names it
 * leaves to an upstream. Ask turns a name and type into wire bytes, parses them into a Request,
 * hands that to AnswerLocal and decodes the reply into an Outcome, which the table tests compare
 * with the expected one. Each test compiles its own resolver, so no state passes between tests.
 * Route choice is checked apart, by calling PickExplicitRouteUpstreams directly.
 */
#include "dnsd/resolver.h"

#include <gtest/gtest.h>

#include "dnsd/dnsmsg.h"

namespace corvane::dnsd {
namespace {

// Dereferences the parse result unchecked, so it is meant for valid address literals.
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

struct Outcome {
  bool handled = false;
  // Keeps -1, which no DNS reply can carry, when the resolver declines the query.
  int rcode = -1;
  std::vector<std::string> answers;
  bool aa = false;
};

Outcome Ask(const Resolver& r, const std::string& name, std::uint16_t type, bool remote) {
  const Bytes q = testing::Query(name, type);
  Request req;
  EXPECT_TRUE(ParseRequest(q, false, remote, &req));
  Bytes out;
  Outcome o;
  o.handled = r.AnswerLocal(req, out);
  // A declined query has no reply to decode, so the other fields keep their defaults.
  if (!o.handled) return o;
  auto p = testing::Decode(out);
  EXPECT_TRUE(p);
  o.rcode = ldns_pkt_get_rcode(p.get());
  o.answers = testing::Answers(p.get());
  o.aa = ldns_pkt_aa(p.get());
  // The query is built without choosing an id, so this is the test helper's default, and the reply
  // has to echo it.
  EXPECT_EQ(ldns_pkt_id(p.get()), 0x1234);
  return o;
}

TEST(Resolver, LocalAnswers) {
  // The lab route lies inside the local zone and takes its names out of it. The route for
  // "example" is wider than the zone, so names such as other.corp.example still get a local
  // NXDOMAIN.
  auto r = Compile({{"laptop.corp.example", A("100.64.0.7"), ""},
                    {"laptop.corp.example", A("fd48:e067:47b4::7"), ""},
                    {"v4only.corp.example", A("100.64.0.8"), ""},
                    {"old.corp.example", A("100.64.0.9"), ""},
                    {"new.corp.example", A("100.64.0.9"), ""}},
                   {}, {{"lab.corp.example", {"192.0.2.53"}}, {"example", {"192.0.2.54"}}},
                   "corp.example", {}, nullptr, {});
  const std::string v6rev = Ip6ArpaName(A("fd48:e067:47b4::7"));
  // 32 hex digits, each followed by a dot, make 64 characters, and "ip6.arpa." adds 9. The final
  // dot is cut off for the query below and expected again in the answer.
  EXPECT_EQ(v6rev.size(), 73u);
  // A known name asked for a type it lacks gives an empty success, not NXDOMAIN (rcode 3). lab2 is
  // not under lab, because zones match whole labels. The single label "printer" is refused for a
  // local client but left unhandled for a remote one.
  struct Case {
    std::string name;
    std::uint16_t type;
    bool remote;
    Outcome want;
  } cases[] = {
      {"Laptop.Corp.Example",
       kTypeA,
       false,
       {true, 0, {"Laptop.Corp.Example. 600 A 100.64.0.7"}, true}},
      {"laptop.corp.example",
       kTypeAAAA,
       true,
       {true, 0, {"laptop.corp.example. 600 AAAA fd48:e067:47b4::7"}, true}},
      {"laptop.corp.example", kTypeMX, false, {true, 0, {}, true}},
      {"v4only.corp.example", kTypeAAAA, false, {true, 0, {}, true}},
      {"7.0.64.100.in-addr.arpa",
       kTypePTR,
       false,
       {true, 0, {"7.0.64.100.in-addr.arpa. 600 PTR laptop.corp.example."}, true}},
      {v6rev.substr(0, v6rev.size() - 1),
       kTypePTR,
       true,
       {true, 0, {v6rev + " 600 PTR laptop.corp.example."}, true}},
      // The later of two names for one address.
      {"9.0.64.100.in-addr.arpa",
       kTypePTR,
       false,
       {true, 0, {"9.0.64.100.in-addr.arpa. 600 PTR new.corp.example."}, true}},
      {"7.0.64.100.in-addr.arpa", kTypeA, false, {false, -1, {}, false}},
      {"other.corp.example", kTypeA, false, {true, 3, {}, true}},
      {"other.corp.example", kTypeA, true, {true, 3, {}, true}},
      {"x.lab.corp.example", kTypeA, false, {false, -1, {}, false}},
      {"lab2.corp.example", kTypeA, false, {true, 3, {}, true}},
      {"printer", kTypeA, false, {true, 3, {}, true}},
      {"printer", kTypeA, true, {false, -1, {}, false}},
      {"www.example.com", kTypeA, false, {false, -1, {}, false}},
  };
  for (const Case& c : cases) {
    const Outcome got = Ask(*r, c.name, c.type, c.remote);
    EXPECT_EQ(got.handled, c.want.handled) << c.name;
    if (!got.handled || !c.want.handled) continue;
    EXPECT_EQ(got.rcode, c.want.rcode) << c.name;
    EXPECT_EQ(got.answers, c.want.answers) << c.name;
    EXPECT_EQ(got.aa, c.want.aa) << c.name;
  }
}

TEST(Resolver, RootIsNotASingleLabel) {
  // The root name has no labels at all. The query is local, so a rule that took it for a single
  // label would answer NXDOMAIN, as it does for "printer".
  auto r = Compile({}, {}, {}, "", {}, nullptr, {});
  Bytes q = testing::Query("", kTypeNS);
  Request req;
  ASSERT_TRUE(ParseRequest(q, false, false, &req));
  Bytes out;
  EXPECT_FALSE(r->AnswerLocal(req, out));
}

TEST(Resolver, SealedZones) {
  // A sealed zone gives NXDOMAIN to local clients and leaves remote ones unhandled. A route
  // covering it, even the shorter "example", lifts the seal. The zone is spelled with spaces,
  // capitals and a dot to show that it is normalised.
  struct Case {
    std::map<std::string, std::vector<std::string>> routes;
    bool remote;
    bool nx;
  } cases[] = {
      {{}, false, true},
      {{}, true, false},
      {{{"example", {"192.0.2.1"}}}, false, false},
  };
  for (const Case& c : cases) {
    auto r = Compile({}, {}, c.routes, "", {"  Internal.Example. "}, nullptr, {});
    const Outcome got = Ask(*r, "a.internal.example", kTypeA, c.remote);
    EXPECT_EQ(got.handled, c.nx);
    if (c.nx) {
      EXPECT_EQ(got.rcode, 3);
    }
  }
}

TEST(Resolver, RouteZonesPickTheMostSpecific) {
  auto r =
      Compile({}, {}, {{"corp.example", {"a"}}, {"eu.corp.example", {"b"}}}, "", {}, nullptr, {});
  // Both routes cover this name, and the longer one wins.
  EXPECT_EQ(*r->PickExplicitRouteUpstreams("db.eu.corp.example."), std::vector<std::string>{"b"});
  EXPECT_EQ(*r->PickExplicitRouteUpstreams("db.corp.example."), std::vector<std::string>{"a"});
  EXPECT_EQ(*r->PickExplicitRouteUpstreams("corp.example."), std::vector<std::string>{"a"});
  // The text ends in "corp.example." but not at a label boundary, so no route applies and the
  // result is null.
  EXPECT_EQ(r->PickExplicitRouteUpstreams("xcorp.example."), nullptr);
}

TEST(Resolver, ARouteZoneAsLongAsTheLocalZoneDoesNotTakeItsNames) {
  auto r = Compile({}, {}, {{"corp.example", {"a"}}}, "corp.example", {}, nullptr, {});
  // On a tie in length the local zone wins, hence NXDOMAIN instead of a query to the route's
  // upstream.
  EXPECT_EQ(Ask(*r, "other.corp.example", kTypeA, true).rcode, 3);
}

// Names and zones given with their trailing dot mean the same as without.
TEST(Resolver, TrailingDotsAreNormalised) {
  auto r = Compile({{"Host.Corp.Example.", A("100.64.0.7"), ""}}, {},
                   {{"lab.corp.example.", {"192.0.2.1"}}}, "corp.example.", {}, nullptr, {});
  EXPECT_EQ(Ask(*r, "host.corp.example", kTypeA, false).answers,
            std::vector<std::string>{"host.corp.example. 600 A 100.64.0.7"});
  EXPECT_EQ(Ask(*r, "other.corp.example", kTypeA, false).rcode, 3);
  EXPECT_FALSE(Ask(*r, "x.lab.corp.example", kTypeA, false).handled);
}

}  // namespace
}  // namespace corvane::dnsd
