/*
 * Feeds DNS responses built with ldns to a ResponseCache and checks which queries get a key, which
 * answers are kept and for how long, and which entry goes first when the cache is full. Response
 * turns zone-file text into wire bytes, Key names the entry to store or look up, and TTLs reads
 * back what a hit hands out. Time moves only when a test advances the fixture's manual clock, so
 * expiry is checked to the half second without sleeping. A store succeeds only under the
 * generation last set, and both the fixture and Key start from 1.
 */
#include "dnsd/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "dnsd/dnsmsg.h"

namespace corvane::dnsd {
namespace {

using namespace std::chrono_literals;

// A response to Query(name, type) with records in zone-file form per section.
Bytes Response(const std::string& name, std::uint16_t type, int rcode,
               const std::vector<std::string>& answer,
               const std::vector<std::string>& authority = {},
               const std::vector<std::string>& additional = {}, bool tc = false) {
  // The packet owns each record pushed into it, so the single ldns_pkt_free at the end releases
  // the question and every section.
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, true);
  ldns_pkt_set_tc(p, tc);
  ldns_pkt_set_rcode(p, static_cast<std::uint8_t>(rcode));
  ldns_rr* q = ldns_rr_new();
  ldns_rr_set_owner(q, ldns_dname_new_frm_str(name.c_str()));
  ldns_rr_set_type(q, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(q, LDNS_RR_CLASS_IN);
  ldns_rr_set_question(q, true);
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
  auto push = [&](ldns_pkt_section s, const std::vector<std::string>& rrs) {
    for (const auto& text : rrs) {
      ldns_rr* rr = nullptr;
      EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK)
          << text;
      ldns_pkt_push_rr(p, s, rr);
    }
  };
  push(LDNS_SECTION_ANSWER, answer);
  push(LDNS_SECTION_AUTHORITY, authority);
  // "OPT" is a marker, not record text: ldns keeps EDNS as packet data, and setting a UDP size
  // makes it write the OPT record when the packet is serialized.
  for (const auto& text : additional) {
    if (text == "OPT") {
      ldns_pkt_set_edns_udp_size(p, 1232);
      continue;
    }
    push(LDNS_SECTION_ADDITIONAL, {text});
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &size), LDNS_STATUS_OK);
  Bytes out(wire, wire + size);
  // ldns_pkt2wire allocates this buffer and leaves it to the caller, so it is freed once its bytes
  // are copied into out.
  free(wire);
  ldns_pkt_free(p);
  return out;
}

// Lists the answer TTLs first and the authority ones after them, in message order; the additional
// section is not read.
std::vector<std::uint32_t> TTLs(const Bytes& b) {
  auto p = testing::Decode(b);
  std::vector<std::uint32_t> out;
  for (auto* list : {ldns_pkt_answer(p.get()), ldns_pkt_authority(p.get())})
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i)
      out.push_back(ldns_rr_ttl(ldns_rr_list_rr(list, i)));
  return out;
}

// Callers pass names with the trailing dot. The default generation is the one the fixture sets, so
// only a test that switches generations has to give it.
ResponseCacheKey Key(const std::string& name, std::uint16_t type = kTypeA, std::uint64_t gen = 1) {
  return {gen, name, type, kClassIN, true, false, false};
}

class Cache : public ::testing::Test {
 protected:
  Cache() { cache_.SetGeneration(1); }
  // Declared before cache_, which is built from it: members are constructed in order of
  // declaration.
  base::ManualClock clock_;
  ResponseCache cache_{clock_};
};

TEST_F(Cache, KeysFollowTheQuery) {
  // All four queries parse, so it is CacheKeyForQuery that turns three of them down: EDNS, a
  // second question or a class other than IN gives no key.
  struct Case {
    Bytes q;
    bool cacheable;
  } cases[] = {
      {testing::Query("a.example", kTypeA), true},
      {testing::Query("a.example", kTypeA, {.edns = true}), false},
      {testing::Query("a.example", kTypeA, {.questions = 2}), false},
      {testing::Query("a.example", kTypeA, {.qclass = 3}), false},
  };
  for (const auto& c : cases) {
    Request req;
    ASSERT_TRUE(ParseRequest(c.q, false, false, &req));
    EXPECT_EQ(CacheKeyForQuery(req, 1).has_value(), c.cacheable);
  }
  // The letter case of the name does not split entries, but the RD flag does: nord is the same
  // question sent with flags 0.
  Request upper, plain, nord;
  const Bytes a = testing::Query("A.Example", kTypeA), b = testing::Query("a.example", kTypeA),
              c = testing::Query("a.example", kTypeA, {.flags = 0});
  ASSERT_TRUE(ParseRequest(a, false, false, &upper));
  ASSERT_TRUE(ParseRequest(b, false, false, &plain));
  ASSERT_TRUE(ParseRequest(c, false, false, &nord));
  EXPECT_TRUE(CacheKeyEq()(*CacheKeyForQuery(upper, 1), *CacheKeyForQuery(plain, 1)));
  EXPECT_FALSE(CacheKeyEq()(*CacheKeyForQuery(nord, 1), *CacheKeyForQuery(plain, 1)));
}

