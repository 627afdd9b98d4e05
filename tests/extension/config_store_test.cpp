#include "extension/config_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace corvane::extension {
namespace {

namespace fs = std::filesystem;
using extshared::ProviderKind;
using extshared::TunnelConfiguration;

TEST(ConfigurationStore, UsersApartIdentifiersKindsAndRoom) {
  char tmpl[] = "/tmp/config-store-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    ConfigurationStore store(dir + "/configurations");
    TunnelConfiguration c;
    c.localized_description = "Corvane";
    auto saved = store.Save(1000, c);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(TunnelConfiguration::ValidIdentifier(saved->identifier));
    // Another user sees none of it and cannot reach it by its identifier.
    EXPECT_TRUE(store.All(1001)->empty());
    EXPECT_FALSE(store.Load(1001, saved->identifier));
    EXPECT_FALSE(store.Remove(1001, saved->identifier));
    // The kind is part of what a configuration is.
    TunnelConfiguration other = *saved;
    other.kind = ProviderKind::kAppTraffic;
    EXPECT_EQ(store.Save(1000, other).error().Message(), kNotFound);
    // An update keeps the identifier and the order.
    TunnelConfiguration second;
    auto second_saved = store.Save(1000, second);
    ASSERT_TRUE(second_saved);
    saved->enabled = true;
    ASSERT_TRUE(store.Save(1000, *saved));
    auto all = store.All(1000);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], *saved);
    // At most so many per user.
    for (std::size_t i = all->size(); i < ConfigurationStore::kMaxPerUser; ++i) {
      ASSERT_TRUE(store.Save(1000, TunnelConfiguration{}));
    }
    EXPECT_FALSE(store.Save(1000, TunnelConfiguration{}));
  }
  // What was written reads back in a new store.
  ConfigurationStore again(dir + "/configurations");
  EXPECT_EQ(again.All(1000)->size(), ConfigurationStore::kMaxPerUser);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::extension
