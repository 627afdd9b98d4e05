#pragma once
// Stand-ins for the desktop's services, for unit tests and the gallery's pictures only: no
// program a user runs links them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_lookup.h"
#include "app/env.h"
#include "app/launch_at_login.h"
#include "app/url_opener.h"

namespace corvane::app {

class FakeUrlOpener final : public UrlOpener {
 public:
  base::Error Open(std::string_view url) override;
  std::vector<std::string> opened;
};

class FakeLocalPathOpener final : public LocalPathOpener {
 public:
  base::Error Open(std::string_view path) override;
  std::vector<std::string> opened;
};

class FakeAppLookup final : public AppLookup {
 public:
  std::optional<AppInfo> Find(std::string_view desktop_id) const override;
  std::optional<AppInfo> FindExecutable(std::string_view path) const override;
  bool ExecutablesKnown() const override { return executables_known; }
  std::map<std::string, AppInfo, std::less<>> apps;
  std::map<std::string, AppInfo, std::less<>> executables;
  bool executables_known = true;
  mutable int finds = 0;  // calls of Find and FindExecutable
};

class FakeLaunchAtLogin final : public LaunchAtLoginService {
 public:
  bool IsEnabled() const override { return enabled; }
  boost::asio::awaitable<base::Error> SetEnabled(bool value) override;

  bool enabled = false;
  // Every requested value, in order.
  std::vector<bool> calls;
  // When set, calls fail with this error.
  base::Error fail_with;
};

// An Env of fakes and memory stores on one io_context with virtual clocks: what unit tests
// and the gallery's pictures run on. Owns everything it hands out.
class FakeEnv {
 public:
  explicit FakeEnv(boost::asio::io_context& io);
  Env& env() { return env_; }

  VirtualClock monotonic;
  VirtualClock boot;
  LogStore log_store;
  AppLog log;
  MemoryPreferences preferences;
  FakeUrlOpener url_opener;
  ui::MemoryClipboard clipboard;
  FakeAppLookup app_lookup;
  NotificationBus notifications;
  FixedAppearance appearance;
  ui::HeadlessWindowService windows;
  FakeLaunchAtLogin launch_at_login;

 private:
  Env env_;
};

}  // namespace corvane::app
