/*
 * Gives the daemon's entry its process-level helpers: input checks, environment access, file modes
 * and default paths. TakeEnv and ProcessLabels work on the process-wide environ, while the default
 * paths depend on the effective user and the home folder. The network watch is the part with a
 * thread: it polls a netlink listener and an eventfd, and the function handed to the caller writes
 * to the eventfd to end it.
 */
#include "runtime/process.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/labels.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "netlink/rtnl.h"
#include "paths/paths.h"

extern char** environ;

namespace corvane::runtime {

namespace log = base::log;

std::string_view BuildVersion() {
  return CORVANE_VERSION;
}

std::string NormalizeVersion(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return "0.0.0-dev";
  // One letter goes at most: " V1.4.0" gives "1.4.0", while "vv2" gives "v2".
  if (v[0] == 'v' || v[0] == 'V') v.remove_prefix(1);
  return std::string(v);
}

base::Result<base::LogLevel> ParseLogLevel(std::string_view text) {
  const std::string v = base::ToLower(base::TrimSpace(text));
  if (v == "debug") return base::LogLevel::kDebug;
  if (v == "info") return base::LogLevel::kInfo;
  if (v == "warn") return base::LogLevel::kWarn;
  if (v == "error") return base::LogLevel::kError;
  // The message quotes the text as it was given, not the trimmed lower-case copy.
  return base::Errorf("invalid -log-level %q: use debug, info, warn or error", text);
}

base::Error ValidateMode(std::string_view mode) {
  for (std::string_view m : {"daemon", "direct", "keygen", "deregister", "kubeconfig-write"})
    if (mode == m) return {};
  return base::Errorf("unknown -mode %q: use daemon, direct, keygen or deregister", mode);
}

// The walk over environ takes no lock, so no other thread may change the environment during the
// call.
std::string TakeEnv(const char* name) {
  const std::size_t len = std::strlen(name);
  std::string value;
  std::vector<char*> entries;
  // The '=' test keeps longer names out: for TOKEN, the entry TOKEN_FILE=x matches the first five
  // bytes but has '_' at index 5. Entries are gathered before unsetenv, which takes them out of
  // the array.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') entries.push_back(*e);
  // With duplicate entries the first one supplies the value. It is copied here because the wipe
  // below zeroes them all.
  if (!entries.empty()) value = entries.front() + len + 1;
  ::unsetenv(name);
  // unsetenv only drops the pointers; the bytes (in the initial environment block that
  // /proc/<pid>/environ shows) stay. glibc never frees environment strings, so wiping is safe.
  for (char* e : entries) ::explicit_bzero(e, std::strlen(e));
  return value;
}

std::map<std::string, std::string> ProcessLabels() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  agent::Labels labels = agent::LabelsFromEnviron(env);
  for (const auto& r : labels.rejections)
    log::Warn("managed.labels.rejected", {{"name", r.name}, {"reason", r.reason}});
  if (!labels.accepted.empty()) {
    // Only the keys go to the log, not the label values.
    std::vector<std::string> keys;
    for (const auto& [k, v] : labels.accepted) keys.push_back(k);
    log::Info("managed.labels.applied", {{"keys", std::move(keys)}});
  }
  // A struct member is not moved implicitly on return; without std::move the map would be copied.
  return std::move(labels.accepted);
}

base::Error PrepareDaemonDirs(const std::string& socket_path, const std::string& /*stateDir*/) {
  // The state directory is created when the state is first written.
  return base::MkdirAll(base::Dirname(socket_path), 0700);
}

base::Error SecureDaemonSocket(const std::string& socket_path) {
  // The socket file must already exist, so this belongs after the bind.
  if (::chmod(socket_path.c_str(), 0600) != 0)
    return base::Errorf("chmod 0600: %w", base::Error::FromErrno(errno));
  return {};
}

std::string CurrentHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // The strings in pw point into buf, so the folder is copied into the returned string before buf
  // goes. A user without an entry gives result 0 with found null, hence both tests.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string DefaultSocketPath(bool userspace) {
  return paths::SocketPathFor(CurrentHome(), ::geteuid() == 0, userspace);
}

std::string DaemonSharedPath(const std::string& socket_path, std::string_view name) {
  return base::JoinPath(base::Dirname(socket_path), name);
}

std::string DefaultNetworkConfigPath() {
  if (::geteuid() == 0) return "/etc/corvane/network-config.json";
  const std::string home = CurrentHome();
  if (home.empty()) return "/etc/corvane/network-config.json";
  return base::JoinPath(home, ".config/corvane/network-config.json");
}

namespace {

struct NetworkWatch {
  std::unique_ptr<netlink::ChangeListener> listener;
  int wake = -1;
  std::thread thread;
  std::once_flag stopped;

  ~NetworkWatch() {
    if (wake >= 0) ::close(wake);
  }

  void Run(const std::function<void()>& on_change, base::Duration settle) {
    const int settle_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(settle).count());
    bool pending = false;
    for (;;) {
      pollfd fds[2] = {{listener->Fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      // Idle, poll waits without limit; with a change pending it waits settle_ms, and each wake-up
      // starts that wait afresh. With 500 ms, changes at 0, 300 and 700 ms give one report at
      // about 1200 ms.
      const int n = ::poll(fds, 2, pending ? settle_ms : -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop signal is tested before the listener, so a burst still pending at that point is
      // dropped without a report.
      if (n < 0 || fds[1].revents) return;
      if (n == 0) {  // quiet for settle: report the burst once
        pending = false;
        on_change();
        continue;
      }
      if (listener->Drain()) pending = true;
    }
  }
};

}  // namespace

std::function<void()> StartNetworkWatch(std::function<void()> on_change, base::Duration settle) {
  auto w = std::make_shared<NetworkWatch>();
  auto listener = netlink::ChangeListener::Open();
  w->wake = ::eventfd(0, EFD_CLOEXEC);
  if (!listener || w->wake < 0) {
    log::Warn("network.watch.unavailable",
              {{"err", listener ? base::Error::FromErrno(errno) : listener.error()}});
    // Callers get a callable operation even without a watch, so they need no test before stopping.
    return [] {};
  }
  w->listener = std::move(*listener);
  // The thread's own reference to w keeps the listener and eventfd open while it polls. on_change
  // runs on this thread, so it must not call the stop operation, which would join the thread from
  // itself.
  w->thread = std::thread([w, fn = std::move(on_change), settle] { w->Run(fn, settle); });
  return [w] {
    // A second caller arriving during the stop waits here until the first has joined the thread.
    std::call_once(w->stopped, [&] {
      const std::uint64_t one = 1;
      (void)!::write(w->wake, &one, sizeof one);
      if (w->thread.joinable()) w->thread.join();
    });
  };
}

}  // namespace corvane::runtime
