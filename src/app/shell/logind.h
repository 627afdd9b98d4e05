#pragma once
// What logind says about this computer and this session, on the system bus: the machine woke
// from sleep (PrepareForSleep(false)), is about to shut down or restart (PrepareForShutdown(true)),
// and the application's session became the active one again (its Active property turned true,
// as after switching users back). Signals from anyone but logind's current owner of
// org.freedesktop.login1, or with an unexpected signature, are ignored.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dbus.h"
#include "app/log.h"

namespace corvane::app::shell {

class LogindWatcher {
 public:
  struct Callbacks {
    std::function<void()> woke;
    std::function<void()> session_active;
    std::function<void()> shutting_down;
  };

  // session_id: the application's session (XDG_SESSION_ID); empty watches no session. Without
  // a system bus the watcher logs that at debug level and reports nothing.
  LogindWatcher(boost::asio::any_io_executor ex, Logger log, std::string session_id,
                Callbacks callbacks);
  ~LogindWatcher();
  LogindWatcher(const LogindWatcher&) = delete;
  LogindWatcher& operator=(const LogindWatcher&) = delete;

  // Drops every registration; nothing is reported afterwards.
  void Stop();

  // The session's object path once logind has named it (for tests).
  const std::string& SessionPath() const { return session_path_; }
  // Whether logind's owner is known, so that its signals are taken (for tests).
  bool Ready() const { return !owner_.empty(); }

  // The application's session: XDG_SESSION_ID, else the one logind files this process under.
  static std::string CurrentSessionId();

 private:
  void WatchSession();
  // changed: the session's Active property is known to have changed.
  void ReadActive(bool changed);
  void SetActive(bool active, bool changed);
  bool FromLogind(const char* sender) const;

  Logger log_;
  std::string session_id_;
  Callbacks callbacks_;
  std::unique_ptr<DBusConnection> bus_;
  std::string owner_;
  std::string session_path_;
  std::optional<bool> active_;
  // Destroyed before the bus: their handlers point at this object.
  DBusSlot owner_changed_, owner_call_, sleep_, shutdown_, session_call_, properties_, active_call_;
};

}  // namespace corvane::app::shell
