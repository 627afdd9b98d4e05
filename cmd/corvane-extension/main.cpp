// corvane-extension: the tunnel host. It opens the TUN, hands the daemon its packet channel
// over <shared>/ext_ctrl.sock, pumps packets both ways and reports which program opens each
// overlay connection on flow_id.sock.
//
//   corvane-extension -tun corvane0 -control /run/corvane-extension/control.sock
//   corvane-extension -tun corvane0 [-console-user NAME] [-shared-dir DIR]
//
// With -control the application (and scripts/extension-ctl) drive it over a Unix socket that
// root and the console user may use (extshared/control_protocol.h has the requests): start,
// stop and settings messages for the packet tunnel, start and stop of the app-traffic
// reporter, the console user's saved configurations (kept in -state-dir), status and events.
// A saved packet-tunnel configuration with on-demand on is started by the host itself while
// its tunnel is down. A start puts addresses, routes and DNS on the TUN; a stop removes them.
// Without -control the tunnel starts at once with no interface settings (the caller
// configures the TUN) and the flow reporter runs for as long as the host does.
//
// -console-user names the console user on a machine without a seat (headless); -shared-dir
// puts the shared folder elsewhere than the user's ~/.local/share/net.corvane.Corvane.
// SIGTERM or SIGINT stops the tunnel and records the stop in "tunnel_stop_reason".

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "base/task_group.h"
#include "dnsos/resolved_bus.h"
#include "extension/flow_reporter.h"
#include "extension/host_service.h"
#include "extension/log_handler.h"
#include "extension/provider.h"
#include "extension/shared_directory.h"
#include "extension/tunnel_host.h"
#include "extension/unix_socket.h"
#include "extshared/stop_reason.h"

namespace {

using namespace corvane;

using extshared::kStopProviderFailed;
using extshared::kStopUserInitiated;

constexpr int kTunQueueLength = 1000;

base::Result<int> OpenTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Error::Wrap("open /dev/net/tun", base::Error::FromErrno(errno));
  ifreq ifr{};
  // Virtio-net headers: the channel then carries the TUN's segmentation packets whole.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (name.size() >= IFNAMSIZ) {
    ::close(fd);
    return base::Error::New("tun name too long");
  }
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Error::Wrap("TUNSETIFF", base::Error::FromErrno(e));
  }
  // One thread reads this TUN and hands each batch on across the channel: a queue twice the
  // TUN's default rides out the moments that thread is not running, where 500 packets of a
  // small-datagram flood are gone in about a millisecond.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifr.ifr_qlen = kTunQueueLength;
    if (::ioctl(s, SIOCSIFTXQLEN, &ifr) != 0) {
      base::log::Warn("tunnel_provider.tun.queue_length_failed", {{"errno", errno}});
    }
    ::close(s);
  }
  return fd;
}

void RecordStop(int reason) {
  auto dir = extension::DaemonSharedDirectory::ForConsoleUser();
  if (!dir) return;
  extshared::TunnelStopReasonStore(dir->path).Record(reason, dir->uid,
                                                     base::SystemTime::clock::now());
}

