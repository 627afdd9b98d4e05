/*
 * Translates between notices and the text they carry, and reads the category preferences.
 * UserInfoFor puts a target's raw text into a notice; after a click TargetFromUserInfo reads it
 * back and DashboardTabOf picks the page. Input that is not recognised leads to the overview and
 * not to an error. Nothing is kept between calls, so callers get the preferences as stored at that
 * moment.
 */
#include "app/notify/targets.h"

namespace corvane::app::notify {

namespace {

std::string Joined(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  out += id;
  return out;
}

}  // namespace

std::string DeviceID(std::string_view node_id) {
  return Joined("corvane.device.", node_id);
}
std::string ResourceExpiringID(std::string_view resource_id) {
  return Joined("corvane.resource.expiring.", resource_id);
}
std::string AccessDecisionID(std::string_view resource_id) {
  return Joined("corvane.resource.decision.", resource_id);
}

std::string_view TargetRawValue(NotificationTarget target) {
  switch (target) {
    case NotificationTarget::kReauthenticate:
      return "reauthenticate";
    case NotificationTarget::kOverview:
      return "overview";
    case NotificationTarget::kDevices:
      return "devices";
    case NotificationTarget::kResources:
      return "resources";
  }
  return "overview";
}

// Searches through TargetRawValue, so the texts stand in one place. A new target has to join this
// list too, or its notices would open the overview.
std::optional<NotificationTarget> TargetFromRawValue(std::string_view raw) {
  for (auto t : {NotificationTarget::kReauthenticate, NotificationTarget::kOverview,
                 NotificationTarget::kDevices, NotificationTarget::kResources}) {
    if (TargetRawValue(t) == raw) return t;
  }
  return std::nullopt;
}

NotificationTarget TargetFromUserInfo(const UserInfo& info) {
  auto it = info.find(kTargetKey);
  if (it == info.end()) return NotificationTarget::kOverview;
  // Null when the entry holds another type than text.
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text) return NotificationTarget::kOverview;
  return TargetFromRawValue(*text).value_or(NotificationTarget::kOverview);
}

std::optional<models::DashboardTab> DashboardTabOf(NotificationTarget target) {
  switch (target) {
    case NotificationTarget::kReauthenticate:
      return std::nullopt;
    case NotificationTarget::kOverview:
      return models::DashboardTab::kHome;
    case NotificationTarget::kDevices:
      return models::DashboardTab::kDevices;
    case NotificationTarget::kResources:
      return models::DashboardTab::kResources;
  }
  return models::DashboardTab::kHome;
}

UserInfo UserInfoFor(NotificationTarget target) {
  return {{kTargetKey, std::string(TargetRawValue(target))}};
}

bool NotifyEnabled(const Preferences& prefs) {
  return prefs.GetBool(kNotifyConnectionChange).value_or(true);
}
bool DeviceNotifyEnabled(const Preferences& prefs) {
  return prefs.GetBool(kNotifyDeviceOnline).value_or(false);
}
bool ResourceAuthNotifyEnabled(const Preferences& prefs) {
  return prefs.GetBool(kNotifyResourceAuth).value_or(true);
}
bool AccessNotifyEnabled(const Preferences& prefs) {
  // The order matters: with access not stored and resource sign-in stored as false the result is
  // false, while a stored true for access wins over that false.
  auto own = prefs.GetBool(kNotifyAccessDecision);
  if (own.Present()) return own.value();
  return prefs.GetBool(kNotifyResourceAuth).value_or(true);
}

bool CategoryEnabled(const Preferences& prefs, std::string_view key) {
  if (key == kNotifyConnectionChange) return NotifyEnabled(prefs);
  if (key == kNotifyDeviceOnline) return DeviceNotifyEnabled(prefs);
  if (key == kNotifyResourceAuth) return ResourceAuthNotifyEnabled(prefs);
  if (key == kNotifyAccessDecision) return AccessNotifyEnabled(prefs);
  return false;
}

// Can differ from the single readers: with connection and resource sign-in stored as false and the
// rest missing, this returns true for access, while AccessNotifyEnabled returns false.
bool AnyCategoryEnabled(const Preferences& prefs) {
  for (const char* key : kCategoryKeys) {
    auto v = prefs.GetBool(key);
    if (v.Present()) {
      if (v.value()) return true;
      continue;
    }
    // The one category that is off when not stored, so a missing value decides nothing here.
    if (std::string_view(key) == kNotifyDeviceOnline) continue;
    return true;
  }
  return false;
}

void SetAllCategories(Preferences& prefs, bool enabled) {
  for (const char* key : kCategoryKeys) prefs.Set(key, enabled);
}

}  // namespace corvane::app::notify
