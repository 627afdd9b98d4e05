/*
 * Exercises an AllowedIPs table, which maps IPv4 and IPv6 prefixes to peers and answers
 * longest-prefix lookups. Peers are made-up pointers that turn back into letters or numbers, so
 * results can be compared as short strings. Scripted operations are checked by lookups, by each
 * peer's ordered prefix list and by the printed shape of the trie. A seeded random run applies the
 * same operations to the table and to a slow map-based model, then compares the two and parses the
 * printed trie for structural faults. The last test keeps reader threads looking up addresses
 * while the main thread edits the table.
 */
#include "wireguard/device/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvane::wireguard::device {
namespace {

using base::Addr;
using base::MustParseAddr;
using base::MustParsePrefix;
using base::Prefix;

// Peers are never dereferenced, so any distinct non-null pointers will do.
Peer* FakePeer(std::uintptr_t i) {
  // The + 1 keeps index 0 from becoming null: FakePeer(0) is 16 and FakePeer(25) is 416. NameOf
  // and Number divide by the same 16 to get back to the index.
  return reinterpret_cast<Peer*>(std::uintptr_t{16 * (i + 1)});
}

// Single-letter peers "a".."z"; "_" is the null peer, "" is "no peer" in results.
Peer* Named(char c) {
  return c == '_' ? nullptr : FakePeer(static_cast<std::uintptr_t>(c - 'a'));
}
// Undoes Named for non-null peers: pointer 16 gives 'a' + 1 - 1. Index 26 would give '{', which is
// punctuation in DebugString output, so tests that parse the output with more peers use Number.
std::string NameOf(const Peer* p) {
  if (p == nullptr) return "";
  return std::string(1, static_cast<char>('a' + reinterpret_cast<std::uintptr_t>(p) / 16 - 1));
}

// Prints the index plus one, so FakePeer(63) is "64". Digits cannot clash with the '=', braces and
// spaces that ShapeCheck splits on.
std::string Number(const Peer* p) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(p) / 16);
}

// Looks up through every entry point and insists they agree.
std::string LookupName(const AllowedIPs& t, const Addr& a) {
  Peer* via_addr = t.Lookup(a);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(t.Lookup(a.AsSlice()), via_addr) << a;
  EXPECT_EQ(t.Read().Lookup(a), via_addr) << a;
  return NameOf(via_addr);
}

std::string Entries(const AllowedIPs& t, const Peer* p) {
  std::string out;
  t.EntriesForPeer(p, [&](const Prefix& pfx) {
    if (!out.empty()) out += ' ';
    out += pfx.String();
    // True asks for the next prefix; false would end the walk.
    return true;
  });
  return out;
}

// "a+10.0.0.0/8" inserts for a, "a-10.0.0.0/8" removes for a, "a*" removes all of a's.
void Apply(AllowedIPs& t, const std::string& op) {
  Peer* p = Named(op[0]);
  switch (op[1]) {
    case '+':
      t.Insert(MustParsePrefix(op.substr(2)), p);
      break;
    case '-':
      t.Remove(MustParsePrefix(op.substr(2)), p);
      break;
    case '*':
      t.RemoveByPeer(p);
      break;
    default:
      // FAIL returns from Apply only, so the calling test carries on with its next op and is still
      // reported as failed.
      FAIL() << "bad op " << op;
  }
}

