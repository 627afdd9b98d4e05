/*
 * Decides which appearance the user interface uses, from the desktop's settings and the user's
 * preferences, where a preference wins. The constructor reads the settings from the desktop portal
 * over the session bus and then listens for changes. Each signal goes through Apply into desktop_,
 * and Changed combines both sources again and reports only a real difference. Without a session
 * bus the preferences and the defaults still give a result.
 */
#include "app/appearance.h"

#include <systemd/sd-bus.h>

#include <string_view>

#include "app/dbus.h"

namespace corvane::app {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// A setting's value: an unsigned or a Boolean inside one or two variants (Read wraps the
// value in a second variant, ReadOne does not).
struct Setting {
  // At most one of the two is set; neither is set when the read failed or the value had another
  // type.
  std::optional<std::uint32_t> u;
  std::optional<bool> b;
};

Setting ReadVariant(sd_bus_message* m) {
  Setting s;
  char type = 0;
  const char* contents = nullptr;
  // Gives an empty Setting unless a variant comes next; contents is then the signature of what it
  // holds.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v') return s;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return s;
  std::string_view inner = contents ? contents : "";
  if (inner == "v") {
    // The reply to Read holds a variant in a variant, so a second pass reaches the value; for
    // ReadOne the first pass is enough.
    s = ReadVariant(m);
  } else if (inner == "u") {
    std::uint32_t v = 0;
    if (sd_bus_message_read_basic(m, 'u', &v) > 0) s.u = v;
  } else if (inner == "b") {
    // sd-bus writes a Boolean as an int, so a C++ bool would be too small a target.
    int v = 0;
    if (sd_bus_message_read_basic(m, 'b', &v) > 0) s.b = v != 0;
  }
  sd_bus_message_exit_container(m);
  return s;
}

Setting ReadSetting(sd_bus* bus, const char* ns, const char* key) {
  // Read is tried only when the portal does not know ReadOne. Another failure ends the loop, since
  // the older method would hardly do better.
  for (const char* method : {"ReadOne", "Read"}) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus, kPortal, kPath, kSettings, method, &error, &reply, "ss", ns, key);
    // The name has to be tested before the error is freed on the next line.
    bool unknown_method = r < 0 && sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
    sd_bus_error_free(&error);
    if (r >= 0) {
      Setting s = ReadVariant(reply);
      sd_bus_message_unref(reply);
      return s;
    }
    if (!unknown_method) break;
  }
  return {};
}

void Apply(DesktopSettings& d, std::string_view ns, std::string_view key, const Setting& s) {
  if (ns == "org.freedesktop.appearance" && key == "color-scheme" && s.u) {
    // Only 1 means dark; other numbers set false, which differs from leaving the value unset.
    d.dark = *s.u == 1;
  } else if (ns == "org.freedesktop.appearance" && key == "contrast" && s.u) {
    d.high_contrast = *s.u == 1;
  } else if (ns == "org.gnome.desktop.a11y.interface" && key == "high-contrast" && s.b) {
    if (!d.high_contrast || *s.b) d.high_contrast = *s.b;
  } else if (ns == "org.gnome.desktop.interface" && key == "enable-animations" && s.b) {
    // The desktop says whether animations are on, so the value is turned round.
    d.reduce_motion = !*s.b;
  }
}

}  // namespace

ui::Appearance Combine(const DesktopSettings& desktop, const Preferences& prefs) {
  ui::Appearance a;
  a.dark = desktop.dark.value_or(false);
  a.high_contrast = desktop.high_contrast.value_or(false);
  a.reduce_motion = desktop.reduce_motion.value_or(false);
  if (auto mode = prefs.GetString("appearance"); mode.Present()) {
    // Another string than these two leaves the desktop's choice in place.
    if (mode.value() == "light") a.dark = false;
    if (mode.value() == "dark") a.dark = true;
  }
  // A preference that is present wins even when it is false, so a user can turn off what the
  // desktop turned on.
  if (auto hc = prefs.GetBool("highContrast"); hc.Present()) a.high_contrast = hc.value();
  if (auto rm = prefs.GetBool("reduceMotion"); rm.Present()) a.reduce_motion = rm.value();
  // The desktop's contrast setting asks for both: the high-contrast colours and the stronger
  // strokes.
  a.increased_contrast = a.high_contrast;
  return a;
}

PortalAppearance::PortalAppearance(boost::asio::any_io_executor ex, const Preferences& prefs,
                                   Logger log)
    : prefs_(prefs), log_(std::move(log)) {
  auto bus = DBusConnection::Open(ex, DBusConnection::Bus::kSession, 1000);
  if (!bus) {
    log_.Debug("appearance.portal.unavailable", {{"reason", "no_session_bus"}});
  } else {
    bus_ = std::move(*bus);
    // Read before the first render, so the first picture is already in the desktop's colours.
    ReadAll();
    changed_ = bus_->MatchSignalNow(kPortal, kPath, kSettings, "SettingChanged",
                                    [this](sd_bus_message* m) {
                                      const char* ns = nullptr;
                                      const char* key = nullptr;
                                      // Reading the two strings leaves the message at the variant,
                                      // where ReadVariant goes on.
                                      if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return;
                                      // The portal signals changes of other settings too; the
                                      // comparison keeps those from causing work.
                                      DesktopSettings before = desktop_;
                                      Apply(desktop_, ns, key, ReadVariant(m));
                                      if (!(before == desktop_)) Changed();
                                    });
  }
  // Set directly and not through Changed: no callback can be registered yet.
  current_ = Combine(desktop_, prefs_);
}

PortalAppearance::~PortalAppearance() = default;

void PortalAppearance::ReadAll() {
  // high-contrast is read before contrast, which Apply assigns without a condition, so contrast
  // decides when the portal answers both.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"org.gnome.desktop.a11y.interface", "high-contrast"},
      {"org.freedesktop.appearance", "color-scheme"},
      {"org.freedesktop.appearance", "contrast"},
      {"org.gnome.desktop.interface", "enable-animations"},
  };
  // A failed read gives an empty Setting, which Apply ignores; the field stays unset and Combine
  // uses false.
  for (const auto& [ns, key] : kKeys) Apply(desktop_, ns, key, ReadSetting(bus_->Raw(), ns, key));
}

ui::Appearance PortalAppearance::Current() const {
  return current_;
}

// Registering does not call the callback; the appearance at that moment comes from Current.
void PortalAppearance::SetOnChange(std::function<void(const ui::Appearance&)> callback) {
  on_change_ = std::move(callback);
}

// Combines the preferences with the desktop settings already held; the portal is not asked again.
void PortalAppearance::Refresh() {
  Changed();
}

void PortalAppearance::Changed() {
  ui::Appearance next = Combine(desktop_, prefs_);
  if (next == current_) return;
  // Stored before the callback runs, so Current already gives the new appearance inside it.
  current_ = next;
  log_.Info("appearance.changed",
            {{"appearance", current_.Name()}, {"reduce_motion", current_.reduce_motion}});
  if (on_change_) on_change_(current_);
}

}  // namespace corvane::app
