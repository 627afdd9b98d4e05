#pragma once
// The user's log folder: the daemon's log file (corvane-sdwan.log, rotated at 5 MiB) and, each
// time the user asks to see the logs, a fresh export of the application's own lines of the
// last 24 hours (Corvane.log), after which the folder is shown. Folder 0700, files 0600.
//
//   LogFolder logs(LogFolder::DefaultPath(), loop, app_log, BootClock(), opener);
//   manager_options.daemon_log = &logs.DaemonLog();
//   logs.Open();   // from the menu: returns at once, exports on a worker, then shows the folder

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/daemon_log.h"
#include "app/log.h"
#include "app/main_loop.h"
#include "app/url_opener.h"
#include "base/error.h"

namespace corvane::app {

class LogFolder {
 public:
  static constexpr std::string_view kDaemonLogName = "corvane-sdwan.log";
  static constexpr std::string_view kAppLogName = "Corvane.log";
  // The daemon's lines, which the daemon log holds already.
  static constexpr std::string_view kDaemonCategory = "Daemon";
  static constexpr Duration kExportWindow = std::chrono::hours(24);

  // $XDG_STATE_HOME/corvane/logs, with ~/.local/state when the variable is unset.
  static std::string DefaultPath();

  LogFolder(std::string path, MainLoop& loop, AppLog& log, Clock& boot, LocalPathOpener& opener);
  // Waits for an export still running.
  ~LogFolder();
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  const std::string& Path() const { return path_; }
  RotatingLogFile& DaemonLog() { return daemon_log_; }

  // On the main loop: reopens the daemon log (forgetting a failure), writes the export on a
  // worker thread, then shows the folder whether or not the export succeeded, and runs done.
  void Open(std::function<void()> done = nullptr);

  // Writes the entries of the last 24 hours before now (on the boot clock) that are not the
  // daemon's to file, replacing it whole.
  static base::Error ExportAppLog(const std::string& file, const std::vector<LogEntry>& entries,
                                  Duration now);
  // One line per entry, oldest first: "2026-12-15T10:16:32.123Z [Auth] info event k=v\n".
  static std::string Render(const std::vector<LogEntry>& entries);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinished();

  const std::string path_;
  MainLoop& loop_;
  AppLog& log_;
  Clock& boot_;
  Logger logger_;
  LocalPathOpener& opener_;
  RotatingLogFile daemon_log_;
  std::list<Worker> workers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::app
