#pragma once
// Keeps corvane-sdwan running for the application. Start either reuses a daemon that already
// answers on the API socket (checked again every 5 s, replaced by a child of ours once it is
// gone) or launches the daemon as a child: "-socket <path> -exit-with-parent", environment and
// working folder inherited, standard output and error into one pipe that a DaemonLogForwarder
// reads. A child that ends while the application runs, with any status, is launched again
// after 1, 2, 4, 8, 16, 30, 30... s; only Start resets the delay. Stop ends restarts and the
// monitor and sends SIGTERM to the launched child only: a reused daemon keeps running.
// Everything runs on the main loop; the child is watched through a pidfd and its pipe, both
// read on the loop, and reaped there.
//
//   auto manager = DaemonProcessManager::Create(options);
//   manager->Start();
//   ...
//   manager->Stop();

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.h"
#include "app/daemon_log.h"
#include "app/log.h"
#include "app/task.h"
#include "base/error.h"

namespace corvane::app {

// One launched child.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t Pid() const = 0;
  // SIGTERM, unless it has ended already.
  virtual void Terminate() = 0;
};

// Starts children. The callbacks run on the main loop: on_output with each chunk of the
// child's standard output and error, on_exit once with its termination status (the exit code,
// or the number of the signal that ended it) after the output available at its end was given.
class ProcessSpawner {
 public:
  struct Callbacks {
    std::function<void(std::string_view chunk)> on_output;
    std::function<void(int status)> on_exit;
  };
  virtual ~ProcessSpawner() = default;
  virtual base::Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& executable,
                                                            const std::vector<std::string>& args,
                                                            Callbacks callbacks) = 0;
};

// posix_spawn with standard output and error on one pipe and every other descriptor closed in
// the child; its end is watched through a pidfd, which also reaps it.
class PosixProcessSpawner final : public ProcessSpawner {
 public:
  explicit PosixProcessSpawner(boost::asio::any_io_executor ex);
  base::Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& executable,
                                                    const std::vector<std::string>& args,
                                                    Callbacks callbacks) override;

 private:
  boost::asio::any_io_executor ex_;
};

class DaemonProcessManager : public std::enable_shared_from_this<DaemonProcessManager> {
 public:
  static constexpr Duration kMonitorInterval = std::chrono::seconds(5);
  static constexpr double kMaxDelaySeconds = 30.0;

  struct Options {
    boost::asio::any_io_executor executor;  // the main loop
    Clock* boot = nullptr;                  // restart and monitor waits
    Logger logger;                          // category "DaemonProcess"
    Logger daemon_logger;                   // category "Daemon", for the forwarded lines
    // Asked again on every use (it creates the socket's folder when missing).
    std::function<std::string()> socket_path;
    // The daemon executable; empty: none found.
    std::string binary_path;
    ProcessSpawner* spawner = nullptr;
    RotatingLogFile* daemon_log = nullptr;
  };

  static std::shared_ptr<DaemonProcessManager> Create(Options options);
  DaemonProcessManager(const DaemonProcessManager&) = delete;
  DaemonProcessManager& operator=(const DaemonProcessManager&) = delete;
  ~DaemonProcessManager();

  void Start();
  void Stop();
  std::string SocketPath() const { return options_.socket_path(); }

  // corvane-sdwan beside this program, else in the install's libexec folder; empty when
  // neither exists.
  static std::string FindDaemonBinary(const std::string& self_exe, const std::string& libexec_dir);
  // Whether something accepts connections on path. A path that does not fit a Unix socket
  // address is never cut short: it is an error.
  static base::Result<bool> IsSocketListening(const std::string& path);

  // For tests.
  const std::shared_ptr<ChildProcess>& Process() const { return process_; }
  double CurrentDelay() const { return current_delay_; }
  bool Stopping() const { return stopping_; }

 private:
  explicit DaemonProcessManager(Options options);
  bool Listening(const std::string& path);
  void CleanupStaleSocket(const std::string& path);
  void MonitorReusedDaemon();
  void Launch();
  void HandleCrash(int status);
  void ScheduleRestart();

  Options options_;
  std::shared_ptr<ChildProcess> process_;
  MainTask restart_task_;
  double current_delay_ = 1.0;
  bool stopping_ = false;
};

}  // namespace corvane::app
