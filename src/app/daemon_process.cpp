/*
 * Starts the daemon as a child process, forwards its output, notices its end and starts it again
 * with growing delays. Start probes the socket: a live one is polled, a dead one is unlinked
 * before Launch. Launch gives the spawner two callbacks: output goes to a log forwarder, and the
 * exit leads through HandleCrash and ScheduleRestart back to Launch. The child object stays alive
 * through its own pending handlers, so dropping the manager's pointer does not stop the reaping.
 * stopping_ tells a requested end from a crash.
 */
#include "app/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "base/format.h"

extern char** environ;

namespace corvane::app {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Room for the daemon's output while the main thread is busy elsewhere.
constexpr int kPipeSize = 1 << 20;

// The read on the pipe and the wait on the pidfd each hold a shared_ptr to this object; exited_
// and reading_ let whichever completes last run Finish. The flags have no lock, so both handlers
// must run on one thread.
class PosixChild final : public ChildProcess, public std::enable_shared_from_this<PosixChild> {
 public:
  PosixChild(const asio::any_io_executor& ex, pid_t pid, int pidfd, int out_fd,
             ProcessSpawner::Callbacks callbacks)
      : pid_(pid),
        pidfd_(ex, pidfd),
        out_(ex, out_fd),
        buffer_(kReadChunk),
        callbacks_(std::move(callbacks)) {}

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Begin() {
    ReadMore();
    auto self = shared_from_this();
    // A pidfd becomes readable when its process ends, so no SIGCHLD handler is needed.
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self](const boost::system::error_code& ec) {
                        if (ec == asio::error::operation_aborted) return;
                        self->Reap();
                      });
  }

  pid_t Pid() const override { return pid_; }

  void Terminate() override {
    if (exited_ || !pidfd_.is_open()) return;
    // Through the pidfd: never a process that took over a reused pid.
    ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGTERM, nullptr, 0);
  }

 private:
  void ReadMore() {
    reading_ = true;
    auto self = shared_from_this();
    // The view given to on_output points into buffer_, which the next read overwrites, so the
    // callback must copy what it wants to keep.
    out_.async_read_some(asio::buffer(buffer_),
                         [self](const boost::system::error_code& ec, std::size_t n) {
                           self->reading_ = false;
                           if (n > 0 && self->callbacks_.on_output) {
                             self->callbacks_.on_output(std::string_view(self->buffer_.data(), n));
                           }
                           // A read cancelled by Reap completes with ec set as well, so exited_
                           // has to be tested first; otherwise Finish, and with it on_exit, would
                           // not run.
                           if (self->exited_) {
                             self->Finish();
                           } else if (ec) {
                             // End of output; the child may run on without it.
                             boost::system::error_code ignored;
                             // reading_ stays false from here on, so Reap will call Finish
                             // directly, and Finish skips its drain because out_ is closed.
                             self->out_.close(ignored);
                           } else {
                             self->ReadMore();
                           }
                         });
  }

  void Reap() {
    siginfo_t info{};
    int rc;
    // This collects the zombie through the pidfd, so it must come before pidfd_ is closed.
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.native_handle()),
                    &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    // -1 marks a failed waitid. An exit code of 9 and a death by signal 9 both give 9, as si_code
    // is not looked at.
    status_ = rc == 0 ? info.si_status : -1;
    exited_ = true;
    boost::system::error_code ignored;
    pidfd_.close(ignored);
    // The pending read ends first, so every chunk it took is given before the end.
    if (reading_) {
      out_.cancel(ignored);
    } else {
      Finish();
    }
  }

  // What the child wrote before it ended, then its end.
  void Finish() {
    if (out_.is_open()) {
      const int fd = out_.native_handle();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // Bounded: a grandchild that kept the pipe could write forever.
      for (int i = 0; i < 64; ++i) {
        // At most 64 reads of 256 KiB, 16 MiB in total, against a requested pipe size of 1 MiB. An
        // interrupted read uses up one of the 64 turns.
        ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (callbacks_.on_output) {
          callbacks_.on_output(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
        }
      }
      boost::system::error_code ignored;
      out_.close(ignored);
    }
    // Both callbacks leave the object before on_exit runs, which releases what on_output captured
    // and keeps the end from being reported twice.
    auto on_exit = std::move(callbacks_.on_exit);
    callbacks_ = {};
    if (on_exit) on_exit(status_);
  }

  const pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor out_;
  std::vector<char> buffer_;
  ProcessSpawner::Callbacks callbacks_;
  bool reading_ = false;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace

PosixProcessSpawner::PosixProcessSpawner(asio::any_io_executor ex) : ex_(std::move(ex)) {}

// On failure the callbacks are dropped without being called, so the caller has to act on the
// returned error itself.
base::Result<std::shared_ptr<ChildProcess>> PosixProcessSpawner::Spawn(
    const std::string& executable, const std::vector<std::string>& args, Callbacks callbacks) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs the application starts; the dup2 copies
  // made in the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error::Wrap("create pipe", base::Error::FromErrno(errno));
  }
  ::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Nothing else of the application's reaches the daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the blocked mask survive an exec. Without this reset, a SIGTERM blocked in
  // the application would stay blocked in the daemon, and Terminate would not end it.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv holds raw pointers into these strings, so storage is filled before the first pointer is
  // taken and must outlive the posix_spawn call.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(executable);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, hence rc and not errno. The parent's write end is
  // closed before this test on both paths; while it stayed open, the pipe could not report its
  // end.
  if (rc != 0) {
    ::close(fds[0]);
    return base::Error::Wrap("start " + executable, base::Error::FromErrno(rc));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Unwatchable: it must not run on unsupervised.
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return base::Error::Wrap("watch the child", base::Error::FromErrno(err));
  }
  auto child = std::make_shared<PosixChild>(ex_, pid, pidfd, fds[0], std::move(callbacks));
  child->Begin();
  return std::shared_ptr<ChildProcess>(child);
}

