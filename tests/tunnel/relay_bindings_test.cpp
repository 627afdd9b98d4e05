/*
 * Checks the table that ties a key to a relay endpoint, first as a plain reservation and then as a
 * binding with a local proxy address and a generation number. A binding is made by Bind, which can
 * run a caller's step before it records anything, and is ended by Unbind or DropMoved, which
 * report what the caller still has to clean up. Peer keys can be marked re-armed when their
 * binding ends, whereas the pseudo-peer key cannot. Each test builds its own table and passes a
 * null fourth argument to Bind, so no relay connection is involved.
 */
#include "tunnel/relay_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::tunnel {
namespace {

// Two peer keys (hex of 32 bytes) and a pseudo-peer key.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kPseudoKey = "home-relay-presence";

TEST(RelayBindings, RollbackOnlyOfTheSameReservation) {
  RelayBindings b;
  b.Reserve(kKeyA, "a:1");
  b.Reserve(kKeyA, "b:1");
  // The second Reserve replaced a:1 with b:1. Undoing the first one must therefore change nothing,
  // or a late rollback would wipe the newer reservation.
  b.Rollback(kKeyA, "a:1");
  EXPECT_EQ(b.EndpointOf(kKeyA), "b:1");
  EXPECT_FALSE(b.IsBound(kKeyA));  // a reservation is no binding
  b.Rollback(kKeyA, "b:1");
  EXPECT_EQ(b.EndpointOf(kKeyA), "");
}

TEST(RelayBindings, FailedApplyLeavesTheTableAndGenerationsTellBindingsApart) {
  RelayBindings b;
  // The last argument is a step that Bind runs itself. When it fails, Bind returns that same error
  // and records neither a binding nor an endpoint.
  auto refused = b.Bind(kKeyA, "127.0.0.1:4000", "r:1", nullptr,
                        [] { return base::Error::New("device refused"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "device refused");
  EXPECT_FALSE(b.IsBound(kKeyA));
  EXPECT_EQ(b.EndpointOf(kKeyA), "");

  int applied = 0;
  auto first = b.Bind(kKeyA, "127.0.0.1:4000", "r:1", nullptr, [&] {
    ++applied;
    return base::Error();
  });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(b.ProxyAddrFor(kKeyA), "127.0.0.1:4000");
  auto second = b.Bind(kKeyA, "127.0.0.1:4001", "r:2", nullptr);
  ASSERT_TRUE(second.ok());
  // The second Bind replaced the first without an Unbind between them, so work that still holds
  // the first generation can see that it is out of date.
  EXPECT_FALSE(b.IsCurrent(kKeyA, *first));
  EXPECT_TRUE(b.IsCurrent(kKeyA, *second));
  EXPECT_EQ(b.Unbind(kKeyA, false).gen, *second);
  EXPECT_FALSE(b.IsCurrent(kKeyA, *second));
}

// An unbind hands out the endpoint to reclaim only when no other key still uses it, and
// re-arms only peer keys that were bound.
TEST(RelayBindings, UnbindReclaimsUnsharedEndpointsAndReArmsOnlyBoundPeers) {
  struct Case {
    const char* name;
    std::string key;
    bool bind;
    bool share;  // another key uses the same endpoint
    bool rearm;
    std::string reclaim;
    bool rearmed;
  };
  const std::vector<Case> cases = {
      {"bound peer, alone, re-armed", kKeyA, true, false, true, "r:1", true},
      {"bound peer, shared", kKeyA, true, true, true, "", true},
      {"bound peer, not re-armed", kKeyA, true, false, false, "r:1", false},
      {"reserved peer only", kKeyA, false, false, true, "r:1", false},
      {"pseudo-peer", kPseudoKey, true, false, true, "r:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBindings b;
    if (c.bind) {
      ASSERT_TRUE(b.Bind(c.key, "127.0.0.1:4000", "r:1", nullptr).ok());
    } else {
      b.Reserve(c.key, "r:1");
    }
    // A mere reservation by the other key counts as use of r:1, so the endpoint is not handed out
    // for reclaiming.
    if (c.share) b.Reserve(kKeyB, "r:1");
    RelayBindings::Unbound rec = b.Unbind(c.key, c.rearm);
    EXPECT_EQ(rec.reclaim, c.reclaim);
    EXPECT_EQ(b.Rearmed(c.key), c.rearmed);
    // A reservation has no proxy address, so unbinding a key that was only reserved gives an empty
    // one.
    EXPECT_EQ(rec.proxy_addr, c.bind ? "127.0.0.1:4000" : "");
    EXPECT_FALSE(b.IsBound(c.key));
    EXPECT_EQ(b.Endpoints().count("r:1"), c.share ? 1u : 0u);
  }
  // A new binding ends the re-armed mark.
  RelayBindings b;
  ASSERT_TRUE(b.Bind(kKeyA, "p", "r:1", nullptr).ok());
  b.Unbind(kKeyA, true);
  ASSERT_TRUE(b.Rearmed(kKeyA));
  ASSERT_TRUE(b.Bind(kKeyA, "p", "r:1", nullptr).ok());
  EXPECT_FALSE(b.Rearmed(kKeyA));
}

// Moves drop only bindings still on their old endpoint; the endpoint is reset under the lock
// for peer keys with a proxy only.
TEST(RelayBindings, DropMovedOnlyFromTheOldEndpointAndResetsPeersWithAProxy) {
  RelayBindings b;
  ASSERT_TRUE(b.Bind(kKeyA, "127.0.0.1:4000", "old:1", nullptr).ok());
  ASSERT_TRUE(b.Bind(kKeyB, "127.0.0.1:4001", "new:1", nullptr).ok());
  // Bound without a proxy address: the move below drops this binding too, but runs no reset for
  // it.
  ASSERT_TRUE(b.Bind(kPseudoKey, "", "old:1", nullptr).ok());
  std::vector<std::string> resets;
  auto dropped = b.DropMoved({{kKeyA, "old:1"}, {kKeyB, "old:1"}, {kPseudoKey, "old:1"}},
                             [&](const std::string& key, const std::string& proxy) {
                               resets.push_back(key.substr(0, 1) + " " + proxy);
                             });
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].first, kKeyA);
  EXPECT_EQ(dropped[1].first, kPseudoKey);
  EXPECT_EQ(resets, std::vector<std::string>{"a 127.0.0.1:4000"});
  EXPECT_TRUE(b.IsBound(kKeyB));
  EXPECT_TRUE(b.Rearmed(kKeyA));
  EXPECT_EQ(b.BoundPeerKeys(), std::unordered_set<std::string>{kKeyB});
}

TEST(RelayBindings, ViaRelayIsTakenOnce) {
  RelayBindings b;
  b.NoteViaRelay(kKeyA);
  b.NoteViaRelay(kKeyB);
  // ViaRelay leaves the noted keys in place, while TakeViaRelay empties the set as it returns it.
  EXPECT_EQ(b.ViaRelay().size(), 2u);
  EXPECT_EQ(b.TakeViaRelay().size(), 2u);
  EXPECT_TRUE(b.TakeViaRelay().empty());
}

}  // namespace
}  // namespace corvane::tunnel
