#include "runtime/app_connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/netmap.h"
#include "dnsd/server.h"

namespace corvane::runtime {
namespace {

base::Addr A(std::string_view s) {
  return *base::ParseAddr(s);
}

agent::NetMapResource Resource(std::string id, std::string type, std::string address) {
  agent::NetMapResource r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Address = std::move(address);
  return r;
}

TEST(FrameDomainResourcesTest, PatternsOfDomainResources) {
  struct Case {
    std::string type, address;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"dns", " Shop.App.Test. ", {{"shop.app.test", "r"}}},
      {"dns", "*.corp.example", {{"*.corp.example", "r"}}},
      {"dns", "   ", {}},
      {"allowlisted_app",
       "https://Portal.Example.com:8443/login",
       {{"portal.example.com", "r"}, {"*.portal.example.com", "r"}}},
      {"allowlisted_app",
       "app.example.com.",
       {{"app.example.com", "r"}, {"*.app.example.com", "r"}}},
      {"allowlisted_app", "http://[2001:db8::1]/", {}},
      {"allowlisted_app", "app.example.com:443", {}},
      {"allowlisted_app", "a/b", {}},
      {"cidr", "10.0.0.0/24", {}},
      {"host", "shop.app.test", {}},
  };
  for (const Case& c : cases) {
    agent::NetMapFrame frame;
    frame.Self.Resources.push_back(Resource("r", c.type, c.address));
    EXPECT_EQ(FrameDomainResources(frame), c.want) << c.type << " " << c.address;
  }
}

TEST(FrameDomainResourcesTest, SiteResourcesFirstAndTheFirstRegistrationWins) {
  agent::NetMapFrame frame;
  agent::NetMapSiteResource site;
  site.ID = "site1";
  site.Type = "dns";
  site.Address = "shop.app.test";
  frame.Self.SiteResources.push_back(site);
  frame.Self.Resources = {Resource("r1", "dns", "shop.app.test"),
                          Resource("r1", "dns", "other.app.test"),  // an id seen before
                          Resource("r2", "dns", "*.app.test")};
  EXPECT_EQ(FrameDomainResources(frame),
            (std::map<std::string, std::string>{{"shop.app.test", "site1"}, {"*.app.test", "r2"}}));
}

class AppConnectorGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("appc-grant-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    app_ = std::make_shared<AppConnector>(dir_.string(), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void ApplyFrame(std::vector<agent::NetMapResource> resources, std::string pool) {
    agent::NetMapFrame frame;
    frame.Self.ConnectorDomains = {"*.app.test", "*.corp.example"};
    frame.Self.ConnectorTranslationPrefix = std::move(pool);
    frame.Self.Resources = std::move(resources);
    app_->ApplyFrame(frame);
  }

  struct Grant {
    base::Addr src;
    std::vector<base::Addr> dsts;
    std::vector<std::string> ids;
    bool operator==(const Grant&) const = default;
  };
  std::vector<Grant> Grants(const dnsd::QueryEvent& event) {
    std::vector<Grant> out;
    app_->GrantResolvedAccess(
        [&out](base::Addr src, std::span<const base::Addr> dsts, std::span<const std::string> ids) {
          out.push_back({src, {dsts.begin(), dsts.end()}, {ids.begin(), ids.end()}});
        },
        event);
    return out;
  }

  static dnsd::QueryEvent Event(std::string name, std::vector<base::Addr> addrs,
                                bool remote = true) {
    dnsd::QueryEvent ev;
    ev.Name = std::move(name);
    ev.Type = 1;
    ev.Addrs = std::move(addrs);
    ev.Remote = remote;
    if (remote) ev.Src = A("100.64.0.2");
    return ev;
  }

  std::filesystem::path dir_;
  std::shared_ptr<AppConnector> app_;
};

TEST_F(AppConnectorGrantTest, APeerIsGrantedTheResourceBehindTheVirtualAddress) {
  ApplyFrame({Resource("r1", "dns", "*.corp.example")}, "100.96.0.0/24");
  app_->collector()->Observe("db.corp.example", {A("10.1.2.3")});
  auto virt = app_->translator()->Virtual(A("10.1.2.3"));
  ASSERT_TRUE(virt.ok());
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

}  // namespace
}  // namespace corvane::runtime
