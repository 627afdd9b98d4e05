#pragma once
// The services of the desktop that views and components use, handed to them in one place so
// that tests can put fakes in (app/fakes/env.h).

#include <boost/asio/any_io_executor.hpp>

#include "app/app_lookup.h"
#include "app/appearance.h"
#include "app/clock.h"
#include "app/launch_at_login.h"
#include "app/log.h"
#include "app/notifications.h"
#include "app/preferences.h"
#include "app/url_opener.h"
#include "ui/platform.h"

namespace corvane::app {

struct Env {
  boost::asio::any_io_executor executor;  // the main loop
  Clocks clocks;
  AppLog* log = nullptr;
  Preferences* preferences = nullptr;
  UrlOpener* url_opener = nullptr;
  ui::Clipboard* clipboard = nullptr;
  AppLookup* app_lookup = nullptr;
  NotificationBus* notifications = nullptr;
  AppearanceSource* appearance = nullptr;
  ui::WindowService* windows = nullptr;
  LaunchAtLoginService* launch_at_login = nullptr;

  Logger Log(std::string category) const { return log ? log->For(std::move(category)) : Logger(); }
};

}  // namespace corvane::app
