/*
 * Keeps a folder of log files and, on request, writes the application's recent lines there before
 * showing it. Open reopens the daemon log, reaps workers that have ended and starts a thread that
 * runs ExportAppLog, which filters entries by age and leaves the text to Render. The thread then
 * posts back to the main loop, where errors are logged, the folder is opened and the callback
 * runs. The loop, log, clock and opener are held by reference and must outlive this object.
 */
#include "app/log_folder.h"

#include <cstdlib>

#include "base/file.h"
#include "base/format.h"

namespace corvane::app {

namespace {

// The level names of the export; a warning is an error there.
std::string_view ExportLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
    case LogLevel::kError:
      return "error";
  }
  return "default";
}

}  // namespace

std::string LogFolder::DefaultPath() {
  std::string base;
  // A relative or empty value counts as unset, so with HOME=/home/u the result is
  // /home/u/.local/state/corvane/logs.
  if (const char* x = ::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    base = "/tmp";
  }
  return base + "/corvane/logs";
}

LogFolder::LogFolder(std::string path, MainLoop& loop, AppLog& log, Clock& boot,
                     LocalPathOpener& opener)
    : path_(std::move(path)),
      loop_(loop),
      log_(log),
      boot_(boot),
      logger_(log.For("Logs")),
      opener_(opener),
      daemon_log_(base::JoinPath(path_, kDaemonLogName)) {}

// Clearing the flag turns callbacks already posted into no-ops, and joining keeps the members
// valid until no worker uses them.
LogFolder::~LogFolder() {
  *alive_ = false;
  for (auto& w : workers_) w.thread.join();
}

void LogFolder::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is set as a worker's last step, so this join does not hold up the main loop for an
    // export still being written.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string LogFolder::Render(const std::vector<LogEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.category == kDaemonCategory) continue;
    out += base::FormatLogTime(e.time);
    out += " [";
    out += e.category;
    out += "] ";
    out += ExportLevelName(e.level);
    out += ' ';
    out += e.text;
    out += '\n';
  }
  return out;
}

base::Error LogFolder::ExportAppLog(const std::string& file, const std::vector<LogEntry>& entries,
                                    Duration now) {
  std::vector<LogEntry> recent;
  for (const auto& e : entries) {
    if (now - e.boot_time <= kExportWindow) recent.push_back(e);
  }
  if (auto err = RotatingLogFile::PrepareFile(file)) return err;
  return base::WriteFileAtomic(file, Render(recent), 0600);
}

void LogFolder::Open(std::function<void()> done) {
  daemon_log_.Reopen();
  JoinFinished();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::string file = base::JoinPath(path_, kAppLogName);
  const Duration now = boot_.Now();
  // Reading and writing a day of lines runs on a worker; only showing the folder comes back.
  std::thread thread([this, file, now, finished, done = std::move(done), alive = alive_]() mutable {
    base::Error err = ExportAppLog(file, log_.store().Entries(), now);
    loop_.PostFromAnyThread([this, err, done = std::move(done), alive]() {
      // The flag is a plain bool, so the folder must be destroyed on the thread that runs the
      // loop.
      if (!*alive) return;
      if (err) logger_.Error("log_export.failed", {{"err", err.Message()}});
      if (auto open_err = opener_.Open(path_)) {
        logger_.Error("log_folder.open_failed", {{"err", open_err.Message()}});
      }
      if (done) done();
    });
    finished->store(true);
  });
  workers_.push_back({std::move(thread), finished});
}

}  // namespace corvane::app
