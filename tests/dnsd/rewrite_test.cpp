/*
 * Exercises the rewriting of upstream DNS replies, from the parameters of one SVCB record up to
 * whole messages. Reply, NameData and Svc assemble the input as wire bytes, which lets a test
 * state precisely what the upstream sent. The result is read back as text through All, or through
 * DecodeMsg where the raw rdata matters. ConnectorView and TranslatedView also take the client's
 * parsed query, and both must give a usable reply even when the input can't be read or an address
 * can't be mapped.
 */
#include "dnsd/rewrite.h"

#include <gtest/gtest.h>

#include "dnsd/dnsmsg.h"

namespace corvane::dnsd {
namespace {

using testing::Put16;
using testing::PutName;
using V = std::vector<std::string>;

// A reply built by hand: header, one question, then records given as (section, owner, type,
// ttl, rdata).
struct Rec {
  // 0 is answer, 1 authority and 2 additional. Reply uses it as an index into a three-element
  // array, so other values are not allowed.
  int section;
  std::string owner;
  std::uint16_t type;
  std::uint32_t ttl;
  Bytes rdata;
};

Bytes Reply(const std::string& qname, std::uint16_t qtype, const std::vector<Rec>& recs,
            std::uint8_t rcode = 0) {
  Bytes b;
  Put16(b, 0x1234);
  // Sets the response, recursion desired and recursion available bits. The rcode fills the low
  // four bits, so NXDOMAIN (3) gives 0x8183.
  Put16(b, 0x8180 | rcode);
  Put16(b, 1);
  int counts[3] = {0, 0, 0};
  // The header comes first on the wire, so the records are counted before any is written.
  for (const auto& r : recs) ++counts[r.section];
  for (int c : counts) Put16(b, static_cast<std::uint16_t>(c));
  PutName(b, qname);
  Put16(b, qtype);
  Put16(b, kClassIN);
  // One pass per section keeps the wire order in step with the header counts, whatever order the
  // caller listed the records in.
  for (int s = 0; s < 3; ++s) {
    for (const auto& r : recs) {
      if (r.section != s) continue;
      PutName(b, r.owner);
      Put16(b, r.type);
      Put16(b, kClassIN);
      // The 32-bit TTL goes out high half first: 300 becomes 0x0000 and 0x012c.
      Put16(b, static_cast<std::uint16_t>(r.ttl >> 16));
      Put16(b, static_cast<std::uint16_t>(r.ttl));
      Put16(b, static_cast<std::uint16_t>(r.rdata.size()));
      b.insert(b.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  return b;
}

Bytes NameData(const std::string& n) {
  Bytes b;
  PutName(b, n);
  return b;
}

Request Req(const Bytes& q, bool remote = false) {
  Request r;
  EXPECT_TRUE(ParseRequest(q, false, remote, &r));
  return r;
}

// Joins the three sections into one list, so a record wrongly left in authority or additional
// shows up as an extra line. Bytes that can't be decoded give a marker line that matches no
// expected record.
std::vector<std::string> All(const Bytes& reply) {
  auto p = testing::Decode(reply);
  if (!p) return {"undecodable"};
  V out;
  for (auto* list :
       {ldns_pkt_answer(p.get()), ldns_pkt_authority(p.get()), ldns_pkt_additional(p.get())}) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      // ldns allocates this string with malloc, so it is copied and then freed here.
      char* s = ldns_rr2str(ldns_rr_list_rr(list, i));
      std::string line = s;
      free(s);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
  }
  return out;
}

// SVCB parameters: key, value.
Bytes Svc(std::vector<std::pair<std::uint16_t, Bytes>> params) {
  Bytes b = {0, 1, 0};  // priority 1, target "."
  // Parameters are written in the order given, so callers must list the keys in the ascending
  // order that SVCB requires.
  for (auto& [k, v] : params) {
    Put16(b, k);
    Put16(b, static_cast<std::uint16_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

TEST(Rewrite, AddressHintsLeaveConnectorAnswers) {
  const Bytes alpn = {2, 'h', '2'};
  // Key 0 lists the mandatory keys, and 4 and 6 are the IPv4 and IPv6 hints. Dropping hint 4 must
  // also strike it from that list, so {1, 4} becomes {1}. A list that held just 4 goes away
  // entirely, since an empty one is not valid.
  struct Case {
    Bytes in, want;
  } cases[] = {
      {Svc({{0, {0, 1, 0, 4}}, {1, alpn}, {4, {192, 0, 2, 1}}, {6, Bytes(16, 1)}}),
       Svc({{0, {0, 1}}, {1, alpn}})},
      {Svc({{0, {0, 4}}, {1, alpn}, {4, {192, 0, 2, 1}}}), Svc({{1, alpn}})},
      {Svc({{1, alpn}}), Svc({{1, alpn}})},
  };
  for (auto& c : cases) {
    Bytes got = c.in;
    ASSERT_TRUE(DropAddressHints(got));
    EXPECT_EQ(got, c.want);
  }
  // Key 4 claims nine bytes of value, but the data ends there.
  Bytes bad = {0, 1, 0, 0, 4, 0, 9};
  EXPECT_FALSE(DropAddressHints(bad));

  const Bytes q = testing::Query("shop.example", kTypeANY);
  // AAAA records sit in all three sections. The A and HTTPS answers alone may survive.
  const Bytes in = Reply(
      "shop.example", kTypeANY,
      {{0, "shop.example", kTypeA, 300, {203, 0, 113, 7}},
       {0, "shop.example", kTypeAAAA, 300, Bytes(16, 0x20)},
       {0, "shop.example", kTypeHTTPS, 300, Svc({{0, {0, 4}}, {1, alpn}, {4, {203, 0, 113, 7}}})},
       {1, "shop.example", kTypeAAAA, 300, Bytes(16, 0x20)},
       {2, "ns.shop.example", kTypeAAAA, 300, Bytes(16, 0x20)}});
  auto out = ConnectorView(in, Req(q));
  auto got = All(out);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_NE(got[0].find("203.0.113.7"), std::string::npos);
  EXPECT_NE(got[1].find("HTTPS"), std::string::npos);
  auto m = DecodeMsg(out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sections[0][1].rdata, Svc({{1, alpn}}));
  // An answer that cannot be read: TC when it was truncated, else SERVFAIL.
  Bytes broken = in;
  // The header and question take 30 bytes, so the cut falls inside the first answer record while
  // the header still counts three answers.
  broken.resize(40);
  EXPECT_EQ(ParseHeader(ConnectorView(broken, Req(q)))->Rcode(), kRcodeServFail);
  broken[2] |= 0x02;
  EXPECT_TRUE(ParseHeader(ConnectorView(broken, Req(q)))->Tc());
}

TEST(Rewrite, TranslatedViewForPeers) {
  const Bytes q = testing::Query("App.corp.example", kTypeA);
  // The question's "App" must match the owner "app". The chain runs from app to lb, so the record
  // for other.example is dropped, as are both additional records. The kept records have their TTL
  // lowered from 300 to 60.
  const Bytes in = Reply("App.corp.example", kTypeA,
                         {{0, "app.corp.example", kTypeCNAME, 300, NameData("lb.corp.example")},
                          {0, "lb.corp.example", kTypeA, 300, {203, 0, 113, 7}},
                          {0, "other.example", kTypeA, 300, {203, 0, 113, 8}},
                          {2, "lb.corp.example", kTypeAAAA, 300, Bytes(16, 0x20)},
                          {2, "ns.corp.example", kTypeA, 300, {203, 0, 113, 9}}});
  // Maps one address and returns others as they are, which lets the same function serve the
  // unchanged case below.
  VirtualFunc virt = [](base::Addr a) -> base::Result<base::Addr> {
    if (a == *base::Addr::Parse("203.0.113.7")) return *base::Addr::Parse("100.80.0.1");
    return a;
  };
  EXPECT_EQ(All(TranslatedView(in, virt, Req(q, true))),
            (V{"app.corp.example.\t60\tIN\tCNAME\tlb.corp.example.",
               "lb.corp.example.\t60\tIN\tA\t100.80.0.1"}));

  // Nothing to change or remove: the bytes as they came.
  const Bytes same =
      Reply("app.corp.example", kTypeA, {{0, "app.corp.example", kTypeA, 300, {203, 0, 113, 8}}});
  // The address maps to itself, so even the TTL of 300 must stay.
  EXPECT_EQ(TranslatedView(same, virt, Req(testing::Query("app.corp.example", kTypeA))), same);
  const Bytes nx = Reply("app.corp.example", kTypeA, {}, kRcodeNXDomain);
  EXPECT_EQ(TranslatedView(nx, virt, Req(testing::Query("app.corp.example", kTypeA))), nx);
  VirtualFunc failing = [](base::Addr) -> base::Result<base::Addr> {
    return base::Error::New("pool exhausted");
  };
  // A failed mapping must end in SERVFAIL, not in a reply that shows the untranslated address.
  EXPECT_EQ(ParseHeader(TranslatedView(in, failing, Req(q, true)))->Rcode(), kRcodeServFail);
}

TEST(Rewrite, AliasLoopsInAnswersEnd) {
  const Bytes in = Reply("a.example", kTypeA,
                         {{0, "a.example", kTypeCNAME, 300, NameData("b.example")},
                          {0, "b.example", kTypeCNAME, 300, NameData("a.example")}});
  auto m = DecodeMsg(in);
  ASSERT_TRUE(m);
  // Each name leads to the other, so the walk has to stop on meeting a name it already holds.
  EXPECT_EQ(CnameChain("a.example.", m->sections[0]),
            (std::set<std::string>{"a.example.", "b.example."}));
  VirtualFunc virt = [](base::Addr a) -> base::Result<base::Addr> { return a; };
  // The loop holds no address to translate and both records are on the chain, so the bytes come
  // back untouched.
  EXPECT_EQ(TranslatedView(in, virt, Req(testing::Query("a.example", kTypeA), true)), in);
}

}  // namespace
}  // namespace corvane::dnsd
