// corvane-sdwan: flag parsing and mode dispatch only.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "dnsos/resolver.h"
#include "managed/connlog_target.h"
#include "paths/paths.h"
#include "runtime/daemon.h"
#include "runtime/deregister.h"
#include "runtime/direct.h"
#include "runtime/kube_writer.h"
#include "runtime/modes.h"
#include "runtime/network_config.h"
#include "runtime/parent_watch.h"
#include "runtime/process.h"
#include "svclog/svclog.h"

namespace {

using namespace corvane;
namespace log = base::log;

// An unset variable and an empty one both give "". The null check is needed because a string must
// not be built from a null pointer.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes straight to the descriptor, unbuffered, and ignores the outcome. The "!" is there because
// GCC still warns about an unused result under a plain cast to void.
void Stderr(const std::string& text) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The connection-log check shared by daemon and direct mode; exits with status 2 on error.
bool ConnectionLogSwitch(const std::string& target, bool& enabled) {
  // On a bad target the error is logged, enabled keeps its value and false is returned; both
  // callers turn that into status 2.
  auto parsed = managed::ParseConnectionLogTarget(target);
  if (!parsed) {
    log::Error("conn_log.config.invalid", {{"err", parsed.error()}});
    return false;
  }
  enabled = *parsed;
  return true;
}

// Returns the process's exit status: 0 after help or version, 2 for bad arguments or settings,
// otherwise whatever the chosen mode's function returns. Everything that can be checked from the
// flags alone is checked before a mode starts.
int Main(int argc, char** argv) {
  // The path of this executable, before anything can change the working folder: a root daemon
  // starts it again as another user to write that user's kubeconfig.
  runtime::RecordSelfExecutable();
  const std::string version = runtime::NormalizeVersion(runtime::BuildVersion());
  dnsos::InstallProcessResolver();

  // argc can be 0, in which case argv[0] is null and the fixed name is used.
  base::FlagSet flags(argc > 0 ? argv[0] : "corvane-sdwan");
  // The flag calls return pointers, not values, so they are read only after Parse has succeeded
  // below.
  std::string* mode =
      flags.String("mode", "daemon", "run mode: daemon | direct | keygen | deregister");
  bool* show_version = flags.Bool("version", false, "print daemon version and exit");
  std::string* log_level = flags.String("log-level", "info", "log level (debug|info|warn|error)");
  std::string* socket = flags.String(
      "socket", "",
      "unix socket path (default /run/corvane/daemon.sock on Linux, or a path in the user "
      "directory when running as non-root with -tun off)");
  // The environment value is only the flag's default, so the command line wins: with
  // CORVANE_MANAGED_STATE=/a and -managed-state /b the directory is /b.
  std::string* managed_state =
      flags.String("managed-state", EnvOr("CORVANE_MANAGED_STATE"), "directory holding state.json");
  // This flag and the four proxy flags after it default to empty instead of to their environment
  // variable, because a config file takes part too; daemon mode combines the sources in
  // LoadNetworkSettings.
  std::string* tun =
      flags.String("tun", "",
                   "on|off: off runs userspace mode, which creates no TUN, leaves system DNS and "
                   "routes untouched and sends traffic into the tunnel through "
                   "-http-proxy/-socks5-proxy (CORVANE_TUN)");
  std::string* http_proxy =
      flags.String("http-proxy", "",
                   "local HTTP proxy listen address, such as 127.0.0.1:9999; empty disables it "
                   "(CORVANE_HTTP_PROXY)");
  std::string* socks5_proxy =
      flags.String("socks5-proxy", "",
                   "local SOCKS5 proxy listen address, such as 127.0.0.1:1080; empty disables it "
                   "(CORVANE_SOCKS5_PROXY)");
  std::string* proxy_allow_remote =
      flags.String("proxy-allow-remote", "",
                   "on|off: on lets the proxies listen on addresses other than loopback, such as "
                   "0.0.0.0:9999; anyone who reaches the port then uses this device's access "
                   "(CORVANE_PROXY_ALLOW_REMOTE, default off)");
  std::string* proxy_direct = flags.String(
      "proxy-direct", "",
      "on|off: on lets the proxies connect to destinations outside the Corvane network "
      "through the host network; with proxy-allow-remote this needs "
      "CORVANE_PROXY_AUTH=user:password (CORVANE_PROXY_DIRECT, default off)");
  std::string* network_config =
      flags.String("network-config", "",
                   "network mode config file (JSON keys tun, http-proxy, socks5-proxy, "
                   "proxy-allow-remote, proxy-direct), overridden by flags and environment "
                   "variables; defaults to /etc/corvane/network-config.json, or "
                   "~/.config/corvane/network-config.json for non-root");
  std::string* advertise_routes =
      flags.String("advertise-routes", EnvOr("CORVANE_ADVERTISE_ROUTES"),
                   "comma-separated subnet route CIDRs to advertise (direct mode subnet router; "
                   "delivered through the netmap after controlplane approval)");
  bool* accept_dns =
      flags.Bool("accept-dns", true,
                 "take over system DNS configuration (Linux daemon and direct mode: writes "
                 "resolv.conf or configures systemd-resolved; false leaves system DNS untouched)");
  std::string* metrics_addr =
      flags.String("metrics-addr", EnvOr("CORVANE_METRICS_ADDR"),
                   "Prometheus /metrics listen address in daemon mode: localhost, a loopback or a "
                   "private IP with a port; empty disables it");
  std::string* connection_log = flags.String(
      "connection-log", EnvOr("CORVANE_CONNECTION_LOG"),
      "write one JSON line per connection event to stdout in daemon and direct mode: stdout or "
      "empty to disable (CORVANE_CONNECTION_LOG)");
  bool* exit_with_parent = flags.Bool(
      "exit-with-parent", false,
      "exit when the parent process exits (for the daemon the desktop app starts; leave off "
      "under systemd, where the PPID is always 1)");

  // Skips the program name. With argc 0 both ends are argv and the list is empty, where a fixed +1
  // would start past the end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Error err = flags.Parse(args)) {
    // A help request arrives as an error value, so it is singled out before the general case and
    // ends with status 0.
    if (err.Is(base::FlagSet::ErrHelp)) {
      Stderr(flags.Usage());
      return 0;
    }
    Stderr(err.Message() + "\n" + flags.Usage());
    return 2;
  }
  // Parsing stops at the first word that is not a flag; no mode takes words, so one is a
  // mistake (a misspelt flag or mode) rather than something to ignore.
  if (!flags.Args().empty()) {
    Stderr(base::Sprintf("unexpected argument %q\n", flags.Args().front()) + flags.Usage());
    return 2;
  }

