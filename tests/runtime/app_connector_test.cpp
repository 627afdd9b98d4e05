/*
 * Checks which resource access a peer is granted when a DNS query for a connector domain is
 * answered. The fixture applies a netmap frame to the connector and builds a telemetry view from
 * it, the collector observes resolved addresses, and GrantResolvedAccess combines both for a query
 * event. Its callback's calls are recorded as Grant values and compared. The frame comes before
 * the observation, as it supplies the domain patterns under which addresses are learned.
 */
#include "runtime/app_connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/netmap.h"
#include "dnsd/server.h"
#include "managed/telemetry_view.h"

namespace corvane::runtime {
namespace {

// Dereferences the result unchecked, so it is meant for literals that parse.
base::Addr A(std::string_view s) {
  return *base::ParseAddr(s);
}

agent::NetMapResource Resource(std::string id, std::string type, std::string address) {
  agent::NetMapResource r;
  r.id = std::move(id);
  r.type = std::move(type);
  r.address = std::move(address);
  return r;
}

class AppConnectorGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep directories apart when several test processes run at once.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("appc-grant-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    app_ = std::make_shared<AppConnector>(dir_.string(), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void ApplyFrame(std::vector<agent::NetMapResource> resources, std::string pool,
                  std::vector<agent::NetMapSiteResource> sites = {}) {
    agent::NetMapFrame frame;
    // The patterns are the same in each frame; tests vary the resources and the translation pool.
    // With an empty pool they work with real addresses only.
    frame.self.connector_domains = {"*.app.test", "*.corp.example"};
    frame.self.connector_translation_prefix = std::move(pool);
    frame.self.resources = std::move(resources);
    frame.self.site_resources = std::move(sites);
    app_->ApplyFrame(frame);
    // Built from the same frame, so the patterns the connector learns under and the resources the
    // view knows belong together.
    view_ = managed::TelemetryView("dev-self", frame);
  }

  struct Grant {
    base::Addr src;
    std::vector<base::Addr> dsts;
    std::vector<std::string> ids;
    // Compares source, addresses and ids, so whole lists of grants can be checked at once,
    // including their order.
    bool operator==(const Grant&) const = default;
  };
  std::vector<Grant> Grants(const dnsd::QueryEvent& event) {
    std::vector<Grant> out;
    app_->GrantResolvedAccess(
        [&out](base::Addr src, std::span<const base::Addr> dsts, std::span<const std::string> ids) {
          // The spans are only views, so their contents are copied into vectors that outlive the
          // call.
          out.push_back({src, {dsts.begin(), dsts.end()}, {ids.begin(), ids.end()}});
        },
        view_, event);
    return out;
  }

  static dnsd::QueryEvent Event(std::string name, std::vector<base::Addr> addrs,
                                bool remote = true) {
    dnsd::QueryEvent ev;
    ev.name = std::move(name);
    ev.type = 1;
    ev.addrs = std::move(addrs);
    ev.remote = remote;
    // Only a remote query has a peer as its source; a local one leaves src unset and must lead to
    // no grant.
    if (remote) ev.src = A("100.64.0.2");
    return ev;
  }

