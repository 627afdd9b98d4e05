/*
 * Keeps the login setting entirely in one autostart file. SetEnabled writes or deletes that file
 * and IsEnabled reads it again on each call, so nothing is cached and an edit made outside the
 * application counts at once. Enabling replaces the whole text with what EntryText builds, which
 * also clears an earlier Hidden mark.
 */
#include "app/launch_at_login.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"

namespace corvane::app {

std::string AutostartLaunchAtLogin::DefaultPath() {
  std::string base;
  // A relative or empty value is passed over in favour of HOME.
  if (const char* x = ::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/autostart/net.corvane.Corvane.desktop";
}

AutostartLaunchAtLogin::AutostartLaunchAtLogin(std::string entry_path, std::string executable,
                                               Logger log)
    : path_(std::move(entry_path)), executable_(std::move(executable)), log_(std::move(log)) {}

std::string AutostartLaunchAtLogin::EntryText(const std::string& executable) {
  // The Exec key's quoting: inside double quotes, '"', '`', '$' and '\' take a backslash; '%'
  // is doubled everywhere.
  std::string exec;
  bool quote = false;
  // The whole path is scanned first because the opening quote must precede it: /opt/My App/50%
  // becomes "/opt/My App/50%%", while /opt/app stays bare.
  for (char c : executable) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '`' || c == '$' || c == '\\' ||
        c == '>' || c == '<' || c == '~' || c == '|' || c == '&' || c == ';' || c == '*' ||
        c == '?' || c == '#' || c == '(' || c == ')') {
      quote = true;
    }
  }
  if (quote) exec += '"';
  for (char c : executable) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  return "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + exec +
         " --login-item\nX-GNOME-Autostart-enabled=true\n";
}

bool AutostartLaunchAtLogin::IsEnabled() const {
  std::ifstream in(path_);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Whole lines are compared, so a variant with extra spaces does not disable the entry.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

// Nothing here suspends, so the file work runs on the awaiting thread.
boost::asio::awaitable<base::Error> AutostartLaunchAtLogin::SetEnabled(bool enabled) {
  base::Error err;
  if (enabled) {
    err = base::MkdirAll(base::Dirname(path_), 0700);
    if (!err) err = base::WriteFileAtomic(path_, EntryText(executable_), 0644);
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    err = base::Error::FromErrno(errno);
  }
  if (err) {
    log_.Error("launch_at_login.register_failed", {{"enabled", enabled}, {"err", err.Message()}});
    co_return err;
  }
  if (enabled) {
    log_.Debug("launch_at_login.applied",
               {{"enabled", true}, {"status", IsEnabled() ? "enabled" : "notRegistered"}});
  } else {
    log_.Debug("launch_at_login.applied", {{"enabled", false}});
  }
  co_return base::Error();
}

}  // namespace corvane::app
