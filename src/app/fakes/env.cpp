/*
 * Implements desktop services in memory: calls leave a trace in public fields that a test reads
 * back, and the FakeEnv constructor gathers the services into one Env.
 */
#include "app/fakes/env.h"

namespace corvane::app {

base::Error FakeUrlOpener::Open(std::string_view url) {
  // Checked before recording, so a refused URL returns its error and never appears in opened.
  if (auto err = CheckOpenableUrl(url)) return err;
  opened.emplace_back(url);
  return {};
}

base::Error FakeLocalPathOpener::Open(std::string_view path) {
  if (auto err = CheckOpenablePath(path)) return err;
  opened.emplace_back(path);
  return {};
}

std::optional<AppInfo> FakeAppLookup::Find(std::string_view desktop_id) const {
  // Counted before the lookup, so misses count too.
  ++finds;
  auto it = apps.find(desktop_id);
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

std::optional<AppInfo> FakeAppLookup::FindExecutable(std::string_view path) const {
  ++finds;
  auto it = executables.find(path);
  if (it == executables.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<base::Error> FakeLaunchAtLogin::SetEnabled(bool value) {
  calls.push_back(value);
  // The request is already in calls, but a scripted failure leaves enabled as it was.
  if (fail_with) co_return fail_with;
  enabled = value;
  co_return base::Error();
}

// boot must be declared before log_store and log, which take it while being constructed.
FakeEnv::FakeEnv(boost::asio::io_context& io)
    : monotonic(io),
      boot(io),
      log_store(boot),
      log(log_store, boot, LogLevel::kDebug, [](std::string_view) {}) {
  env_.executor = io.get_executor();
  env_.clocks = {&monotonic, &boot};
  env_.log = &log;
  env_.preferences = &preferences;
  env_.url_opener = &url_opener;
  env_.clipboard = &clipboard;
  env_.app_lookup = &app_lookup;
  env_.notifications = &notifications;
  env_.appearance = &appearance;
  env_.windows = &windows;
  env_.launch_at_login = &launch_at_login;
}

}  // namespace corvane::app