TEST_F(Cache, HitsRewriteIDAndCountTTLsDown) {
  const Bytes resp = Response("a.example.", kTypeA, 0,
                              {"a.example. 3600 IN A 192.0.2.1", "a.example. 3600 IN A 192.0.2.2"});
  ASSERT_TRUE(cache_.store(Key("a.example."), resp));
  Bytes out;
  // The records say 3600, yet the hit after 100 s shows 200: the entry's life is capped at 300 s,
  // and 300 - 100 = 200.
  clock_.Advance(100s);
  ASSERT_TRUE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 0xbeef, out));
  EXPECT_EQ(Load16(out.data()), 0xbeef);
  EXPECT_EQ(TTLs(out), (std::vector<std::uint32_t>{200, 200}));
  // This makes 299.5 s in all. The half second left is rounded down to TTL 0 but the entry is
  // still served; it ends at 300 s exactly.
  clock_.Advance(199s + 500ms);
  ASSERT_TRUE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 1, out));
  EXPECT_EQ(TTLs(out), (std::vector<std::uint32_t>{0, 0}));
  clock_.Advance(500ms);
  EXPECT_FALSE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 1, out));
}

TEST_F(Cache, ShortTTLsAreKeptAndBoundTheEntry) {
  ASSERT_TRUE(cache_.store(Key("a.example."), Response("a.example.", kTypeA, 0,
                                                       {"a.example. 3600 IN A 192.0.2.1",
                                                        "a.example. 30 IN A 192.0.2.2"})));
  Bytes out;
  // The smallest TTL, 30, sets the life of the whole entry, so after 10 s both records show 30 -
  // 10 = 20, the 3600 one included.
  clock_.Advance(10s);
  ASSERT_TRUE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 1, out));
  EXPECT_EQ(TTLs(out), (std::vector<std::uint32_t>{20, 20}));
  clock_.Advance(20s);
  EXPECT_FALSE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 1, out));
}

TEST_F(Cache, WhatIsStored) {
  // The record's own TTL is 900 and its last field, the minimum, is 60. A negative answer lives
  // for the smaller of the two, hence the 60s below.
  const std::string soa = "example. 900 IN SOA ns.example. host.example. 1 2 3 4 60";
  struct Case {
    const char* what;
    Bytes resp;
    bool stored;
    std::chrono::seconds life;
  } cases[] = {
      {"ttl 0", Response("a.example.", kTypeA, 0, {"a.example. 0 IN A 192.0.2.1"}), false, 0s},
      {"nxdomain with soa", Response("a.example.", kTypeA, 3, {}, {soa}), true, 60s},
      {"nxdomain without soa", Response("a.example.", kTypeA, 3, {}), false, 0s},
      {"nodata with soa", Response("a.example.", kTypeA, 0, {}, {soa}), true, 60s},
      {"servfail", Response("a.example.", kTypeA, 2, {}), false, 0s},
      {"refused", Response("a.example.", kTypeA, 5, {}, {soa}), false, 0s},
      {"truncated",
       Response("a.example.", kTypeA, 0, {"a.example. 60 IN A 192.0.2.1"}, {}, {}, true), false,
       0s},
      {"opt", Response("a.example.", kTypeA, 0, {"a.example. 60 IN A 192.0.2.1"}, {}, {"OPT"}),
       false, 0s},
      {"other question", Response("b.example.", kTypeA, 0, {"b.example. 60 IN A 192.0.2.1"}), false,
       0s},
  };
  for (const auto& c : cases) {
    cache_.SetGeneration(1);
    EXPECT_EQ(cache_.store(Key("a.example."), c.resp), c.stored) << c.what;
    if (!c.stored) continue;
    Bytes out;
    bool negative = false;
    // With a life of 60 s the lookups fall 59 s and 60 s after the store: a hit, then a miss. The
    // second step also leaves no live entry for the next row.
    clock_.Advance(c.life - 1s);
    EXPECT_TRUE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 1, out, &negative)) << c.what;
    // Every stored row is an NXDOMAIN or NODATA answer, so the flag must be set. A row that stores
    // a positive answer would need its own expectation.
    EXPECT_TRUE(negative) << c.what;
    clock_.Advance(1s);
    EXPECT_FALSE(cache_.Lookup(CacheKeyEq::View(Key("a.example.")), 1, out)) << c.what;
  }
}

