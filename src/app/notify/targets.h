#pragma once
// What a desktop notice shares with the rest of the application: the identifier each kind is
// sent under (a newer notice with the same identifier replaces the older one), the one
// user-info entry that tells a clicked notice which page to open, and the four preferences
// that switch categories of notices on and off with their rules for values never stored.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/dashboard_tab.h"
#include "app/preferences.h"

namespace corvane::app::notify {

inline constexpr const char* kLoginSuccessID = "corvane.login.success";
inline constexpr const char* kLoginFailureID = "corvane.login.failure";
inline constexpr const char* kConnectedID = "corvane.connection.connected";
inline constexpr const char* kConnectionErrorID = "corvane.connection.error";
inline constexpr const char* kDisconnectedID = "corvane.connection.disconnected";
inline constexpr const char* kDaemonUnreachableID = "corvane.daemon.unreachable";
inline constexpr const char* kResourceAuthenticationID = "corvane.resource.authentication";

// The id is appended as it is: ids with dots keep them, nothing is escaped.
std::string DeviceID(std::string_view node_id);
std::string ResourceExpiringID(std::string_view resource_id);
std::string AccessDecisionID(std::string_view resource_id);

enum class NotificationTarget { kReauthenticate, kOverview, kDevices, kResources };

// The user-info key of every notice; its value is the target's raw text.
inline constexpr const char* kTargetKey = "corvane.target";
// A notice's user info: keys to values of any of the preference types (what a notification
// centre may hand back is not ours to trust).
using UserInfo = std::map<std::string, PrefValue, std::less<>>;

// "reauthenticate", "overview", "devices", "resources".
std::string_view TargetRawValue(NotificationTarget target);
// Exactly one of the four raw texts (case-sensitive), else none.
std::optional<NotificationTarget> TargetFromRawValue(std::string_view raw);
// The target named by the user info's "corvane.target" text; overview for anything else.
NotificationTarget TargetFromUserInfo(const UserInfo& info);
// The page a target opens; none for re-authentication.
std::optional<models::DashboardTab> DashboardTabOf(NotificationTarget target);
UserInfo UserInfoFor(NotificationTarget target);

inline constexpr const char* kNotifyConnectionChange = "notifyConnectionChange";
inline constexpr const char* kNotifyDeviceOnline = "notifyDeviceOnline";
inline constexpr const char* kNotifyResourceAuth = "notifyResourceAuth";
inline constexpr const char* kNotifyAccessDecision = "notifyAccessDecision";
inline constexpr std::array<const char*, 4> kCategoryKeys{
    kNotifyConnectionChange, kNotifyDeviceOnline, kNotifyResourceAuth, kNotifyAccessDecision};

// The readers of the four categories; a stored value that is no Boolean counts as not stored.
// Connection changes: on unless stored.
bool NotifyEnabled(const Preferences& prefs);
// Devices going online or offline: off unless stored.
bool DeviceNotifyEnabled(const Preferences& prefs);
// Resources needing another sign-in: on unless stored.
bool ResourceAuthNotifyEnabled(const Preferences& prefs);
// Access decisions and ending access: the stored value, else the resource sign-in one's
// stored value, else on.
bool AccessNotifyEnabled(const Preferences& prefs);
// The reader of one of the four keys (the settings page shows them one by one).
bool CategoryEnabled(const Preferences& prefs, std::string_view key);

// Whether at least one category would send. A missing access value counts as on here, without
// the fallback its reader applies.
bool AnyCategoryEnabled(const Preferences& prefs);
// Stores the value under all four keys.
void SetAllCategories(Preferences& prefs, bool enabled);

}  // namespace corvane::app::notify
