/*
 * Exercises the notification category switches and the mapping from notification targets to user
 * info and dashboard tabs. The category tests fill an in-memory preference store, then compare the
 * single readers, the lookup by key and the any-test over the same stored values. The target tests
 * send each target through its user info and back, and feed in malformed info, which must land on
 * the overview. The last test pins the identifier strings, whose prefixes are joined to the id
 * unchanged.
 */
#include "app/notify/targets.h"

#include <gtest/gtest.h>

namespace corvane::app::notify {
namespace {

struct Stored {
  std::optional<PrefValue> connection, devices, resource_auth, access;
};

// An empty optional leaves its key out altogether, so a case can tell "never stored" from a stored
// false; the defaults apply only to the former.
MemoryPreferences With(const Stored& s) {
  MemoryPreferences p;
  if (s.connection) p.Set(kNotifyConnectionChange, *s.connection);
  if (s.devices) p.Set(kNotifyDeviceOnline, *s.devices);
  if (s.resource_auth) p.Set(kNotifyResourceAuth, *s.resource_auth);
  if (s.access) p.Set(kNotifyAccessDecision, *s.access);
  return p;
}

TEST(NotificationCategories, ReadersAndAnyCategory) {
  struct Case {
    const char* name;
    Stored stored;
    // Expected answers. With nothing stored, devices is the one category that reads as off; the
    // other three default to on.
    bool connection, devices, resource_auth, access, any;
  } cases[] = {
      {"nothing stored", {}, true, false, true, true, true},
      {"all off", {false, false, false, false}, false, false, false, false, false},
      {"only devices on", {false, true, false, false}, false, true, false, false, true},
      // The access reader falls back to the resource sign-in value; the any-test does not.
      {"access follows resource auth", {false, false, false, {}}, false, false, false, false, true},
      {"access falls back to on", {false, false, {}, {}}, false, false, true, true, true},
      {"not Booleans count as not stored",
       {std::string("no"), std::int64_t{1}, 0.0, std::string("false")},
       true,
       false,
       true,
       true,
       true},
      {"devices unset is skipped by the any-test",
       {false, {}, false, false},
       false,
       false,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = With(c.stored);
    EXPECT_EQ(NotifyEnabled(p), c.connection);
    EXPECT_EQ(DeviceNotifyEnabled(p), c.devices);
    EXPECT_EQ(ResourceAuthNotifyEnabled(p), c.resource_auth);
    EXPECT_EQ(AccessNotifyEnabled(p), c.access);
    EXPECT_EQ(AnyCategoryEnabled(p), c.any);
    EXPECT_EQ(CategoryEnabled(p, kNotifyAccessDecision), c.access);
    EXPECT_EQ(CategoryEnabled(p, kNotifyDeviceOnline), c.devices);
  }
}

TEST(NotificationCategories, SetAllStoresEveryKey) {
  MemoryPreferences p;
  SetAllCategories(p, false);
  // An absent connection, sign-in or access value would count as on here, so false shows that
  // those were stored as explicit falses.
  EXPECT_FALSE(AnyCategoryEnabled(p));
  SetAllCategories(p, true);
  // value_or(false) turns a missing or wrongly typed key into a failure, so a reader's default
  // cannot hide a key that was not written.
  for (const char* key : kCategoryKeys) EXPECT_EQ(p.GetBool(key).value_or(false), true) << key;
  EXPECT_TRUE(DeviceNotifyEnabled(p));
  EXPECT_TRUE(AnyCategoryEnabled(p));
}

TEST(NotificationTargets, UserInfoAndTabs) {
  for (auto t : {NotificationTarget::kReauthenticate, NotificationTarget::kOverview,
                 NotificationTarget::kDevices, NotificationTarget::kResources}) {
    EXPECT_EQ(TargetFromUserInfo(UserInfoFor(t)), t);
  }
  struct Case {
    UserInfo info;
  } overview_cases[] = {
      {{}},
      {{{kTargetKey, std::string("Devices")}}},
      {{{kTargetKey, std::int64_t{2}}}},
      {{{kTargetKey, std::string("")}}},
      {{{"other", std::string("devices")}}},
  };
  // The value must be a string that matches exactly: a capital letter, a number, an empty string
  // or another key all lead to the overview.
  for (const auto& c : overview_cases) {
    EXPECT_EQ(TargetFromUserInfo(c.info), NotificationTarget::kOverview);
  }
  EXPECT_EQ(DashboardTabOf(NotificationTarget::kOverview), models::DashboardTab::kHome);
  EXPECT_EQ(DashboardTabOf(NotificationTarget::kDevices), models::DashboardTab::kDevices);
  EXPECT_EQ(DashboardTabOf(NotificationTarget::kResources), models::DashboardTab::kResources);
  // Reauthentication has no tab, so callers must handle the empty optional.
  EXPECT_EQ(DashboardTabOf(NotificationTarget::kReauthenticate), std::nullopt);
}

TEST(NotificationTargets, IdentifiersKeepTheIdAsItIs) {
  EXPECT_EQ(ResourceExpiringID("db.prod.eu"), "corvane.resource.expiring.db.prod.eu");
  EXPECT_EQ(AccessDecisionID("a.b"), "corvane.resource.decision.a.b");
  EXPECT_EQ(DeviceID("n1"), "corvane.device.n1");
}

}  // namespace
}  // namespace corvane::app::notify
