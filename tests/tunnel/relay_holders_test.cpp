/*
 * Drives the pool of relay connections through failing dials, with dialling, clock and address
 * lookup all supplied by the test. HolderFor dials the endpoint by name and, only when the error
 * says that the name does not exist, goes on to the addresses known for that host. A failed dial
 * leaves nothing in the pool but starts a cool-down for the endpoint.
 */
#include "tunnel/relay_holders.h"

#include <gtest/gtest.h>

#include <mutex>

#include "dnsos/resolver.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;

// The holders against a dialer that always fails: the cool-down runs on the given clock, and
// a relay name that does not resolve is tried at the addresses the relay map knows.
TEST(RelayHolders, FailedDialsCoolDownAndUnresolvedNamesFallBackToMapAddresses) {
  std::mutex mu;
  std::vector<std::string> dialed;
  base::Error failure = base::Error::New("connection refused");
  const base::MonoTime t0 = base::MonoTime{} + 1000h;
  RelayHolders::Seams seams;
  seams.dial = [&](const base::Context&, const std::string& addr, const std::string&,
                   const std::string&, const wireguard::wire::PrivateKey&) {
    std::lock_guard lock(mu);
    dialed.push_back(addr);
    return base::Result<RelayClientPtr>(failure);
  };
  seams.now = [&] { return t0; };
  seams.addrs_by_hostname = [](const std::string& name) {
    return name == "relay.test" ? std::vector<base::Addr>{base::MustParseAddr("10.0.0.7"),
                                                          base::MustParseAddr("fd00::7")}
                                : std::vector<base::Addr>{};
  };
  seams.watch = [](const base::Context&, const std::string&, const RelayClientPtr&,
                   const base::Context&) { return base::Error::New("no watch expected"); };
  // No dial succeeds here, so no connection can die and this callback must stay silent.
  seams.dead = [](const std::string&, const RelayClientPtr&) { ADD_FAILURE(); };
  RelayHolders holders(seams);
  const auto key = *wireguard::keys::GenerateKey();
  const base::Context ctx = base::Context::Background();

  auto got = holders.HolderFor(ctx, "relay.test:443", "relay.test", "", key);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "connection refused");  // not a name failure: no fallback
  EXPECT_EQ(holders.Size(), 0u);
  // The cool-down lasts 30 s from the failure at t0 and excludes its end: 29 s is inside, 30 s is
  // not.
  EXPECT_TRUE(holders.CoolingDown("relay.test:443", t0 + 29s));
  EXPECT_FALSE(holders.CoolingDown("relay.test:443", t0 + 30s));
  EXPECT_FALSE(holders.CoolingDown("other.test:443", t0));

  // Wrapping with %w keeps the cause visible to Is, which is what opens the way to the address
  // fallback.
  failure = base::Errorf("dial: %w", dnsos::ErrNoSuchHost);
  got = holders.HolderFor(ctx, "relay.test:443", "relay.test", "", key);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(dnsos::ErrNoSuchHost));
  EXPECT_NE(got.error().Message().find("via [fd00::7]:443"), std::string::npos);
  // The first call dialled once. The second dialled the name again, although the clock still
  // stands inside the cool-down, then both addresses with the port taken from the endpoint.
  EXPECT_EQ(dialed, (std::vector<std::string>{"relay.test:443", "relay.test:443", "10.0.0.7:443",
                                              "[fd00::7]:443"}));
  EXPECT_EQ(holders.Pooled("relay.test:443"), nullptr);
}

}  // namespace
}  // namespace corvane::tunnel