  // Comes before the level and mode checks, so -version prints and returns 0 even next to an
  // invalid -mode.
  if (*show_version) {
    const std::string line = base::Sprintf("corvane-sdwan %s\n", version);
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    return 0;
  }
  // Up to the SetDefault call below, errors go out as plain text, since the log handler is not
  // installed yet.
  auto level = runtime::ParseLogLevel(*log_level);
  if (!level) {
    Stderr(base::Sprintf("error: %s\n", level.error()));
    return 2;
  }
  // Must stay ahead of the dispatch: the last return in this function takes any mode that has no
  // branch of its own, so a misspelt one has to be stopped here.
  if (base::Error err = runtime::ValidateMode(*mode)) {
    Stderr(base::Sprintf("error: %s\n", err));
    return 2;
  }
  // Logs go to standard error, which leaves standard output to the connection log, the keygen
  // output and the kubeconfig response.
  log::SetDefault(svclog::NewHandler(STDERR_FILENO, *level));

  // Lives until the process ends; the watch sends SIGTERM to this process.
  runtime::ParentWatch parent_watch;
  // Assigned to the outer variable because a watch declared inside the if would be destroyed
  // before the mode runs. Set up ahead of the dispatch, it covers every mode.
  if (*exit_with_parent) parent_watch = runtime::ExitWithParent(base::Context::Background());

  bool connection_log_on = false;
  if (*mode == "daemon") {
    if (!ConnectionLogSwitch(*connection_log, connection_log_on)) return 2;
    const std::string config_path =
        network_config->empty() ? runtime::DefaultNetworkConfigPath() : *network_config;
    // The flag set goes in together with the five pointers to form the command-line layer, which
    // is then resolved against the file at config_path. A failure ends with status 2 before the
    // daemon starts.
    auto networking = runtime::LoadNetworkSettings(
        config_path, runtime::NetworkConfigFlagLayer(
                         flags, {tun, http_proxy, socks5_proxy, proxy_allow_remote, proxy_direct}));
    if (!networking) {
      log::Error("network_config.invalid", {{"err", networking.error()}});
      return 2;
    }
    // Has to precede the DefaultSocketPath call below, which reads this process-wide setting back
    // through UserspaceMode() when -socket is empty.
    runtime::SetUserspaceMode(networking->config.Userspace());
    runtime::DaemonInputs in;
    in.socket_path =
        socket->empty() ? runtime::DefaultSocketPath(runtime::UserspaceMode()) : *socket;
    in.state_dir = *managed_state;
    in.labels = runtime::ProcessLabels();
    in.version = version;
    in.accept_dns = *accept_dns;
    in.metrics_addr = *metrics_addr;
    in.connection_log = connection_log_on;
    // Moved out last; networking must not be read after this line.
    in.networking = std::move(*networking);
    return runtime::RunDaemon(std::move(in));
  }
  // The socket, metrics and network flags are not passed on in this mode, while advertise-routes
  // is used only here.
  if (*mode == "direct") {
    runtime::DirectInputs in;
    in.labels = runtime::ProcessLabels();
    if (!ConnectionLogSwitch(*connection_log, connection_log_on)) return 2;
    in.state_dir = *managed_state;
    in.advertise_routes = *advertise_routes;
    in.accept_dns = *accept_dns;
    in.connection_log = connection_log_on;
    in.version = version;
    return runtime::RunDirect(std::move(in));
  }
  if (*mode == "keygen") return runtime::RunKeygen(STDOUT_FILENO);
  if (*mode == "deregister") {
    std::string state_dir = *managed_state;
    // An explicit state directory wins; otherwise it is derived from the socket path, given or
    // default. The default is asked for with false because this mode never resolves -tun, so a
    // daemon using another location is reached by passing -managed-state or -socket.
    if (state_dir.empty()) {
      const std::string sock = socket->empty() ? runtime::DefaultSocketPath(false) : *socket;
      state_dir = paths::StateDirFor(sock);
    }
    // The callback writes exactly the bytes it receives and adds no newline.
    return runtime::RunDeregister(state_dir, version, [](std::string_view line) {
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
    });
  }
  // kubeconfig-write: nothing but the response goes to standard output.
  return runtime::RunKubeconfigWrite(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
  return Main(argc, argv);
}
