#include "tunnel/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "doubles/runtime.h"
#include "tunnel/engine_routes.h"
#include "tunnel/helpers.h"

namespace corvane::tunnel {
namespace {

using testing::ScopedCaptureLog;
using testing::TableRouteOps;

base::Prefix P(std::string_view s) {
  return base::MustParsePrefix(s);
}

TEST(RouteInjectable, Cases) {
  const struct {
    const char* prefix;
    bool want;
  } cases[] = {
      {"0.0.0.0/0", false},        {"::/0", false},
      {"169.254.0.0/16", false},   {"224.0.0.0/4", false},
      {"fe80::/64", false},        {"127.0.0.0/8", false},
      {"0.0.0.0/8", false},        {"169.0.0.0/8", false},
      {"255.0.0.0/8", false},      {"8.0.0.0/8", true},
      {"8.0.0.0/7", false},        {"10.0.0.0/8", true},
      {"100.64.0.2/32", true},     {"192.0.2.0/24", true},
      {"2001:db8::/32", true},     {"2001::/15", false},
      {"ff02::1/128", false},      {"ff01::/16", false},
      {"::1/128", false},          {"255.255.255.255/32", false},
      {"::ffff:10.0.0.0/8", true}, {"::ffff:127.0.0.1/32", false},
      {"1.2.3.4/32", true},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteInjectable(P(c.prefix)), c.want) << c.prefix;
  EXPECT_FALSE(RouteInjectable(base::Prefix()));
}

TEST(ReservedPrefixes, InOrder) {
  std::vector<std::string> got;
  for (const auto& p : kReservedPrefixes) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16",
                                           "224.0.0.0/4", "255.255.255.255/32", "::/128", "::1/128",
                                           "fe80::/10", "ff00::/8"}));
}

TEST(ComputeExtraRoutes, SelectsMasksSortsAndLogsRejections) {
  ScopedCaptureLog logs(base::LogLevel::kWarn);
  std::vector<peer::PeerConfig> peers = {
      {"a",
       "",
       "",
       {"100.0.0.0/8", "100.64.0.7/32", "10.1.2.3/8", "0.0.0.0/0", "10.0.0.5", "192.168.7.0/24"},
       ""},
      {"b", "", "", {"10.0.0.0/8", "172.16.0.0/12", "::/0", "fd00:1::/64"}, ""},
  };
  const base::Prefix overlays[] = {P("100.64.0.0/10"), P("fd7a:115c:a1e0::/48")};
  std::vector<std::string> got;
  for (const auto& p : ComputeExtraRoutes(peers, overlays)) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.7.0/24",
                                           "fd00:1::/64"}));
  std::vector<std::string> rejected;
  for (const auto& r : logs->Records("tunnel.route.rejected"))
    rejected.push_back(r.Attr("peer") + " " + r.Attr("prefix"));
  EXPECT_EQ(rejected, (std::vector<std::string>{"a 100.0.0.0/8", "a 0.0.0.0/0", "b ::/0"}));
}

// The peer list the route owner reads: what the peer set publishes after each reconfiguration,
// which then asks the owner to reconcile.
class PeerListDouble {
 public:
  void Set(std::vector<peer::PeerConfig> peers) {
    std::lock_guard lock(mu_);
    list_ = std::make_shared<const std::vector<peer::PeerConfig>>(std::move(peers));
  }
  EngineRoutes::PeerList Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  EngineRoutes::PeerList list_ = std::make_shared<const std::vector<peer::PeerConfig>>();
};

// The route owner against a table that already holds one of the wanted prefixes.
class RouteOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.Set(
        {{"a", "", "", {"10.1.0.0/16", "10.2.0.0/16"}, ""}, {"b", "", "", {"10.3.0.0/16"}, ""}});
    auto owned = std::make_shared<TableRouteOps>();
    ops_ = owned.get();
    ops_->table.insert("10.2.0.0/16");  // somebody else's
    routes_ = std::make_unique<EngineRoutes>(std::move(owned), [this] { return peers_.Get(); });
    routes_->SetTarget("corvane0", {P("100.64.0.0/10")});
  }
  std::vector<std::string> Applied() {
    std::vector<std::string> out;
    for (const auto& p : routes_->Applied()) out.push_back(p.String());
    return out;
  }

  PeerListDouble peers_;
  std::unique_ptr<EngineRoutes> routes_;
  TableRouteOps* ops_ = nullptr;
};

TEST_F(RouteOwner, DeletesOnlyRoutesItAdded) {
  routes_->Reconcile();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"10.1.0.0/16", "10.3.0.0/16"}));
  routes_->Reconcile();  // nothing new to add
  EXPECT_EQ(ops_->adds,
            (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.2.0.0/16"}));
  routes_->Cleanup();
  EXPECT_EQ(ops_->dels, (std::vector<std::string>{"10.1.0.0/16", "10.3.0.0/16"}));
  EXPECT_EQ(ops_->table, (std::set<std::string>{"10.2.0.0/16"}));
  EXPECT_TRUE(Applied().empty());
  // Stopped: reconciling does nothing.
  routes_->Reconcile();
  EXPECT_EQ(ops_->adds.size(), 4u);
}

TEST_F(RouteOwner, RetriesFailedAddsAndForgetsFailedDeletes) {
  ops_->add_fails.insert("10.3.0.0/16");
  routes_->Reconcile();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"10.1.0.0/16"}));
  ops_->add_fails.clear();
  routes_->Reconcile();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"10.1.0.0/16", "10.3.0.0/16"}));

  // Peer a loses 10.1.0.0/16 while the delete fails: the route is forgotten after one try.
  ops_->del_fails.insert("10.1.0.0/16");
  ScopedCaptureLog logs(base::LogLevel::kWarn);
  peers_.Set({{"a", "", "", {"10.2.0.0/16"}, ""}, {"b", "", "", {"10.3.0.0/16"}, ""}});
  routes_->Reconcile();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"10.3.0.0/16"}));
  ASSERT_EQ(logs->Records("tunnel.route.remove_failed").size(), 1u);
  EXPECT_EQ(logs->Records("tunnel.route.remove_failed")[0].Attr("action"), "abandon");
  routes_->Reconcile();
  EXPECT_EQ(std::count(ops_->dels.begin(), ops_->dels.end(), "10.1.0.0/16"), 1);
}

