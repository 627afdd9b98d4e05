/*
 * Checks the packet filter from rule text to verdict: ParsePorts and ParseRules turn specs into
 * rules, New builds a filter from them, and packets are then judged singly or in batches.
 * CheckInWithRule returns two flags, the first for admitted, the second for a TCP or UDP flow let
 * in by a rule. RecordOut notes outbound flows, whose return traffic then needs no rule.
 * Remembered flows live in bounded state that drops the least recently used, and FlowState is
 * tested directly for that, also with several threads.
 */
#include "filter/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "filter/flow_state.h"
#include "filter/packets.h"

namespace corvane::filter {

// Reads the sizes of a filter's two flow states for the parallel test. It sits outside the unnamed
// namespace, since a friend declaration in a header could not name a class inside it.
class FilterTestAccess {
 public:
  static std::size_t OutboundSize(const Filter& f) { return f.outbound_->size(); }
  static std::size_t AcceptedSize(const Filter& f) { return f.accepted_->size(); }
};

namespace {

namespace pkt = testpkt;

// Expects all specs to parse. The message with errs.front() is evaluated only when the expectation
// fails, so an empty error list is never accessed. Block() runs before the filter is handed out,
// so no packet is judged without the blocked entries.
std::shared_ptr<Filter> Build(std::vector<RuleSpec> specs, std::vector<Blocked> blocked = {}) {
  auto [rules, errs] = ParseRules(specs);
  EXPECT_TRUE(errs.empty()) << errs.front().Message();
  auto f = New(std::move(rules));
  f->Block(blocked);
  return f;
}

RuleSpec Allow(std::vector<std::string> src, std::string net, std::string ports,
               std::string proto = "", std::string resource = "") {
  return {std::move(src),
          {{std::move(resource), std::move(net), std::move(ports), std::move(proto)}}};
}

TEST(Ports, Texts) {
  // Ranges keep their order and duplicates, so "22,22" gives two entries. "*" is valid only as the
  // whole text. "-5" is split at the dash, and its empty lower bound is what the error names. "+5"
  // is refused although many number parsers would take the sign.
  struct Case {
    std::string text;
    std::vector<PortRange> want;
    std::string err;
  } cases[] = {
      {"*", {{0, 65535}}, ""},
      {"80, 443", {{80, 80}, {443, 443}}, ""},
      {"1000-2000,22", {{1000, 2000}, {22, 22}}, ""},
      {" 7 - 9 ", {{7, 9}}, ""},
      {"22,22", {{22, 22}, {22, 22}}, ""},
      {"90-80", {}, "inverted port range \"90-80\""},
      {"", {}, "empty port entry"},
      {"80,,81", {}, "empty port entry"},
      {"80,*", {}, "invalid port \"*\""},
      {"65536", {}, "invalid port \"65536\""},
      {"-5", {}, "invalid port \"\""},
      {"+5", {}, "invalid port \"+5\""},
  };
  for (const Case& c : cases) {
    auto got = ParsePorts(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(ParseRules, ErrorsCarryTheRuleIndexAndSkipOnlyThatRule) {
  std::vector<RuleSpec> specs = {
      Allow({"10.0.0.1"}, "10.1.0.0/16", "22", "tcp"),
      Allow({"10.0.0.1"}, "10.1.0.0/16", "22", "TCP"),
      {{}, {{"", "10.0.0.0/8", "*", ""}}},
      Allow({"bogus"}, "10.1.0.0/16", "22"),
      Allow({"10.0.0.1"}, "10.1.0.0/33", "22"),
      Allow({"10.0.0.1"}, "10.1.0.0/16", "x"),
      Allow({"fe80::1%eth0"}, "fe80::/64", "*", "udp"),
  };
  auto [rules, errs] = ParseRules(specs);
  // Specs 0 and 6 survive, so rules[1] comes from spec 6 while the errors name indexes 1 to 5: the
  // numbers in the messages count specs, not the rules kept.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].src_ips[0].String(), "fe80::1/128");
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(errs[0].Message(), "rule[1]: invalid protocol \"TCP\"");
  EXPECT_EQ(errs[1].Message(), "rule[2]: src_ips or dst_ports is empty");
  EXPECT_EQ(errs[2].Message().rfind("rule[3]: src \"bogus\": ", 0), 0u) << errs[2].Message();
  EXPECT_EQ(errs[3].Message().rfind("rule[4]: dst net \"10.1.0.0/33\": ", 0), 0u);
  EXPECT_EQ(errs[4].Message(), "rule[5]: dst ports \"x\": invalid port \"x\"");
}

TEST(Filter, SourcesAreMaskedPrefixesOrHosts) {
  auto wide = Build({Allow({"10.1.2.3/8"}, "100.64.0.1", "22", "tcp")});
  EXPECT_TRUE(wide->CheckIn(pkt::TCP("10.9.9.9", 4000, "100.64.0.1", 22, pkt::kSyn)));
  auto host = Build({Allow({"10.1.2.3"}, "100.64.0.1", "22", "tcp")});
  EXPECT_TRUE(host->CheckIn(pkt::TCP("10.1.2.3", 4000, "100.64.0.1", 22, pkt::kSyn)));
  EXPECT_FALSE(host->CheckIn(pkt::TCP("10.1.2.4", 4000, "100.64.0.1", 22, pkt::kSyn)));
  EXPECT_FALSE(host->CheckIn(pkt::TCP("10.1.2.3", 4000, "100.64.0.1", 23, pkt::kSyn)));
  EXPECT_FALSE(host->CheckIn(pkt::UDP("10.1.2.3", 4000, "100.64.0.1", 22)));
}

TEST(Filter, ProtocolsAndPorts) {
  // Without a protocol, a rule for port 443 admits TCP and UDP to that port and an ICMP echo
  // whatever the port, but not protocol 47, which has no ports to compare. Ports "*" let that
  // through, and naming a protocol shuts out the others even with "*".
  auto f = Build({Allow({"0.0.0.0/0"}, "10.0.0.0/24", "443")});
  auto gre = pkt::IP("192.0.2.1", "10.0.0.5", 47, pkt::Bytes(8, 0));
  EXPECT_TRUE(f->CheckIn(pkt::TCP("192.0.2.1", 5000, "10.0.0.5", 443, pkt::kSyn)));
  EXPECT_TRUE(f->CheckIn(pkt::UDP("192.0.2.1", 5000, "10.0.0.5", 443)));
  EXPECT_TRUE(f->CheckIn(pkt::Echo("192.0.2.1", "10.0.0.5", true, 1)));
  EXPECT_FALSE(f->CheckIn(gre));
  EXPECT_FALSE(f->CheckIn(pkt::TCP("192.0.2.1", 5000, "10.0.1.5", 443, pkt::kSyn)));

  auto any = Build({Allow({"0.0.0.0/0"}, "10.0.0.0/24", "*")});
  EXPECT_TRUE(any->CheckIn(gre));
  auto udp_only = Build({Allow({"0.0.0.0/0"}, "10.0.0.0/24", "*", "udp")});
  EXPECT_FALSE(udp_only->CheckIn(pkt::TCP("192.0.2.1", 5000, "10.0.0.5", 443, pkt::kSyn)));
  EXPECT_FALSE(udp_only->CheckIn(pkt::Echo("192.0.2.1", "10.0.0.5", true, 1)));
  EXPECT_FALSE(udp_only->CheckIn(gre));
}

TEST(Filter, ReturnTrafficOfOwnFlows) {
  auto f = Build({});
  // The mirror image of the packet recorded next, with addresses and ports swapped. It is refused
  // before the recording and admitted after it, with the second flag false because no rule took
  // part.
  const auto in53 = pkt::UDP("100.64.0.9", 53, "100.64.0.1", 5000);
  EXPECT_FALSE(f->CheckIn(in53));
  f->RecordOut(pkt::UDP("100.64.0.1", 5000, "100.64.0.9", 53));
  EXPECT_EQ(f->CheckInWithRule(in53), std::make_pair(true, false));
  EXPECT_FALSE(f->CheckIn(pkt::UDP("100.64.0.9", 54, "100.64.0.1", 5000)));

  // Echo replies need an echo request with the same identifier.
  EXPECT_FALSE(f->CheckIn(pkt::Echo("100.64.0.9", "100.64.0.1", false, 7)));
  // The identifier takes the place of the ports. An incoming echo request with the recorded
  // identifier 7 stays refused, since a recorded ping opens the way for replies only.
  f->RecordOut(pkt::Echo("100.64.0.1", "100.64.0.9", true, 7));
  EXPECT_TRUE(f->CheckIn(pkt::Echo("100.64.0.9", "100.64.0.1", false, 7)));
  EXPECT_FALSE(f->CheckIn(pkt::Echo("100.64.0.9", "100.64.0.1", false, 8)));
  EXPECT_FALSE(f->CheckIn(pkt::Echo("100.64.0.9", "100.64.0.1", true, 7)));
  // An ICMP packet let in by a rule still has the second flag false, so a caller can't read false
  // as "no rule matched".
  auto icmp_rule = Build({Allow({"100.64.0.9"}, "100.64.0.1", "*", "icmp")});
  EXPECT_EQ(icmp_rule->CheckInWithRule(pkt::Echo("100.64.0.9", "100.64.0.1", true, 7)),
            std::make_pair(true, false));
}

TEST(Filter, ICMPErrorsAboutOwnFlows) {
  auto f = Build({});
  // The error is matched by the packet it quotes, not just by its own addresses: a quote with
  // source port 40001 differs from the recorded flow in one port and is refused.
  const auto out = pkt::TCP("100.64.0.1", 40000, "100.64.0.9", 443, pkt::kSyn);
  const auto err = pkt::ICMPError("100.64.0.9", "100.64.0.1", out);
  EXPECT_FALSE(f->CheckIn(err));
  f->RecordOut(out);
  EXPECT_TRUE(f->CheckIn(err));
  const auto other = pkt::ICMPError("100.64.0.9", "100.64.0.1",
                                    pkt::TCP("100.64.0.1", 40001, "100.64.0.9", 443, pkt::kSyn));
  EXPECT_FALSE(f->CheckIn(other));

  const auto ping = pkt::Echo("fd00::1", "fd00::9", true, 3);
  const auto ping_err = pkt::ICMPError("fd00::9", "fd00::1", ping);
  EXPECT_FALSE(f->CheckIn(ping_err));
  f->RecordOut(ping);
  EXPECT_TRUE(f->CheckIn(ping_err));
}

TEST(Filter, BlockedBeatsRulesAndReturnTrafficButNotFragments) {
  const Blocked b{Proto::kTcp, base::MustParseAddrPort("100.64.0.1:22")};
  auto f = Build({Allow({"0.0.0.0/0"}, "0.0.0.0/0", "*")}, {b});
  // Both ways in are open here, the rule for everything and the recorded flow, so the refusal that
  // follows can come only from the blocked entry. That entry is for TCP, so UDP to the same port
  // passes.
  f->RecordOut(pkt::TCP("100.64.0.1", 22, "100.64.0.9", 4000, pkt::kAck));
  EXPECT_FALSE(f->CheckIn(pkt::TCP("100.64.0.9", 4000, "100.64.0.1", 22, pkt::kAck)));
  EXPECT_TRUE(f->CheckIn(pkt::UDP("100.64.0.9", 4000, "100.64.0.1", 22)));
  // The offset field 0x0010 is 16 units of 8 bytes, so this payload starts 128 bytes into the
  // datagram. Its first bytes look like a TCP header for port 22 but can't be read as ports, so
  // the fragment passes with no rule credited.
  auto frag = pkt::IP("100.64.0.9", "100.64.0.1", 6, pkt::TCPHeader(4000, 22, pkt::kAck), 0x0010);
  EXPECT_EQ(f->CheckInWithRule(frag), std::make_pair(true, false));
}

TEST(Filter, UnparseableAndFamilies) {
  auto f = Build({Allow({"0.0.0.0/0", "::/0"}, "::/0", "*")});
  // Only IPv4 sources and IPv6 destinations: nothing in either family.
  auto mixed = Build({Allow({"0.0.0.0/0"}, "::/0", "*")});
  EXPECT_TRUE(mixed->Matches4().empty());
  EXPECT_TRUE(mixed->Matches6().empty());
  EXPECT_FALSE(mixed->CheckIn(pkt::UDP("10.0.0.1", 1, "10.0.0.2", 2)));
  EXPECT_TRUE(f->CheckIn(pkt::UDP("fd00::1", 1, "fd00::2", 2)));
  // The rule would admit this UDP packet, so the extension header before it is what gets it
  // refused.
  auto hop_by_hop =
      pkt::IPv6WithExt("fd00::1", "fd00::2", {{0, pkt::Bytes(8, 0)}}, 17, pkt::UDPHeader(1, 2));
  EXPECT_FALSE(f->CheckIn(hop_by_hop));
  EXPECT_FALSE(f->CheckIn({}));
  EXPECT_FALSE(f->CheckIn(pkt::Bytes{0x55, 1, 2, 3}));
  auto short_udp = pkt::IP("fd00::1", "fd00::2", 17, pkt::Bytes{0, 1, 0});
  EXPECT_FALSE(f->CheckIn(short_udp));
}

TEST(Filter, AcceptedFlowsAreRuleAdmitted) {
  auto f = Build({Allow({"100.64.0.9"}, "100.64.0.1", "22", "tcp")});
  const auto syn = pkt::TCP("100.64.0.9", 4000, "100.64.0.1", 22, pkt::kSyn);
  EXPECT_EQ(f->CheckInWithRule(syn), std::make_pair(true, true));
  EXPECT_EQ(f->CheckInWithRule(syn), std::make_pair(true, true));
  // Once the reply is recorded as outbound, the same SYN counts as return traffic: the outbound
  // state wins over the rule, and the second flag turns false.
  f->RecordOut(pkt::TCP("100.64.0.1", 22, "100.64.0.9", 4000, pkt::kSyn | pkt::kAck));
  EXPECT_EQ(f->CheckInWithRule(syn), std::make_pair(true, false));  // now return traffic
}

TEST(Filter, LeastRecentlyUsedOutboundFlowIsEvicted) {
  auto f = Build({});
  auto out = [](int i) {
    return pkt::UDP("100.64.0.1", static_cast<std::uint16_t>(10000 + i), "100.64.0.9", 53);
  };
  auto back = [](int i) {
    return pkt::UDP("100.64.0.9", 53, "100.64.0.1", static_cast<std::uint16_t>(10000 + i));
  };
  for (int i = 0; i < 512; ++i) f->RecordOut(out(i));
  EXPECT_TRUE(f->CheckIn(back(0)));  // a hit keeps flow 0 fresh: flow 1 is now the oldest
  f->RecordOut(out(512));
  EXPECT_TRUE(f->CheckIn(back(0)));
  EXPECT_FALSE(f->CheckIn(back(1)));
  EXPECT_TRUE(f->CheckIn(back(2)));
  EXPECT_TRUE(f->CheckIn(back(512)));
}

TEST(FlowState, StaysConsistentUnderChurn) {
  // Many evictions through a small table: every present tuple must still be found.
  FlowState s(8);
  auto t = [](int i) {
    return FlowTuple{Proto::kUdp, base::Addr::From4(std::uint32_t(0x0a000000 + i)),
                     base::Addr::From4(std::uint32_t{0x0a000001}), static_cast<std::uint16_t>(i),
                     53};
  };
  for (int i = 0; i < 5000; ++i) {
    s.Touch(t(i));
    // For larger i, half of it was evicted long ago, so this mixes re-insertions with new tuples.
    // t(i) is then the second newest of at most 8 and must still be found.
    if (i % 3 == 0) s.Touch(t(i / 2));
    ASSERT_LE(s.size(), 8u);
    ASSERT_TRUE(s.Has(t(i)));
  }
  // Has() inserts nothing, so the count over all tuples ever touched must equal the capacity
  // exactly; fewer would mean that stored entries can't be looked up.
  int present = 0;
  for (int i = 0; i < 5000; ++i) present += s.Has(t(i));
  EXPECT_EQ(present, 8);
}

TEST(FlowState, ParallelCallersKeepItWholeAndBounded) {
  // Threads touching overlapping tuples while the state is full: its count never passes the
  // capacity and always matches the tuples it finds.
  constexpr std::size_t kCapacity = 40;
  FlowState s(kCapacity);
  auto t = [](int i) {
    return FlowTuple{Proto::kTcp, base::Addr::From4(std::uint32_t(0x0a000000 + i % 97)),
                     base::Addr::From4(std::uint32_t{0x0a000001}), static_cast<std::uint16_t>(i),
                     443};
  };
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < 4000; ++i) {
        // k runs over 0 to 299 and k + 1 reaches 300, so 301 tuples compete for 40 places. The
        // final count walks the same 301.
        const int k = (i * 7 + th * 13) % 300;
        if (i % 3 == 0) {
          s.Has(t(k));
        } else {
          const std::uint64_t stamp = s.Tick();
          s.Touch(t(k), stamp);
          s.Touch(t(k + 1), stamp);
        }
        // Checked while the other threads insert, so the bound has to hold during the churn, not
        // just after the join.
        if (s.size() > kCapacity) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(s.size(), kCapacity);
  std::size_t present = 0;
  for (int k = 0; k < 301; ++k) present += s.Has(t(k));
  EXPECT_EQ(present, kCapacity);
}

TEST(FlowState, EvictsTheOldestOfAllShards) {
  // Tuples land in different shards; recency, not the shard, picks what leaves.
  FlowState s(16);
  auto t = [](int i) {
    return FlowTuple{Proto::kUdp, base::Addr::From4(std::uint32_t(0x0a000000 + i)),
                     base::Addr::From4(std::uint32_t{0x0a000001}), 1000, 53};
  };
  for (int i = 0; i < 16; ++i) s.Touch(t(i));
  for (int i = 0; i < 16; i += 2) EXPECT_TRUE(s.Has(t(i)));  // the odd ones are now older
  // Eight new tuples push out the eight odd ones, 1 to 15, leaving the refreshed even ones and 16
  // to 23.
  for (int i = 16; i < 24; ++i) s.Touch(t(i));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(s.Has(t(i)), i < 16 ? i % 2 == 0 : true) << i;
}

// Judges packets as one batch and records outbound ones as one batch.
std::vector<std::pair<bool, bool>> JudgeBatch(const Filter& f, const std::vector<pkt::Bytes>& in) {
  // Entry i of views and of packets must describe the same packet. Both are made from bytes owned
  // by in, which therefore has to outlive the call.
  std::vector<base::PacketView> views;
  std::vector<std::span<const std::uint8_t>> packets;
  for (const pkt::Bytes& b : in) {
    views.push_back(base::ParsePacketView(b));
    packets.emplace_back(b);
  }
  // Starts as admitted by a rule, so a refused packet whose verdict the batch never wrote would
  // show up as a wrong result.
  std::vector<std::pair<bool, bool>> verdicts(in.size(), {true, true});
  f.CheckInBatch(views, packets, verdicts);
  return verdicts;
}

// Packets that don't parse are passed along too, so the two lists stay aligned and the filter has
// to skip them itself.
void RecordBatch(const Filter& f, const std::vector<pkt::Bytes>& out) {
  std::vector<base::PacketView> views;
  std::vector<std::span<const std::uint8_t>> packets;
  for (const pkt::Bytes& b : out) {
    views.push_back(base::ParsePacketView(b));
    packets.emplace_back(b);
  }
  f.RecordOutBatch(views, packets);
}

TEST(Filter, BatchJudgesAndRecordsAsOneByOne) {
  // Two filters alike: one takes batches, the other the same packets one by one. Flows of
  // every kind interleave, and one flow's packets come both in a run and apart.
  const std::vector<RuleSpec> rules = {Allow({"100.64.0.9", "fd00::9"}, "0.0.0.0/0", "22", "tcp"),
                                       Allow({"fd00::9"}, "::/0", "53", "udp"),
                                       Allow({"100.64.0.7"}, "100.64.0.1", "*")};
  const std::vector<Blocked> blocked = {{Proto::kTcp, base::MustParseAddrPort("100.64.0.1:22")}};
  auto batched = Build(rules, blocked), single = Build(rules, blocked);
  const auto dns = pkt::UDP("100.64.0.1", 5000, "100.64.0.53", 53);
  // The DNS flow comes twice with another between, and the last two are a cut-off header and an
  // empty packet, which must not disturb the entries before them. Entry 3, the SYN from port 6000,
  // is quoted by the ICMP error below.
  const std::vector<pkt::Bytes> out = {dns,
                                       pkt::Echo("100.64.0.1", "100.64.0.8", true, 77),
                                       dns,
                                       pkt::TCP("100.64.0.1", 6000, "100.64.0.8", 80, pkt::kSyn),
                                       pkt::Bytes{0x45, 0},
                                       {}};
  RecordBatch(*batched, out);
  for (const pkt::Bytes& b : out) single->RecordOut(b);

  const auto ssh = pkt::TCP("100.64.0.9", 4000, "100.64.0.2", 22, pkt::kSyn);
  const auto reply = pkt::UDP("100.64.0.53", 53, "100.64.0.1", 5000);
  struct Case {
    pkt::Bytes packet;
    std::pair<bool, bool> want;
  };
  // The order is part of the test: ssh and reply return after other flows, so what an earlier
  // packet left in the state is met again. The second flag is true just for TCP and UDP admitted
  // by a rule; the fragment and the protocol 47 packet pass with it false.
  const std::vector<Case> cases = {
      {ssh, {true, true}},
      {ssh, {true, true}},
      {reply, {true, false}},
      {pkt::TCP("100.64.0.8", 80, "100.64.0.1", 6000, pkt::kSyn | pkt::kAck), {true, false}},
      {pkt::TCP("100.64.0.10", 4000, "100.64.0.2", 22, pkt::kSyn), {false, false}},
      {pkt::TCP("100.64.0.9", 4001, "100.64.0.1", 22, pkt::kSyn), {false, false}},  // blocked
      {pkt::Echo("100.64.0.8", "100.64.0.1", false, 77), {true, false}},
      {pkt::Echo("100.64.0.8", "100.64.0.1", false, 78), {false, false}},
      {pkt::ICMPError("100.64.0.8", "100.64.0.1", out[3]), {true, false}},
      {pkt::IP("100.64.0.10", "100.64.0.2", 6, pkt::TCPHeader(1, 22, pkt::kAck), 0x0010),
       {true, false}},
      {pkt::UDP("fd00::9", 3000, "fd00::1", 53), {true, true}},
      {pkt::UDP("fd00::9", 3000, "fd00::1", 54), {false, false}},
      {pkt::IP("100.64.0.7", "100.64.0.1", 47, pkt::Bytes(8, 0)), {true, false}},
      {pkt::Bytes{0x55, 1, 2, 3}, {false, false}},
      {{}, {false, false}},
      {reply, {true, false}},
      {ssh, {true, true}},
      {pkt::TCP("100.64.0.10", 4000, "100.64.0.2", 22, pkt::kSyn), {false, false}},
  };
  std::vector<pkt::Bytes> in;
  for (const Case& c : cases) in.push_back(c.packet);
  for (int round = 0; round < 2; ++round) {  // the second finds what the first left
    const auto got = JudgeBatch(*batched, in);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i], cases[i].want) << "round " << round << " packet " << i;
      EXPECT_EQ(single->CheckInWithRule(cases[i].packet), cases[i].want)
          << "round " << round << " packet " << i;
    }
  }

  // More new flows in one batch than the accepted state holds: each is still admitted, and
  // the state keeps the newest ones.
  std::vector<pkt::Bytes> flood;
  for (int i = 0; i < 700; ++i)
    flood.push_back(
        pkt::TCP("100.64.0.9", static_cast<std::uint16_t>(10000 + i), "100.64.0.2", 22, pkt::kSyn));
  for (const auto& v : JudgeBatch(*batched, flood)) EXPECT_EQ(v, std::make_pair(true, true));
}

TEST(Filter, ParallelBatchesJudgeAsOneThreadWould) {
  // A thread per TUN queue records and judges batches at once, each batch spread over the
  // shards. The outbound flows of all of them fit the outbound state, so their return traffic
  // always passes; the rule-admitted flows push the shared accepted state past its capacity
  // over and over (evicting from shards that other threads hold), which changes no verdict.
  auto f = Build({Allow({"100.64.1.0/24"}, "100.64.0.1", "443", "tcp")});
  // This makes 384 outbound flows against 1536 rule-admitted ones (4 * 96 * 4). The assertions
  // below tie both to the capacities, so a capacity that no longer fits stops the build instead of
  // weakening the test.
  constexpr int kThreads = 4, kFlows = 96, kBatch = 16, kRounds = 4;
  static_assert(std::size_t{kThreads * kFlows} < kOutboundCapacity);
  static_assert(std::size_t{kThreads * kFlows * kRounds} > 2 * kAcceptedCapacity);
  // Thread 0 uses ports 10000 to 10095 and thread 3 uses 10288 to 10383, so no two threads share
  // an outbound flow and each can predict its own verdicts.
  auto port = [](int th, int i) { return static_cast<std::uint16_t>(10000 + th * kFlows + i); };
  auto out = [&](int th, int i) { return pkt::UDP("100.64.0.1", port(th, i), "100.64.0.9", 53); };
  auto back = [&](int th, int i) { return pkt::UDP("100.64.0.9", 53, "100.64.0.1", port(th, i)); };
  using Verdict = std::pair<bool, bool>;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      const std::string peer = "100.64.1." + std::to_string(th + 1);
      for (int round = 0; round < kRounds; ++round) {
        for (int at = 0; at < kFlows; at += kBatch) {
          std::vector<pkt::Bytes> sent, in;
          std::vector<Verdict> want;
          for (int i = at; i < at + kBatch; ++i) {
            sent.push_back(out(th, i));
            in.push_back(back(th, i));
            want.emplace_back(true, false);
            // Neither recorded nor admitted by a rule.
            in.push_back(pkt::UDP("100.64.0.9", 54, "100.64.0.1", port(th, i)));
            want.emplace_back(false, false);
            // A fresh source port in each round, up to 20383, makes this a new flow every time,
            // which is what fills the accepted state; peer keeps the threads apart.
            in.push_back(pkt::TCP(peer, static_cast<std::uint16_t>(20000 + round * kFlows + i),
                                  "100.64.0.1", 443, pkt::kSyn));
            want.emplace_back(true, true);
          }
          // Recording has to come first, because the replies in this batch are admitted only
          // through the flows just sent.
          RecordBatch(*f, sent);
          if (JudgeBatch(*f, in) != want) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The rounds record the same 384 flows again, and a repeat must refresh an entry rather than add
  // one.
  EXPECT_EQ(FilterTestAccess::OutboundSize(*f), std::size_t{kThreads * kFlows});
  EXPECT_EQ(FilterTestAccess::AcceptedSize(*f), kAcceptedCapacity);
  std::vector<pkt::Bytes> all;
  for (int th = 0; th < kThreads; ++th)
    for (int i = 0; i < kFlows; ++i) all.push_back(back(th, i));
  EXPECT_EQ(JudgeBatch(*f, all), std::vector<Verdict>(all.size(), {true, false}));
}

TEST(FlowState, OneShardMayHoldTheWholeCapacity) {
  // Tuples that all hash to one shard fill the state; newer ones in other shards then take
  // their places, oldest first.
  constexpr std::size_t kCapacity = 16;
  FlowState s(kCapacity);
  auto t = [](int i) {
    return FlowTuple{Proto::kUdp, base::Addr::From4(std::uint32_t(0x0a000000 + i)),
                     base::Addr::From4(std::uint32_t{0x0a000001}), 1000, 53};
  };
  std::vector<FlowTuple> crowded, others;
  // Sorts generated tuples by shard until there are 16 for shard 0 and 16 for the others. Surplus
  // ones are dropped, so the loop runs until the rarer kind is filled.
  for (int i = 0; crowded.size() < kCapacity || others.size() < kCapacity; ++i) {
    const FlowTuple x = t(i);
    auto& list = FlowState::ShardOf(x.Hash()) == 0 ? crowded : others;
    if (list.size() < kCapacity) list.push_back(x);
  }
  for (const FlowTuple& x : crowded) s.Touch(x);
  EXPECT_EQ(s.size(), kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    // Each newcomer lands outside shard 0, yet must evict the oldest entry there: others[0] pushes
    // out crowded[0], others[1] pushes out crowded[1], and the size stays 16.
    s.Touch(others[i]);
    ASSERT_EQ(s.size(), kCapacity);
    EXPECT_FALSE(s.Has(crowded[i])) << i;  // a miss changes no order
  }
  for (const FlowTuple& x : others) EXPECT_TRUE(s.Has(x));
  for (const FlowTuple& x : crowded) EXPECT_FALSE(s.Has(x));
}

TEST(Filter, FirstMatchingRuleAmongManyDecides) {
  // Per-host rules plus one wide rule: the index must not lose either kind.
  std::vector<RuleSpec> specs;
  for (int i = 0; i < 300; ++i)
    specs.push_back(Allow({"100.64.1." + std::to_string(i % 250)},
                          "10.2." + std::to_string(i % 200) + ".0/24", std::to_string(1000 + i),
                          "tcp"));
  specs.push_back(Allow({"100.64.0.0/10"}, "10.9.0.0/16", "80", "tcp"));
  auto f = Build(specs);
  EXPECT_TRUE(f->CheckIn(pkt::TCP("100.64.1.7", 1, "10.2.7.9", 1007, pkt::kSyn)));
  EXPECT_TRUE(f->CheckIn(pkt::TCP("100.64.1.7", 1, "10.2.57.9", 1257, pkt::kSyn)));
  EXPECT_FALSE(f->CheckIn(pkt::TCP("100.64.1.7", 1, "10.2.7.9", 1008, pkt::kSyn)));
  EXPECT_TRUE(f->CheckIn(pkt::TCP("100.99.1.7", 1, "10.9.3.3", 80, pkt::kSyn)));
  EXPECT_FALSE(f->CheckIn(pkt::TCP("100.99.1.7", 1, "10.9.3.3", 81, pkt::kSyn)));
}

TEST(Filter, ResourceForRanksPreferredThenByName) {
  auto f = Build(
      {{{"100.64.0.0/10"}, {{"b", "10.0.0.0/24", "443", "tcp"}, {"a", "10.0.0.0/16", "*", ""}}},
       Allow({"100.64.0.0/10"}, "10.0.0.0/24", "443", "", "c")});
  const auto src = base::MustParseAddr("100.64.0.9"), dst = base::MustParseAddr("10.0.0.5");
  // Resources a, b and c all match, and without preferences the first by name wins. In the next
  // check x matches nothing, so the choice falls to b, the next preferred one.
  EXPECT_EQ(f->ResourceFor(src, dst, 6, 443, {}), "a");
  std::vector<std::string> pref = {"x", "b"};
  EXPECT_EQ(f->ResourceFor(src, dst, 6, 443, pref), "b");
  EXPECT_EQ(f->ResourceFor(src, dst, 17, 443, pref), "a");  // b is TCP only
  EXPECT_EQ(f->ResourceFor(src, dst, 1, 443, {}), "");
  EXPECT_EQ(f->ResourceFor(base::MustParseAddr("192.0.2.1"), dst, 6, 443, {}), "");
}

TEST(Filter, GrantForNeedsAgreeingNetworks) {
  auto agree = Build({{{"100.64.0.0/10"},
                       {{"r", "10.0.0.0/24", "443", "tcp"}, {"r", "10.5.0.0/16", "443", "tcp"}}}});
  auto src = base::MustParseAddr("100.64.0.9"), dst = base::MustParseAddr("172.16.0.4");
  auto g = agree->GrantFor(src, dst, "r");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->src_ips, std::vector<base::Prefix>{base::MustParsePrefix("100.64.0.9/32")});
  ASSERT_EQ(g->dsts.size(), 1u);
  EXPECT_EQ(g->dsts[0].net.String(), "172.16.0.4/32");
  EXPECT_EQ(g->dsts[0].proto, Proto::kTcp);
  EXPECT_EQ(g->dsts[0].ports, (std::vector<PortRange>{{443, 443}}));
  EXPECT_EQ(g->dsts[0].resource_id, "r");
  EXPECT_FALSE(agree->GrantFor(src, dst, ""));
  EXPECT_FALSE(agree->GrantFor(src, dst, "other"));
  EXPECT_FALSE(agree->GrantFor(src, base::MustParseAddr("::ffff:172.16.0.4"), "r"));
  EXPECT_FALSE(agree->GrantFor(base::MustParseAddr("192.0.2.1"), dst, "r"));

  // The two entries of r name ports 443 and 80, so there is no single answer for an address
  // outside them and no grant is made.
  auto disagree =
      Build({{{"100.64.0.0/10"},
              {{"r", "10.0.0.0/24", "443", "tcp"}, {"r", "10.5.0.0/16", "80", "tcp"}}}});
  EXPECT_FALSE(disagree->GrantFor(src, dst, "r"));
}

TEST(Filter, WithAddsRulesAndInheritKeepsOnlyOutboundState) {
  auto base = Build({Allow({"100.64.0.9"}, "100.64.0.1", "22", "tcp")});
  base->RecordOut(pkt::UDP("100.64.0.1", 5000, "100.64.0.7", 53));
  EXPECT_FALSE(base->CheckIn(pkt::UDP("100.64.0.8", 6000, "100.64.0.1", 7000)));
  auto [extra, errs] =
      ParseRules(std::vector<RuleSpec>{Allow({"100.64.0.8"}, "100.64.0.1", "7000")});
  // With() makes a second filter from the old rules plus the new one and leaves the first as it
  // was, which the checks at the end confirm. Return traffic of the recorded flow is refused there
  // until InheritOutbound() brings that flow over.
  auto next = base->With(extra);
  EXPECT_FALSE(next->CheckIn(pkt::UDP("100.64.0.7", 53, "100.64.0.1", 5000)));  // fresh state
  next->InheritOutbound(*base);
  EXPECT_TRUE(next->CheckIn(pkt::UDP("100.64.0.7", 53, "100.64.0.1", 5000)));
  EXPECT_TRUE(next->CheckIn(pkt::UDP("100.64.0.8", 6000, "100.64.0.1", 7000)));
  EXPECT_TRUE(next->CheckIn(pkt::TCP("100.64.0.9", 1, "100.64.0.1", 22, pkt::kSyn)));
  EXPECT_FALSE(base->CheckIn(pkt::UDP("100.64.0.8", 6000, "100.64.0.1", 7000)));
  EXPECT_EQ(base->Matches4().size(), 1u);
  EXPECT_EQ(next->Matches4().size(), 2u);
}

}  // namespace
}  // namespace corvane::filter
