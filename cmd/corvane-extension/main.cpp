// corvane-extension: the tunnel host. It opens the TUN, hands the daemon its packet channel
// over <shared>/ext_ctrl.sock, pumps packets both ways and reports which program opens each
// overlay connection on flow_id.sock.
//
//   corvane-extension -tun corvane0 -control /run/corvane/extension.sock
//   corvane-extension -tun corvane0 [-console-user NAME] [-shared-dir DIR]
//
// With -control the application drives it over a root-only Unix socket, one request per
// connection (the client shuts its sending side down after the request; the reply follows,
// then the end):
//   "start\n" + {"options": {...}, "providerConfiguration": {...}}
//                                  reply "ok", "error:bad-settings" or "error:..."
//   "stop <reason>\n"                                                reply "ok"
//   "message\n" + tunnel settings JSON       reply "ok", "error:bad-settings" or "error:..."
// A start puts addresses, routes and DNS on the TUN; a stop removes them. Without -control
// the tunnel starts at once with no interface settings (the caller configures the TUN).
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
#include <cstring>
#include <future>
#include <string>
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
#include "extension/log_handler.h"
#include "extension/provider.h"
#include "extension/shared_directory.h"
#include "extension/stop_reason.h"
#include "extension/tunnel_host.h"
#include "extension/unix_socket.h"

namespace {

using namespace corvane;

// The platform's stop reasons as the application reads them.
constexpr int kStopUserInitiated = 1;
constexpr int kStopProviderFailed = 2;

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
  return fd;
}

void RecordStop(int reason) {
  auto dir = extension::DaemonSharedDirectory::ForConsoleUser();
  if (!dir) return;
  extension::TunnelStopReasonStore(dir->path).Record(reason, dir->uid,
                                                     base::SystemTime::clock::now());
}

constexpr std::size_t kMaxRequest = 1 << 20;

// A root-only listening socket at path (an old one removed first), or -1.
base::Result<int> ListenControl(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::Error::New("control path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Its folder is made here (root's alone) when missing: /run starts empty at every boot.
  if (base::Error err = base::MkdirAll(base::Dirname(path), 0700))
    return base::Errorf("control socket folder: %w", err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Wrap("control socket", base::Error::FromErrno(errno));
  ::unlink(path.c_str());
  const mode_t old = ::umask(0177);
  const int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  ::umask(old);
  if (r != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return base::Error::Wrap("control socket " + path, base::Error::FromErrno(r != 0 ? e : errno));
  }
  return fd;
}

std::string ReadRequest(int fd) {
  std::string req;
  char buf[4096];
  while (req.size() <= kMaxRequest) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request of the control socket, answered on fd.
std::string Serve(extension::TunnelHost& host, bool& started, const std::string& req) {
  if (req.size() > kMaxRequest) return "error:request too large";
  const std::size_t nl = req.find('\n');
  const std::string command = req.substr(0, nl);
  const std::string body = nl == std::string::npos ? "" : req.substr(nl + 1);
  if (command == "start") {
    auto parsed = body.empty() ? std::optional<extension::StartRequest>(extension::StartRequest{})
                               : extension::ParseStartRequest(body);
    if (!parsed) return "error:bad-request";
    if (started) return "error:already started";
    if (base::Error err = host.StartTunnel(*parsed)) return "error:" + err.Message();
    started = true;
    return "ok";
  }
  if (command.rfind("stop", 0) == 0) {
    int reason = 0;
    if (command.size() > 5 && command[4] == ' ') reason = std::atoi(command.c_str() + 5);
    host.StopTunnel(reason);
    started = false;
    return "ok";
  }
  if (command == "message") return host.HandleAppMessage(body);
  return "error:unknown command";
}

// The control socket's mode: requests are served one at a time on this thread, so a start
// that waits for the daemon holds the rest back, as the platform's own calls would be queued.
int RunControlled(base::Runtime& rt, const std::string& tun_name, const std::string& control,
                  const std::string& dns_state, const std::string& resolv_conf, sigset_t& signals) {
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
  // Ready only now: what a killed run left is put back before anyone is told to go on.
  base::log::Info("tunnel_provider.control_socket.listening", {{"path", control}});
  auto clock = extension::NewLoopExitClock(rt.Io());
  std::atomic<bool> stopping{false};
  int code = 0;
  {
    base::TaskGroup tasks(rt.Io().get_executor(), base::Context::Background(), "flow_identity");
    extension::FlowSource flows(tasks);
    extension::TunnelHost::Options options;
    options.open_tun = [tun_name] { return OpenTun(tun_name); };
    options.applier = &applier;
    options.clock = clock.get();
    options.on_cancel = [&](base::Error err) {
      base::log::Error("tunnel_provider.tunnel.cancelled", {{"err", err.Message()}});
      code = 1;
      stopping = true;
      ::shutdown(*listen_fd, SHUT_RDWR);
    };
    options.provider_hooks.on_syn = [&flows](const extension::OutboundSyn& syn) {
      flows.Note(syn);
    };
    extension::TunnelHost host(rt, options);
    bool started = false;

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
        break;
      }
      // The socket is root's alone; this holds even if its mode was changed.
      if (extension::UnixSocketPeer::Uid(c).value_or(1) != 0) {
        ::close(c);
        continue;
      }
      const std::string reply = Serve(host, started, ReadRequest(c));
      WriteAll(c, reply);
      ::close(c);
    }
    if (started) host.StopTunnel(code ? kStopProviderFailed : kStopUserInitiated);
    ::kill(::getpid(), SIGTERM);
    signal_watch.join();
    tasks.Stop();
  }
  ::close(*listen_fd);
  ::unlink(control.c_str());
  return code;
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
  base::log::SetDefault(extension::NewLogHandler(base::FdSink(2), base::LogLevel::kInfo));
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
    const int code = RunControlled(**rt, *tun_name, *control, *dns_state, *resolv_conf, signals);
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