TEST(AllowedIPs, EdgeCases) {
  struct Case {
    std::string name;
    // Removals for "_" pass a null peer, which must match neither a prefix owned by someone else
    // nor a branch node that has no owner at all.
    std::vector<std::string> ops;
    std::vector<std::pair<std::string, std::string>> lookups;  // address, peer or ""
    // An empty list checks nothing, whereas {'a', ""} asserts that a has no prefixes left.
    std::vector<std::pair<char, std::string>> entries;         // peer, its prefixes
    // Expected DebugString: "=a" follows a node owned by a, braces hold its children, a node
    // without "=" is a branch node, and the IPv4 trie comes before the IPv6 one.
    std::string shape;
  } cases[] = {
      {"longest prefix wins",
       {"a+10.0.0.0/8", "b+10.1.0.0/16"},
       {{"10.1.2.3", "b"}, {"10.2.0.1", "a"}, {"11.0.0.1", ""}, {"9.255.255.255", ""}},
       {},
       "10.0.0.0/8=a{10.1.0.0/16=b}"},
      {"host bits are cleared",
       {"a+10.1.2.3/8"},
       {{"10.200.0.1", "a"}},
       {{'a', "10.0.0.0/8"}},
       "10.0.0.0/8=a"},
      {"split makes a branch node",
       {"a+10.1.0.0/16", "a+10.2.0.0/16"},
       {{"10.1.9.9", "a"}, {"10.3.0.1", ""}, {"10.0.0.1", ""}},
       {},
       "10.0.0.0/14{10.1.0.0/16=a 10.2.0.0/16=a}"},
      {"shorter prefix goes above the branch node as root",
       {"a+10.1.0.0/16", "a+10.2.0.0/16", "b+10.0.0.0/8"},
       {{"10.3.0.1", "b"}, {"10.2.0.1", "a"}},
       {},
       "10.0.0.0/8=b{10.0.0.0/14{10.1.0.0/16=a 10.2.0.0/16=a}}"},
      {"a prefix given to another peer moves",
       {"a+10.0.0.0/8", "a+10.9.0.0/16", "b+10.0.0.0/8"},
       {{"10.1.0.1", "b"}},
       {{'a', "10.9.0.0/16"}, {'b', "10.0.0.0/8"}},
       "10.0.0.0/8=b{10.9.0.0/16=a}"},
      {"a re-inserted prefix moves to the end",
       {"a+10.0.0.0/8", "a+10.1.0.0/16", "a+10.0.0.0/8"},
       {},
       {{'a', "10.1.0.0/16 10.0.0.0/8"}},
       "10.0.0.0/8=a{10.1.0.0/16=a}"},
      {"remove by a peer that does not own it",
       {"a+10.0.0.0/8", "b-10.0.0.0/8", "_-10.0.0.0/8"},
       {{"10.0.0.1", "a"}},
       {{'a', "10.0.0.0/8"}},
       "10.0.0.0/8=a"},
      {"remove of a prefix not in the table, under a shorter one",
       {"a+10.0.0.0/8", "a-10.1.0.0/16", "a-10.0.0.0/7"},
       {{"10.1.0.1", "a"}},
       {{'a', "10.0.0.0/8"}},
       "10.0.0.0/8=a"},
      {"remove never takes a branch node",
       {"a+10.1.0.0/16", "a+10.2.0.0/16", "a-10.0.0.0/14", "_-10.0.0.0/14"},
       {},
       {},
       "10.0.0.0/14{10.1.0.0/16=a 10.2.0.0/16=a}"},
      {"default routes stay in their family",
       {"a+0.0.0.0/0", "b+::/0"},
       {{"0.0.0.0", "a"},
        {"255.255.255.255", "a"},
        {"::", "b"},
        {"::ffff:1.2.3.4", "b"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "b"}},
       {},
       "0.0.0.0/0=a ::/0=b"},
      {"mapped prefixes live in the IPv6 trie",
       {"a+::ffff:10.0.0.0/104", "b+11.0.0.0/8"},
       {{"10.1.2.3", ""}, {"::ffff:10.1.2.3", "a"}, {"::ffff:11.0.0.1", ""}, {"11.0.0.1", "b"}},
       {{'a', "::ffff:10.0.0.0/104"}},
       "11.0.0.0/8=b ::ffff:10.0.0.0/104=a"},
      {"host prefixes",
       {"a+1.2.3.4/32", "b+1.2.3.5/32", "c+1.2.3.0/24", "a+2001:db8::1/128", "b+2001:db8::/127"},
       {{"1.2.3.4", "a"},
        {"1.2.3.5", "b"},
        {"1.2.3.6", "c"},
        {"2001:db8::1", "a"},
        {"2001:db8::", "b"},
        {"2001:db8::2", ""}},
       {},
       "1.2.3.0/24=c{1.2.3.4/31{1.2.3.4/32=a 1.2.3.5/32=b}} "
       "2001:db8::/127=b{2001:db8::1/128=a}"},
      {"removing a leaf folds its branch node away",
       {"c+10.0.0.0/8", "a+10.1.0.0/16", "b+10.2.0.0/16", "a-10.1.0.0/16"},
       {{"10.1.0.1", "c"}, {"10.2.0.1", "b"}},
       {{'a', ""}},
       "10.0.0.0/8=c{10.2.0.0/16=b}"},
      {"removing a prefix with two below keeps a branch node",
       {"a+10.0.0.0/8", "b+10.1.0.0/16", "c+10.200.0.0/16", "a-10.0.0.0/8"},
       {{"10.1.0.1", "b"}, {"10.200.0.1", "c"}, {"10.100.0.1", ""}},
       {},
       "10.0.0.0/8{10.1.0.0/16=b 10.200.0.0/16=c}"},
      {"and that branch node folds away later",
       {"a+10.0.0.0/8", "b+10.1.0.0/16", "c+10.200.0.0/16", "a-10.0.0.0/8", "b-10.1.0.0/16"},
       {{"10.200.0.1", "c"}, {"10.1.0.1", ""}},
       {},
       "10.200.0.0/16=c"},
      {"remove by peer",
       {"a+10.0.0.0/8", "b+10.1.0.0/16", "a+10.1.2.0/24", "a+192.168.0.0/16", "b+fd00::/8",
        "a+fd00:1::/32", "a*"},
       {{"10.1.2.3", "b"}, {"10.2.0.1", ""}, {"192.168.1.1", ""}, {"fd00:1::1", "b"}},
       {{'a', ""}, {'b', "10.1.0.0/16 fd00::/8"}},
       "10.1.0.0/16=b fd00::/8=b"},
      {"remove everything",
       {"a+10.0.0.0/8", "b+10.1.0.0/16", "a+::/0", "b*", "a-::/0", "a-10.0.0.0/8"},
       {{"10.1.0.1", ""}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllowedIPs t;
    for (const auto& op : c.ops) Apply(t, op);
    for (const auto& [addr, want] : c.lookups) {
      EXPECT_EQ(LookupName(t, MustParseAddr(addr)), want) << addr;
    }
    for (const auto& [peer, want] : c.entries) EXPECT_EQ(Entries(t, Named(peer)), want) << peer;
    // Lookups cannot reveal a leftover branch node with a single child, since it owns nothing and
    // changes no answer; comparing the whole shape can.
    EXPECT_EQ(t.DebugString(NameOf), c.shape);
  }
}

TEST(AllowedIPs, EntriesKeepTheOrderGivenToThePeer) {
  AllowedIPs t;
  Peer* a = Named('a');
  Peer* b = Named('b');
  for (const char* p :
       {"fd00::/8", "10.0.0.0/8", "192.168.7.0/24", "10.1.0.0/16", "::ffff:1.2.3.4/128"}) {
    t.Insert(MustParsePrefix(p), a);
    // Inserted again on each pass, so b must end up with one entry rather than five, and a's order
    // must not be disturbed.
    t.Insert(MustParsePrefix("172.16.0.0/12"), b);
  }
  t.Insert(MustParsePrefix("10.0.0.0/8"), a);      // again: now last
  t.Insert(MustParsePrefix("192.168.7.0/24"), b);  // moves to b
  EXPECT_EQ(Entries(t, a), "fd00::/8 10.1.0.0/16 ::ffff:1.2.3.4/128 10.0.0.0/8");
  EXPECT_EQ(Entries(t, b), "172.16.0.0/12 192.168.7.0/24");

  int calls = 0;
  // Returning false on the first call must stop the walk, although a still has four prefixes.
  t.EntriesForPeer(a, [&](const Prefix&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(AllowedIPs, ProgrammingErrorsAbort) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which matters once a process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AllowedIPs t;
  // Five bytes is neither the 4 of an IPv4 address nor the 16 of an IPv6 one.
  const std::uint8_t five[5] = {};
  EXPECT_DEATH(t.Insert(Prefix(), Named('a')), "inserting unknown address type");
  EXPECT_DEATH(t.Remove(Prefix(), Named('a')), "removing unknown address type");
  EXPECT_DEATH(t.Lookup(std::span<const std::uint8_t>(five)), "looking up unknown address type");
  EXPECT_DEATH(t.Lookup(Addr()), "looking up unknown address type");
}

// A deliberately plain model: a map of masked prefixes and each peer's ordered list.
struct Reference {
  // Both maps change together: a stored prefix is masked and sits exactly once in its owner's
  // vector. Take relies on that when it erases the result of std::find without testing it.
  std::map<Prefix, Peer*> owner;
  std::map<Peer*, std::vector<Prefix>> order;

  void Take(const Prefix& p) {
    auto it = owner.find(p);
    if (it == owner.end()) return;
    auto& v = order[it->second];
    v.erase(std::find(v.begin(), v.end(), p));
    // Erased last, because the iterator supplies the owner whose vector is edited above.
    owner.erase(it);
  }
  void Insert(Prefix p, Peer* peer) {
    p = p.Masked();
    // Dropping any earlier entry first, even one of the same peer, is what puts a re-inserted
    // prefix at the end of the list.
    Take(p);
    owner[p] = peer;
    order[peer].push_back(p);
  }
  void Remove(Prefix p, Peer* peer) {
    p = p.Masked();
    if (auto it = owner.find(p); it != owner.end() && it->second == peer) Take(p);
  }
  void RemoveByPeer(Peer* peer) {
    // Walks a copy, since Take erases from order[peer] during the loop.
    for (const auto& p : std::vector<Prefix>(order[peer])) Take(p);
  }
  Peer* Lookup(const Addr& a) const {
    Peer* best = nullptr;
    // Starting at -1 lets a /0 prefix win when nothing longer contains the address.
    int best_bits = -1;
    for (const auto& [p, peer] : owner) {
      if (p.Bits() > best_bits && p.Contains(a)) best = peer, best_bits = p.Bits();
    }
    return best;
  }
};

// Checks the trie's invariants on its DebugString: each node lies strictly inside its parent
// and a node without an owner has exactly two children. Returns the first fault or "".
class ShapeCheck {
 public:
  static std::string Run(const std::string& s) {
    ShapeCheck c{s};
    // A failed Node may stop in the middle of the text, so the error test is what ends the loop.
    while (c.err_.empty() && c.i_ < s.size()) {
      c.Node(Prefix());
      if (c.i_ < s.size() && s[c.i_] == ' ') ++c.i_;
    }
    return c.err_;
  }

 private:
  explicit ShapeCheck(const std::string& s) : s_(s) {}
  std::string Until(const char* stops) {
    // Without a stop character find_first_of returns npos, and min turns that into the end of the
    // string.
    const auto end = std::min(s_.find_first_of(stops, i_), s_.size());
    std::string out = s_.substr(i_, end - i_);
    i_ = end;
    return out;
  }
  void Node(const Prefix& parent) {
    const std::string text = Until("={} ");
    const auto p = base::ParsePrefix(text);
    if (!p || *p != p->Masked()) return Fail("bad prefix " + text);
    // Top-level nodes get the invalid default Prefix as parent and skip this test. An equal length
    // is a fault too, as a child must be strictly longer.
    if (parent.IsValid() && (p->Bits() <= parent.Bits() || !parent.Contains(p->Addr()))) {
      return Fail(text + " not inside " + parent.String());
    }
    const bool owned = i_ < s_.size() && s_[i_] == '=';
    if (owned) ++i_, Until("{} ");
    int children = 0;
    if (i_ < s_.size() && s_[i_] == '{') {
      for (++i_; err_.empty() && i_ < s_.size() && s_[i_] != '}'; ++children) {
        if (s_[i_] == ' ') ++i_;
        Node(*p);
      }
      ++i_;
    }
    // With one child the branch node should have been folded away, and with none it should be
    // gone.
    if (!owned && children != 2) Fail("branch node " + text + " with " + std::to_string(children));
  }
  void Fail(const std::string& e) {
    // Keeps the first fault, because outer nodes may report a wrong child count once a nested
    // failure has cut their loops short.
    if (err_.empty()) err_ = e;
  }

  // Only a reference is held, so the text must outlive the checker; Run returns a copy of the
  // error and never lets the object escape.
  const std::string& s_;
  std::size_t i_ = 0;
  std::string err_;
};
std::string CheckShape(const std::string& s) {
  return ShapeCheck::Run(s);
}

TEST(AllowedIPs, RandomOperationsMatchABruteForceModel) {
  // The fixed seed lets a failing run be repeated with the same standard library.
  std::mt19937_64 rng(20240611);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // Addresses drawn near a few dozen bases so that prefixes nest and split often.
  std::vector<std::array<std::uint8_t, 16>> bases;
  for (int i = 0; i < 32; ++i) {
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (i == 0) b = MustParseAddr("::ffff:10.0.0.0").As16();
    bases.push_back(b);
  }
  auto near = [&](bool v4) {
    auto b = bases[uniform(0, static_cast<int>(bases.size()) - 1)];
    for (int flips = uniform(0, 10); flips > 0; --flips) {
      const int bit = v4 ? uniform(0, 31) : uniform(0, 127);
      // Bit 0 is the most significant. IPv4 uses bytes 12 to 15 of the base, so bit 9 flips 0x40
      // in byte 13.
      b[v4 ? 12 + bit / 8 : bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    if (v4) return Addr::From4({b[12], b[13], b[14], b[15]});
    return Addr::From16(b);
  };
  auto random_prefix = [&] {
    const bool v4 = uniform(0, 1) == 0;
    const Addr a = near(v4);
    // Host bits are left set, so Insert and Remove have to mask them. Both ends of the length
    // range can occur, giving default routes and host prefixes.
    return Prefix(a, uniform(0, a.BitLen()));
  };

  constexpr int kPeers = 64;
  AllowedIPs t;
  Reference ref;
  std::vector<Prefix> inserted;
  auto check = [&] {
    for (int i = 0; i < 1000; ++i) {
      Addr a = near(uniform(0, 1) == 0);
      if (i % 10 == 0) {  // and some anywhere
        std::array<std::uint8_t, 16> b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        a = a.Is4() ? Addr::From4({b[0], b[1], b[2], b[3]}) : Addr::From16(b);
      }
      // A fatal failure here leaves only the lambda, which is why the round loop tests
      // HasFatalFailure after calling it.
      ASSERT_EQ(t.Lookup(a), ref.Lookup(a)) << a;
    }
    for (int p = 0; p < kPeers; ++p) {
      std::vector<Prefix> got;
      t.EntriesForPeer(FakePeer(p), [&](const Prefix& x) { return got.push_back(x), true; });
      ASSERT_EQ(got, ref.order[FakePeer(p)]) << p;
    }
    ASSERT_EQ(CheckShape(t.DebugString(Number)), "");
  };

  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 2000; ++i) {
      const int op = uniform(0, 999);
      Peer* peer = FakePeer(uniform(0, kPeers - 1));
      // Out of 1000 draws, 750 insert, 247 remove one prefix and 3 clear a peer, so the table
      // grows over the rounds. Nothing leaves the inserted list, so a removal may also pick a
      // prefix that is already gone.
      if (op < 750 || inserted.empty()) {
        const Prefix p = random_prefix();
        inserted.push_back(p);
        t.Insert(p, peer);
        ref.Insert(p, peer);
      } else if (op < 997) {
        // Mostly prefixes that exist, sometimes with the wrong peer.
        const Prefix p = inserted[uniform(0, static_cast<int>(inserted.size()) - 1)];
        // A random peer out of 64 rarely owns the prefix, so half the time the real owner is
        // looked up to make the removal take effect.
        if (uniform(0, 1) == 0) {
          const auto it = ref.owner.find(p.Masked());
          if (it != ref.owner.end()) peer = it->second;
        }
        t.Remove(p, peer);
        ref.Remove(p, peer);
      } else {
        t.RemoveByPeer(peer);
        ref.RemoveByPeer(peer);
      }
    }
    check();
    if (HasFatalFailure()) return;
  }
  for (int p = 0; p < kPeers; ++p) t.RemoveByPeer(FakePeer(p));
  // With every peer cleared, branch nodes must be gone as well.
  EXPECT_EQ(t.DebugString(NameOf), "");
}

TEST(AllowedIPs, LookupsRunWhileTheTableChanges) {
  AllowedIPs t;
  // The writer uses peers 0 to 7 only, so its RemoveByPeer calls never touch this one.
  Peer* stable = FakePeer(100);
  t.Insert(MustParsePrefix("10.0.0.0/8"), stable);
  t.Insert(MustParsePrefix("fd00::/16"), stable);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      // Addresses outside 10.200/16 and fd00:1::/32, where the writer churns, never change.
      const Addr fixed4 = Addr::From4(0x0a010000u | (rng() & 0xffff));
      const Addr fixed6 = MustParseAddr("fd00:2::1");
      // Relaxed order is enough, as the flag publishes no other data and join synchronises before
      // the final checks.
      while (!done.load(std::memory_order_relaxed)) {
        {
          // The guard must be gone before the next Lookup: a waiting writer blocks new readers.
          auto guard = t.Read();
          for (int i = 0; i < 64; ++i) {
            const Addr churn = Addr::From4(0x0ac80000u | (rng() & 0xffff));
            if (guard.Lookup(fixed4) != stable || guard.Lookup(fixed6) != stable ||
                guard.Lookup(churn) == nullptr) {
              ++wrong;
            }
          }
        }
        if (t.Lookup(fixed6) != stable) ++wrong;
      }
    });
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Peer* p = FakePeer(rng() % 8);
    // Lengths run from 16 to 32 here and from 32 to 128 for p6, so the writer's prefixes never
    // cover fixed4 or fixed6.
    const Prefix p4(Addr::From4(0x0ac80000u | (rng() & 0xffff)), 16 + static_cast<int>(rng() % 17));
    const Prefix p6(Addr::From16({0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  static_cast<std::uint8_t>(rng())}),
                    32 + static_cast<int>(rng() % 97));
    switch (rng() % 4) {
      case 0:
        t.RemoveByPeer(p);
        break;
      case 1:
        t.Remove(p4, p);
        break;
      default:
        t.Insert(p4, p);
        t.Insert(p6, p);
        break;
    }
  }
  // Must come before the joins, or the readers would never leave their loops.
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Entries(t, stable), "10.0.0.0/8 fd00::/16");
}

}  // namespace
}  // namespace corvane::wireguard::device