  std::filesystem::path dir_;
  std::shared_ptr<AppConnector> app_;
  // The telemetry's view of the latest frame; empty before the first.
  managed::TelemetryView view_;
};

TEST_F(AppConnectorGrantTest, APeerIsGrantedTheResourceBehindTheVirtualAddress) {
  ApplyFrame({Resource("r1", "dns", "*.corp.example")}, "100.96.0.0/24");
  // Teaches the collector which address the name resolved to; answers with an address it has not
  // learned are not granted.
  app_->collector()->Observe("db.corp.example", {A("10.1.2.3")});
  auto virt = app_->translator()->Virtual(A("10.1.2.3"));
  ASSERT_TRUE(virt.ok());
  // The grant carries the virtual address, as that is the one the peer was given, although the
  // collector learned the real one.
  EXPECT_EQ(Grants(Event("db.corp.example", {*virt})),
            (std::vector<Grant>{{A("100.64.0.2"), {*virt}, {"r1"}}}));
  // An untranslated answer is granted under its real address.
  EXPECT_EQ(Grants(Event("db.corp.example", {A("10.1.2.3")})),
            (std::vector<Grant>{{A("100.64.0.2"), {A("10.1.2.3")}, {"r1"}}}));
}

TEST_F(AppConnectorGrantTest, NothingIsGrantedWithoutAPeerAResourceOrALearnedAddress) {
  // Before any frame: no resource names a pattern.
  app_->collector()->SetDomains({"*.corp.example"});
  app_->collector()->Observe("db.corp.example", {A("10.1.2.3")});
  EXPECT_TRUE(Grants(Event("db.corp.example", {A("10.1.2.3")})).empty());

  ApplyFrame({Resource("r1", "dns", "*.corp.example")}, "");
  // Learned again under the new frame, so the cases below come out empty for their own reason and
  // not for want of an address.
  app_->collector()->Observe("db.corp.example", {A("10.1.2.3")});
  EXPECT_TRUE(Grants(Event("db.corp.example", {A("10.1.2.3")}, /*remote=*/false)).empty());
  EXPECT_TRUE(Grants(Event("db.corp.example", {})).empty());
  // An address never learned for the name, and a name whose pattern maps to no resource.
  EXPECT_TRUE(Grants(Event("db.corp.example", {A("10.9.9.9")})).empty());
  app_->collector()->Observe("shop.app.test", {A("203.0.113.7")});
  EXPECT_TRUE(Grants(Event("shop.app.test", {A("203.0.113.7")})).empty());
  // One grant per answered address.
  app_->collector()->Observe("db.corp.example", {A("10.1.2.3"), A("10.1.2.4")});
  EXPECT_EQ(Grants(Event("db.corp.example", {A("10.1.2.3"), A("10.1.2.4")})).size(), 2u);
}

TEST_F(AppConnectorGrantTest, TheResourceIsTheOneTheFrameNamesForTheLearnedPattern) {
  struct Case {
    std::string type, address;
    std::vector<std::string> want;  // resource ids granted for shop.app.test
  };
  const std::vector<Case> cases = {
      {"dns", " *.App.Test. ", {"r"}},
      {"dns", "shop.app.test", {}},  // a pattern the collector did not learn under
      {"dns", "   ", {}},
      {"allowlisted_app", "https://App.Test:8443/login", {"r"}},
      {"allowlisted_app", "app.test.", {"r"}},
      {"allowlisted_app", "app.test:443", {}},
      {"cidr", "203.0.113.0/24", {}},
      {"host", "*.app.test", {}},
  };
  for (const Case& c : cases) {
    // The connector is shared by all cases, so each one applies its own frame and then repeats the
    // observation and the translation.
    ApplyFrame({Resource("r", c.type, c.address)}, "100.96.0.0/24");
    app_->collector()->Observe("shop.app.test", {A("203.0.113.7")});
    const base::Addr virt = *app_->translator()->Virtual(A("203.0.113.7"));
    std::vector<Grant> want;
    // An empty want stands for no grant at all, not for a grant with an empty id list.
    if (!c.want.empty()) want.push_back({A("100.64.0.2"), {virt}, c.want});
    EXPECT_EQ(Grants(Event("shop.app.test", {virt})), want) << c.type << " " << c.address;
  }
}

TEST_F(AppConnectorGrantTest, SiteResourcesComeFirstAndEachPatternNamesOneResource) {
  agent::NetMapSiteResource site;
  site.id = "site1";
  site.type = "dns";
  site.address = "*.app.test";
  // Three entries claim *.app.test: the site resource, r1, and the second r2. Only site1 is
  // granted; the others are not added to its ids.
  ApplyFrame({Resource("r1", "dns", "*.app.test"), Resource("r2", "dns", "*.corp.example"),
              Resource("r2", "dns", "*.app.test")},  // an id seen before
             "", {site});
  app_->collector()->Observe("shop.app.test", {A("203.0.113.7")});
  EXPECT_EQ(Grants(Event("shop.app.test", {A("203.0.113.7")})),
            (std::vector<Grant>{{A("100.64.0.2"), {A("203.0.113.7")}, {"site1"}}}));
  // The next frame's view decides.
  ApplyFrame({Resource("r1", "dns", "*.app.test")}, "");
  app_->collector()->Observe("shop.app.test", {A("203.0.113.7")});
  EXPECT_EQ(Grants(Event("shop.app.test", {A("203.0.113.7")})),
            (std::vector<Grant>{{A("100.64.0.2"), {A("203.0.113.7")}, {"r1"}}}));
}

}  // namespace
}  // namespace corvane::runtime