std::shared_ptr<DaemonProcessManager> DaemonProcessManager::Create(Options options) {
  return std::shared_ptr<DaemonProcessManager>(new DaemonProcessManager(std::move(options)));
}

DaemonProcessManager::DaemonProcessManager(Options options) : options_(std::move(options)) {}

DaemonProcessManager::~DaemonProcessManager() {
  restart_task_.Cancel();
}

// For /opt/app/gui the first candidate is /opt/app/corvane-sdwan. A self_exe without a slash skips
// that step.
std::string DaemonProcessManager::FindDaemonBinary(const std::string& self_exe,
                                                   const std::string& libexec_dir) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (auto slash = self_exe.rfind('/'); slash != std::string::npos) {
    std::string beside = self_exe.substr(0, slash + 1) + "corvane-sdwan";
    if (executable(beside)) return beside;
  }
  if (!libexec_dir.empty()) {
    std::string installed = libexec_dir + "/corvane-sdwan";
    if (executable(installed)) return installed;
  }
  return {};
}

base::Result<bool> DaemonProcessManager::IsSocketListening(const std::string& path) {
  sockaddr_un addr{};
  // The extra byte is for the terminating NUL: with Linux's 108-byte sun_path, a path of 107 bytes
  // fits and one of 108 is refused. addr starts zeroed, so the memcpy below needs no terminator of
  // its own.
  if (path.size() + 1 > sizeof addr.sun_path) {
    return base::Error::New(
        base::Sprintf("socket path is %d bytes, longer than the %d a socket "
                      "address holds",
                      path.size() + 1, sizeof addr.sun_path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A Unix socket's connect answers at once: nothing to wait for.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

bool DaemonProcessManager::Listening(const std::string& path) {
  auto listening = IsSocketListening(path);
  return listening && *listening;
}

void DaemonProcessManager::Start() {
  stopping_ = false;
  current_delay_ = 1.0;
  if (options_.binary_path.empty()) {
    options_.logger.Error("daemon_process.launch.skipped", {{"reason", "binary_not_found"}});
    return;
  }
  const std::string path = SocketPath();
  auto listening = IsSocketListening(path);
  if (!listening) {
    // The daemon could not bind it either; probing a shortened path would find another file,
    // and removing that would take the socket of a live daemon away.
    options_.logger.Error("daemon_process.launch.skipped", {{"reason", "socket_path_too_long"},
                                                            {"err", listening.error().Message()}});
    return;
  }
  if (*listening) {
    options_.logger.Info("daemon_process.launch.skipped",
                         {{"reason", "existing_daemon"}, {"action", "reuse_and_monitor"}});
    MonitorReusedDaemon();
    return;
  }
  CleanupStaleSocket(path);
  Launch();
}

void DaemonProcessManager::CleanupStaleSocket(const std::string& path) {
  // lstat looks at the entry itself, so a dangling link counts as present. A missing entry returns
  // without a log line.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) == 0) {
    options_.logger.Info("daemon_process.stale_socket.dropped");
  } else {
    options_.logger.Error("daemon_process.stale_socket.remove_failed",
                          {{"err", base::Error::FromErrno(errno).Message()}});
  }
}

void DaemonProcessManager::MonitorReusedDaemon() {
  restart_task_.Cancel();
  std::weak_ptr<DaemonProcessManager> weak = weak_from_this();
  Clock* clock = options_.boot;
  // The task holds a weak pointer and its own copy of the clock pointer, so a sleeping monitor
  // does not keep the manager alive.
  restart_task_ = MainTask::Start(options_.executor, [weak, clock]() -> asio::awaitable<void> {
    for (;;) {
      co_await clock->Sleep(kMonitorInterval);
      auto self = weak.lock();
      if (!self || self->stopping_) co_return;
      const std::string path = self->SocketPath();
      if (self->Listening(path)) continue;
      self->options_.logger.Error("daemon_process.stopped",
                                  {{"reason", "reused_socket_gone"}, {"action", "launch"}});
      self->CleanupStaleSocket(path);
      // The monitor ends after this, since a launched child reports its own end through on_exit.
      self->Launch();
      co_return;
    }
  });
}

void DaemonProcessManager::Launch() {
  const std::string path = SocketPath();
  std::vector<std::string> args = {"-socket", path, "-exit-with-parent"};
  // A new forwarder for each launch, so an unfinished line of one child is not joined to the first
  // output of the next.
  auto forwarder =
      std::make_shared<DaemonLogForwarder>(options_.daemon_logger, options_.daemon_log);
  // The manager owns the child and the child owns these callbacks; a shared_ptr here would close
  // that circle.
  std::weak_ptr<DaemonProcessManager> weak = weak_from_this();
  ProcessSpawner::Callbacks callbacks;
  callbacks.on_output = [forwarder](std::string_view chunk) { forwarder->Consume(chunk); };
  callbacks.on_exit = [forwarder, weak](int status) {
    forwarder->Flush();
    if (auto self = weak.lock()) self->HandleCrash(status);
  };
  auto child = options_.spawner->Spawn(options_.binary_path, args, std::move(callbacks));
  if (!child) {
    options_.logger.Error("daemon_process.launch_failed", {{"err", child.error().Message()}});
    // A failed spawn calls no on_exit, so the retry has to be scheduled here.
    ScheduleRestart();
    return;
  }
  process_ = std::move(*child);
  options_.logger.Debug("daemon_process.started", {{"pid", process_->Pid()}});
}

void DaemonProcessManager::HandleCrash(int status) {
  if (stopping_) return;
  options_.logger.Error(
      "daemon_process.stopped",
      {{"reason", "unexpected_exit"}, {"exit_status", status}, {"action", "restart"}});
  ScheduleRestart();
}

void DaemonProcessManager::ScheduleRestart() {
  if (stopping_) return;
  // The wait uses the old value and the doubled one is stored for the next time: after a wait of
  // 16, min(32, 30) stores 30, and min(60, 30) keeps it there.
  const double delay = current_delay_;
  current_delay_ = std::min(2 * delay, kMaxDelaySeconds);
  options_.logger.Error("daemon_process.launch.retrying", {{"delay_s", Fixed(delay, 6)}});
  auto self = shared_from_this();
  Clock* clock = options_.boot;
  restart_task_ =
      MainTask::Start(options_.executor, [self, clock, delay]() -> asio::awaitable<void> {
        co_await clock->Sleep(
            std::chrono::duration_cast<Duration>(std::chrono::duration<double>(delay)));
        if (self->stopping_) co_return;
        self->Launch();
      });
}

void DaemonProcessManager::Stop() {
  // Set before the signal is sent, because the child's exit arrives later through on_exit, and
  // HandleCrash would otherwise launch it again.
  stopping_ = true;
  restart_task_.Cancel();
  restart_task_ = MainTask();
  if (process_) {
    process_->Terminate();
    process_.reset();
  }
  options_.logger.Debug("daemon_process.stopped", {{"reason", "requested"}});
}

}  // namespace corvane::app
