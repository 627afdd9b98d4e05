// Probes against the HTTPS probe endpoint double on loopback addresses.

#include <gtest/gtest.h>

#include "dnsos/resolver.h"
#include "netcheck/netcheck.h"
#include "probe_double.h"

namespace corvane::netcheck {
namespace {

using testing::ProbeEndpoints;

class Probes : public ::testing::Test {
 protected:
  NodeTarget Target(const std::string& region, const std::string& id, const std::string& endpoint) {
    NodeTarget t;
    t.region = region;
    t.node_id = id;
    t.hostname = "relay.test";
    t.endpoint = endpoint;
    return t;
  }
  TLSConfigFunc TLS() {
    return [ca = endpoints_.Ca()](std::string_view name) {
      return TLSConfig{std::string(name), TLSVersion::kTLS12, ca};
    };
  }
  std::vector<NodeLatency> Probe(const std::vector<NodeTarget>& targets,
                                 ProbeOptions options = {}) {
    if (!options.resolve) {
      // Nothing here has a name: every lookup fails as an unknown name would.
      options.resolve = [](const base::Context&,
                           std::string_view) -> base::Result<std::vector<base::Addr>> {
        return dnsos::ErrNoSuchHost;
      };
    }
    return ProbeNodes(base::Context::Background(), targets, TLS(), options);
  }

  ProbeEndpoints endpoints_{{"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                            {"relay.test", "relay-b.test"}};
};

TEST_F(Probes, DelaysRankInOrderAndTheStabilizerWaitsForAClearRepeatedWin) {
  const auto& l = endpoints_.Listening();
  std::vector<NodeTarget> targets = {Target("eu", "slow", l[0]), Target("eu", "fast", l[1]),
                                     Target("us", "middle", l[2])};
  endpoints_.SetDelay(0, 0.45);
  endpoints_.SetDelay(1, 0.05);
  endpoints_.SetDelay(2, 0.25);
  auto results = Probe(targets);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.node_id;
  EXPECT_EQ(results[0].node_id, "slow");  // the targets' order
  EXPECT_GE(results[0].rtt, std::chrono::milliseconds(450));
  auto ranking = Rank(results);
  std::vector<std::string> order;
  for (const auto& n : ranking->all()) order.push_back(n.node_id);
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "middle", "slow"}));
  EXPECT_EQ(ranking->Home(), "eu");

  // "fast" is the incumbent; "middle" then leads by far more than the margin (and than any
  // delay a busy machine adds to a probe): kept after the first such ranking, taken over at the
  // second. Leads near the margin are the stabilizer's own tests, on latencies given outright.
  Stabilizer stabilizer = NewStabilizer();
  EXPECT_EQ(stabilizer.Apply(ranking)->all().front().node_id, "fast");
  endpoints_.SetDelay(1, 0.45);
  endpoints_.SetDelay(2, 0.05);
  EXPECT_EQ(stabilizer.Apply(Rank(Probe(targets)))->all().front().node_id, "fast");
  EXPECT_EQ(stabilizer.Apply(Rank(Probe(targets)))->all().front().node_id, "middle");
}

TEST_F(Probes, AnUnresolvableNameFallsBackToTheLiteralAddress) {
  const auto& l = endpoints_.Listening();
  const std::string port = l[1].substr(l[1].rfind(':') + 1);
  NodeTarget t = Target("eu", "b", "relay-b.test:" + port);
  t.hostname.clear();                   // the server name comes from the endpoint
  t.ipv6 = base::MustParseAddr("::1");  // nobody listens there: the IPv4 attempt is the one
  t.ipv4 = base::MustParseAddr("127.0.0.2");
  auto got = Probe({t});
  EXPECT_TRUE(got[0].ok);
  EXPECT_GT(got[0].rtt, base::Duration::zero());

  // Without a literal address the name's failure is the probe's.
  t.ipv4 = {};
  t.ipv6 = {};
  got = Probe({t});
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].rtt, base::Duration::zero());
}

TEST_F(Probes, FailuresAreNotOK) {
  const auto& l = endpoints_.Listening();
  endpoints_.SetStatus(0, 200);
  endpoints_.SetStatus(1, 302);
  NodeTarget wrong_name = Target("eu", "name", l[2]);
  wrong_name.hostname = "someone-else.test";
  NodeTarget refused = Target("eu", "refused", "127.0.0.1:1");
  // A name that resolves, but to an address where nothing answers; the literal is not tried.
  NodeTarget resolved_dead = Target("eu", "dead", "dead.test:1");
  resolved_dead.ipv4 = base::MustParseAddr("127.0.0.3");
  ProbeOptions options;
  options.resolve = [](const base::Context&,
                       std::string_view host) -> base::Result<std::vector<base::Addr>> {
    if (host == "dead.test") return std::vector<base::Addr>{base::MustParseAddr("127.0.0.1")};
    return dnsos::ErrNoSuchHost;
  };
  auto got = Probe(
      {Target("eu", "200", l[0]), Target("eu", "302", l[1]), wrong_name, refused, resolved_dead},
      options);
  for (const auto& r : got) {
    EXPECT_FALSE(r.ok) << r.node_id;
    EXPECT_EQ(r.rtt, base::Duration::zero()) << r.node_id;
  }
}

// The endpoint answers only after a minute and each attempt gives up after 300 ms: a probe that
// comes back long before that minute has cut its attempts short, however loaded the machine.
TEST_F(Probes, EachAttemptIsBounded) {
  endpoints_.SetDelay(0, 60);
  ProbeOptions options;
  options.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto got = Probe({Target("eu", "a", endpoints_.Listening()[0])}, options);
  EXPECT_FALSE(got[0].ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace corvane::netcheck