// The control socket at path (an old one removed first), or an error. Everyone may connect;
// the service answers only root and the console user, whom it tells by their credentials.
base::Result<int> ListenControl(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::Error::New("control path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Its folder is made here when missing (/run starts empty at every boot), open to the
  // console user's way in and writable by root alone.
  if (base::Error err = base::MkdirAll(base::Dirname(path), 0755))
    return base::Errorf("control socket folder: %w", err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Wrap("control socket", base::Error::FromErrno(errno));
  ::unlink(path.c_str());
  const mode_t old = ::umask(0111);
  const int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  ::umask(old);
  if (r != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return base::Error::Wrap("control socket " + path, base::Error::FromErrno(r != 0 ? e : errno));
  }
  return fd;
}

// The control socket's mode: each connection is served on a thread of its own, so a stop is
// answered while a start waits for the daemon.
int RunControlled(base::Runtime& rt, const std::string& tun_name, const std::string& control,
                  const std::string& dns_state, const std::string& resolv_conf,
                  const std::string& state_dir, bool named_console_user, sigset_t& signals) {
  auto listen_fd = ListenControl(control);
  if (!listen_fd) {
    base::log::Error("tunnel_provider.control_socket.failed", {{"err", listen_fd.error()}});
    return 1;
  }
  if (!dns_state.empty()) {
    const std::string parent = dns_state.substr(0, dns_state.rfind('/'));
    if (!parent.empty()) ::mkdir(parent.c_str(), 0700);
  }
  extension::LinuxSettingsApplier applier(tun_name, {.use_resolved = dnsos::ResolvedRunning(),
                                                     .dns_state_path = dns_state,
                                                     .resolv_conf_path = resolv_conf});
  // A run killed while its DNS was in resolv.conf left it changed: put it back first.
  if (base::Error err = applier.RecoverDNS())
    base::log::Warn("tunnel_provider.dns.recover_failed", {{"err", err}});
  auto clock = extension::NewLoopExitClock(rt.Io());
  {
    extension::HostService::Options options;
    options.tunnel.open_tun = [tun_name] { return OpenTun(tun_name); };
    options.tunnel.applier = &applier;
    options.tunnel.clock = clock.get();
    options.configurations_folder = base::JoinPath(state_dir, "configurations");
    options.watch_logins = !named_console_user;
    extension::HostService service(rt, options);
    // Ready only now: what a killed run left is put back before anyone is told to go on.
    base::log::Info("tunnel_provider.control_socket.listening", {{"path", control}});
    service.Evaluate();

    std::atomic<bool> stopping{false};
    std::thread signal_watch([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      stopping = true;
      ::shutdown(*listen_fd, SHUT_RDWR);
    });
    while (!stopping) {
      const int c = ::accept4(*listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors for a moment: the connections being served give theirs back.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        break;
      }
      service.Accept(c);
    }
    service.Shutdown(kStopUserInitiated);
    ::kill(::getpid(), SIGTERM);
    signal_watch.join();
  }
  ::close(*listen_fd);
  ::unlink(control.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("corvane-extension");
  std::string* tun_name = flags.String("tun", "corvane0", "the TUN interface to own");
  std::string* console_user =
      flags.String("console-user", "", "the console user, for a machine without a seat");
  std::string* shared_dir =
      flags.String("shared-dir", "", "the shared folder (default: the console user's)");
  std::string* control =
      flags.String("control", "", "the control socket (empty: start at once, no settings)");
  std::string* dns_state =
      flags.String("dns-state", "/var/lib/corvane-extension/dns-state.json",
                   "where resolv.conf's old text is kept while ours is in (without resolved)");
  std::string* resolv_conf =
      flags.String("resolv-conf", "/etc/resolv.conf", "the resolver file (without resolved)");
  std::string* state_dir = flags.String("state-dir", "/var/lib/corvane-extension",
                                        "where the saved tunnel configurations are kept");
  base::log::SetDefault(extension::NewLogHandler(
      base::FdSink(2), ::getenv("CORVANE_DEBUG") ? base::LogLevel::kDebug : base::LogLevel::kInfo));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = flags.Parse(args)) {
    std::fprintf(stderr, "%s\n%s", err.Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (!console_user->empty()) {
    extension::DaemonSharedDirectory::SetOverride(
        extension::DaemonSharedDirectory::Override{*console_user, *shared_dir});
  }

  // Every send says MSG_NOSIGNAL; this keeps a write to a gone peer an error everywhere else.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto rt = base::Runtime::Start(2);
  if (!rt) {
    base::log::Error("tunnel_provider.start.failed", {{"err", rt.error()}});
    return 1;
  }
  if (!control->empty()) {
    const int code = RunControlled(**rt, *tun_name, *control, *dns_state, *resolv_conf, *state_dir,
                                   !console_user->empty(), signals);
    (*rt)->Shutdown();
    base::log::Info("tunnel_provider.stopped", {{"code", code}});
    return code;
  }
  auto tun = OpenTun(*tun_name);
  if (!tun) {
    base::log::Error("tunnel_provider.start.failed", {{"err", tun.error()}});
    return 1;
  }

  int exit_code = 0;
  {
    base::TaskGroup tasks((*rt)->Io().get_executor(), base::Context::Background(), "flow_identity");
    extension::FlowSource flows(tasks);
    // The tunnel ends through a signal or through its own cancellation; whichever comes first.
    std::promise<base::Error> ended;
    auto ended_result = ended.get_future();
    std::once_flag end_once;
    auto end = [&](base::Error err) {
      std::call_once(end_once, [&] { ended.set_value(std::move(err)); });
    };
    extension::PacketTunnelProvider::Hooks hooks;
    hooks.clear_network_settings = [](std::function<void()> done) { done(); };
    hooks.cancel_tunnel = [&](base::Error err) { end(std::move(err)); };
    hooks.on_syn = [&flows](const extension::OutboundSyn& syn) { flows.Note(syn); };
    extension::PacketTunnelProvider provider(**rt, hooks);

    std::thread signal_watch([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      end(base::Error());
    });

    if (base::Error err = provider.Start(*tun)) {
      base::log::Error("tunnel_provider.start.failed", {{"err", err.Message()}});
      exit_code = 1;
    } else {
      base::log::Info("tunnel_provider.start.completed", {{"tun", *tun_name}});
      err = ended_result.get();
      if (err) {
        base::log::Error("tunnel_provider.tunnel.cancelled", {{"err", err.Message()}});
        exit_code = 1;
      }
      provider.Stop();
      RecordStop(err ? kStopProviderFailed : kStopUserInitiated);
    }
    // Wake the signal thread when the tunnel ended on its own.
    ::kill(::getpid(), SIGTERM);
    signal_watch.join();
    tasks.Stop();
  }
  (*rt)->Shutdown();
  base::log::Info("tunnel_provider.stopped", {{"code", exit_code}});
  return exit_code;
}
