#pragma once
// Starting the application when the user logs in: on Linux an XDG autostart entry.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "app/log.h"
#include "base/error.h"

namespace corvane::app {

class LaunchAtLoginService {
 public:
  virtual ~LaunchAtLoginService() = default;
  // Whether the registration is in effect now, read fresh each time.
  virtual bool IsEnabled() const = 0;
  // Registers (true) or removes (false) the login item, every time it is called, without
  // comparing with the current state. Logs "launch_at_login.applied enabled=… [status=…]" on
  // success and "launch_at_login.register_failed enabled=… err=…" (for both directions) on
  // failure, which it returns.
  virtual boost::asio::awaitable<base::Error> SetEnabled(bool enabled) = 0;
};

// The entry $XDG_CONFIG_HOME/autostart/net.corvane.Corvane.desktop (~/.config when unset),
// which starts this executable with --login-item. It counts as enabled while it exists and
// is not marked Hidden.
class AutostartLaunchAtLogin final : public LaunchAtLoginService {
 public:
  static std::string DefaultPath();
  AutostartLaunchAtLogin(std::string entry_path, std::string executable, Logger log);
  bool IsEnabled() const override;
  boost::asio::awaitable<base::Error> SetEnabled(bool enabled) override;
  // The file's text for an executable path (quoted for the Exec key where needed).
  static std::string EntryText(const std::string& executable);

 private:
  std::string path_;
  std::string executable_;
  Logger log_;
};

}  // namespace corvane::app