TEST_F(Cache, EvictsTheLeastRecentlyUsed) {
  auto name = [](int i) { return "n" + std::to_string(i) + ".example."; };
  // The clock stands still in this test, so the 60 s TTLs cannot run out and an entry can only
  // vanish by eviction.
  for (std::size_t i = 0; i < kCacheMaxEntries; ++i)
    ASSERT_TRUE(
        cache_.store(Key(name(i)), Response(name(i), kTypeA, 0, {name(i) + " 60 IN A 192.0.2.1"})));
  Bytes out;
  // This hit makes entry 0 the most recently used and leaves entry 1 as the oldest, so the extra
  // store has to drop 1 and keep 0.
  ASSERT_TRUE(cache_.Lookup(CacheKeyEq::View(Key(name(0))), 1, out));
  const std::string extra = name(kCacheMaxEntries);
  ASSERT_TRUE(cache_.store(Key(extra), Response(extra, kTypeA, 0, {extra + " 60 IN A 192.0.2.1"})));
  EXPECT_TRUE(cache_.Lookup(CacheKeyEq::View(Key(name(0))), 1, out));
  EXPECT_FALSE(cache_.Lookup(CacheKeyEq::View(Key(name(1))), 1, out));
  EXPECT_EQ(cache_.stats().entries, kCacheMaxEntries);
  EXPECT_EQ(cache_.stats().evictions, 1u);
}

// Serving threads hit and fill the cache at once: every hit is the whole answer of its name,
// and the counts add up.
TEST_F(Cache, ThreadsHittingAndStoringAtOnceKeepItWhole) {
  constexpr int kNames = 64;
  constexpr int kRounds = 20000;
  auto name = [](int i) { return "t" + std::to_string(i) + ".example."; };
  std::vector<Bytes> resps;
  for (int i = 0; i < kNames; ++i)
    resps.push_back(Response(name(i), kTypeA, 0, {name(i) + " 60 IN A 192.0.2.1"}));
  std::atomic<int> wrong{0};
  auto work = [&](int seed) {
    Bytes out;
    for (int r = 0; r < kRounds; ++r) {
      // Stores happen when r is a multiple of 8, so seed 0 stores names 0, 8, 16 and so on, and
      // seed 3 stores 3, 11, 19 and so on. The other rounds never land on a thread's own names, so
      // each hit is on an entry the other thread stored.
      const int i = (r * 7 + seed) % kNames;
      const Bytes& want = resps[static_cast<std::size_t>(i)];
      if (r % 8 == 0) {
        // The comparison below skips the first two bytes because a hit carries the caller's ID.
        // The TTL bytes still match, since the clock does not move.
        cache_.store(Key(name(i)), want);
      } else if (cache_.Lookup(CacheKeyEq::View(Key(name(i))), 1, out) &&
                 (out.size() != want.size() ||
                  !std::equal(out.begin() + 2, out.end(), want.begin() + 2))) {
        ++wrong;
      }
    }
  };
  std::thread a(work, 0), b(work, 3);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  const auto s = cache_.stats();
  // Of 20000 rounds per thread 2500 store and 17500 look up, so hits and misses must add up to
  // 35000.
  EXPECT_EQ(s.hits + s.misses, 2u * (kRounds - kRounds / 8));
  EXPECT_LE(s.entries, static_cast<std::size_t>(kNames));
}

TEST_F(Cache, ANewGenerationEmptiesAndRefusesOldAnswers) {
  const Bytes resp = Response("a.example.", kTypeA, 0, {"a.example. 60 IN A 192.0.2.1"});
  ASSERT_TRUE(cache_.store(Key("a.example."), resp));
  cache_.SetGeneration(2);
  Bytes out;
  EXPECT_FALSE(cache_.Lookup(CacheKeyEq::View(Key("a.example.", kTypeA, 2)), 1, out));
  // A key made before the switch is refused afterwards, so an answer still under way when the
  // generation changes cannot enter the new one.
  EXPECT_FALSE(cache_.store(Key("a.example.", kTypeA, 1), resp));
  EXPECT_TRUE(cache_.store(Key("a.example.", kTypeA, 2), resp));
}

}  // namespace
}  // namespace corvane::dnsd
