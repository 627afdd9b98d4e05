// corvane-extension: the tunnel host. This build carries the data path: it opens the TUN,
// hands the daemon its packet channel over <shared>/ext_ctrl.sock, pumps packets both ways
// and reports which program opens each overlay connection on flow_id.sock. Addresses, routes
// and DNS of the TUN, and start and stop from the application, come with the provider's
// control socket.
//
//   corvane-extension -tun corvane0 [-console-user NAME] [-shared-dir DIR]
//
// -console-user names the console user on a machine without a seat (headless); -shared-dir
// puts the shared folder elsewhere than the user's ~/.local/share/net.corvane.Corvane.
// SIGTERM or SIGINT stops the tunnel and records the stop in "tunnel_stop_reason".

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "base/task_group.h"
#include "extension/flow_reporter.h"
#include "extension/log_handler.h"
#include "extension/provider.h"
#include "extension/shared_directory.h"
#include "extension/stop_reason.h"

namespace {

using namespace corvane;

// The platform's stop reasons as the application reads them.
constexpr int kStopUserInitiated = 1;
constexpr int kStopProviderFailed = 2;

base::Result<int> OpenTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Error::Wrap("open /dev/net/tun", base::Error::FromErrno(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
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

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("corvane-extension");
  std::string* tun_name = flags.String("tun", "corvane0", "the TUN interface to own");
  std::string* console_user =
      flags.String("console-user", "", "the console user, for a machine without a seat");
  std::string* shared_dir =
      flags.String("shared-dir", "", "the shared folder (default: the console user's)");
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
