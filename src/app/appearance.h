#pragma once
// The desktop's appearance and accessibility settings: light or dark, high contrast,
// increased contrast, reduced motion. Read from the desktop portal's settings where a session
// bus offers them, overridden by the application's preferences.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dbus.h"
#include "app/log.h"
#include "app/preferences.h"
#include "ui/style.h"

namespace corvane::app {

class AppearanceSource {
 public:
  virtual ~AppearanceSource() = default;
  virtual ui::Appearance Current() const = 0;
  // Called on the main thread after the appearance changed.
  virtual void SetOnChange(std::function<void(const ui::Appearance&)> callback) = 0;
};

// What the desktop says, before preferences apply; unset fields were not offered.
struct DesktopSettings {
  std::optional<bool> dark;
  std::optional<bool> high_contrast;
  std::optional<bool> reduce_motion;
  bool operator==(const DesktopSettings&) const = default;
};

// The preferences that override the desktop: "appearance" ("light" or "dark"), "highContrast"
// and "reduceMotion" (Booleans). Other values are ignored.
ui::Appearance Combine(const DesktopSettings& desktop, const Preferences& prefs);

// org.freedesktop.portal.Settings on the session bus: "color-scheme" and "contrast" of
// org.freedesktop.appearance, GNOME's "high-contrast" and "enable-animations" as fallbacks,
// and the SettingChanged signal, read on the main loop. Without a bus or a portal it reports
// the preferences over a light appearance.
class PortalAppearance final : public AppearanceSource {
 public:
  PortalAppearance(boost::asio::any_io_executor ex, const Preferences& prefs, Logger log);
  ~PortalAppearance() override;
  ui::Appearance Current() const override;
  void SetOnChange(std::function<void(const ui::Appearance&)> callback) override;
  // Re-reads the preferences (after the settings page changed one).
  void Refresh();
  const DesktopSettings& Desktop() const { return desktop_; }

 private:
  void ReadAll();
  void Changed();
  const Preferences& prefs_;
  Logger log_;
  DesktopSettings desktop_;
  ui::Appearance current_;
  std::function<void(const ui::Appearance&)> on_change_;
  std::unique_ptr<DBusConnection> bus_;
  DBusSlot changed_;
};

class FixedAppearance final : public AppearanceSource {
 public:
  explicit FixedAppearance(ui::Appearance a = {}) : current_(a) {}
  ui::Appearance Current() const override { return current_; }
  void SetOnChange(std::function<void(const ui::Appearance&)> callback) override {
    on_change_ = std::move(callback);
  }
  void Set(const ui::Appearance& a) {
    current_ = a;
    if (on_change_) on_change_(a);
  }

 private:
  ui::Appearance current_;
  std::function<void(const ui::Appearance&)> on_change_;
};

}  // namespace corvane::app