// The exit client's default route: the bypasses as throw routes first, the default route only
// while the exit is wished for and a peer carries 0.0.0.0/0, everything gone at the end.
class ExitRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.Set({{"node", "", "", {"0.0.0.0/0", "100.64.0.9/32"}, ""},
                {"lan", "", "", {"10.3.0.0/16"}, ""}});
    auto owned = std::make_shared<TableRouteOps>();
    ops_ = owned.get();
    // Left by a run that was killed.
    ops_->table.insert("throw 198.51.100.99/32");
    routes_ = std::make_unique<EngineRoutes>(std::move(owned), [this] { return peers_.Get(); });
  }
  std::set<std::string> Table() {
    std::lock_guard lock(ops_->mu);
    return ops_->table;
  }

  PeerListDouble peers_;
  std::unique_ptr<EngineRoutes> routes_;
  TableRouteOps* ops_ = nullptr;
};

TEST_F(ExitRoute, FollowsTheWishBypassesFirstAndLeavesNothingBehind) {
  ScopedCaptureLog logs(base::LogLevel::kWarn);
  // Wished for before the interface exists: kept for it.
  ASSERT_FALSE(routes_->SetExitRoute(
      std::vector<base::Prefix>{P("203.0.113.5/32"), P("10.9.0.0/16"), P("fd00::1/128")}));
  EXPECT_FALSE(routes_->ExitRouteActive());
  routes_->SetTarget("corvane0", {P("100.64.0.0/10")});
  routes_->Reconcile();
  EXPECT_EQ(Table(), (std::set<std::string>{"0.0.0.0/0", "10.3.0.0/16", "throw 10.9.0.0/16",
                                            "throw 203.0.113.5/32"}));
  EXPECT_TRUE(routes_->ExitRouteActive());
  // The default route went in after every bypass, and is no rejected route.
  EXPECT_EQ(ops_->adds.back(), "0.0.0.0/0");
  EXPECT_TRUE(logs->Records("tunnel.route.rejected").empty());

  // A changed bypass list replaces the throw routes, the default route stays.
  ASSERT_FALSE(routes_->SetExitRoute(std::vector<base::Prefix>{P("203.0.113.6/32")}));
  EXPECT_EQ(Table(), (std::set<std::string>{"0.0.0.0/0", "10.3.0.0/16", "throw 203.0.113.6/32"}));

  // No exit wished: the default route goes first, then the bypasses; 0.0.0.0/0 of a peer is
  // a rejected route again.
  const std::size_t before = ops_->dels.size();
  ASSERT_FALSE(routes_->SetExitRoute(std::nullopt));
  EXPECT_EQ(std::vector<std::string>(ops_->dels.begin() + before, ops_->dels.end()),
            (std::vector<std::string>{"0.0.0.0/0", "throw 203.0.113.6/32"}));
  EXPECT_FALSE(routes_->ExitRouteActive());
  routes_->Reconcile();
  ASSERT_EQ(logs->Records("tunnel.route.rejected").size(), 1u);
  EXPECT_EQ(logs->Records("tunnel.route.rejected")[0].Attr("prefix"), "0.0.0.0/0");

  // Wished again, then the engine stops: nothing of the exit stays.
  ASSERT_FALSE(routes_->SetExitRoute(std::vector<base::Prefix>{P("203.0.113.5/32")}));
  EXPECT_TRUE(routes_->ExitRouteActive());
  routes_->Cleanup();
  EXPECT_TRUE(Table().empty()) << ::testing::PrintToString(Table());
  EXPECT_FALSE(routes_->ExitRouteActive());
}

TEST_F(ExitRoute, NoDefaultRouteWithoutItsBypassesOrWithoutANode) {
  routes_->SetTarget("corvane0", {P("100.64.0.0/10")});
  // The killed run's throw route was removed as the interface became the target.
  EXPECT_EQ(Table(), std::set<std::string>{});
  ops_->add_fails.insert("throw 203.0.113.5/32");
  base::Error err =
      routes_->SetExitRoute(std::vector<base::Prefix>{P("203.0.113.5/32"), P("192.0.2.2/32")});
  EXPECT_TRUE(err.IsErrno(EIO)) << err.Message();
  EXPECT_FALSE(routes_->ExitRouteActive());
  EXPECT_EQ(Table().count("0.0.0.0/0"), 0u);
  // The bypass can be added again: the default route follows.
  ops_->add_fails.clear();
  ASSERT_FALSE(routes_->SetExitRoute(std::vector<base::Prefix>{P("203.0.113.5/32")}));
  EXPECT_TRUE(routes_->ExitRouteActive());
  EXPECT_EQ(Table().count("throw 192.0.2.2/32"), 0u);

  // Without a peer that carries the default route there is nothing to send it to.
  peers_.Set({{"node", "", "", {"10.3.0.0/16"}, ""}});
  routes_->Reconcile();
  EXPECT_FALSE(routes_->ExitRouteActive());
  EXPECT_EQ(Table(), (std::set<std::string>{"10.3.0.0/16", "throw 203.0.113.5/32"}));
}

}  // namespace
}  // namespace corvane::tunnel
