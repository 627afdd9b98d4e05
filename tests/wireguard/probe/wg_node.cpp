// Test helper: one WireGuard device on a real TUN and UDP socket, configured with the
// configuration protocol's text, until SIGINT or SIGTERM.
//
//   wg_node <tun-name> <config-file> [batch-size]
//
// Prints "ready <listen-port>" on standard output once the device is up; device log lines go
// to standard error. Commands on standard input, one per line, each answered by one line
// ("ok", "error <text>" or the answer): "up", "down", "port", "mtu", "get" (the configuration
// text, lines joined by ";"), "set <file>" (apply a configuration text), "close" (close the
// device and exit). End of input does not stop the node; SIGINT or SIGTERM does.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "svclog/svclog.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/native_tun.h"

using namespace corvane;
using namespace corvane::wireguard;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wg_node <tun-name> <config-file> [batch-size]\n");
    return 2;
  }
  // Benchmarks set WG_NODE_QUIET=1: per-packet verbose lines (a cookie reply per flooded
  // initiation) would measure the log file rather than the device.
  const char* quiet = std::getenv("WG_NODE_QUIET");
  const bool verbose = !(quiet && std::string_view(quiet) == "1");
  base::log::SetDefault(
      svclog::NewHandler(STDERR_FILENO, verbose ? base::LogLevel::kDebug : base::LogLevel::kError));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  auto config = base::ReadFile(argv[2]);
  if (!config) {
    base::log::Error("wg_node.config_failed", {{"err", config.error()}});
    return 1;
  }
  // WG_TUN_QUEUES=n gives the TUN n queues, each with its own reader (one by default: on the
  // shared machines we measure on, more queues cost more wake-ups than they gain).
  tun::TunOptions tun_options;
  if (const char* q = std::getenv("WG_TUN_QUEUES")) tun_options.queues = std::max(1, std::atoi(q));
  auto tun_dev = tun::CreateTUN(argv[1], 1420, tun_options);
  if (!tun_dev) {
    base::log::Error("wg_node.tun_failed", {{"err", tun_dev.error()}});
    return 1;
  }
  conn::StdNetBind::Options bind_options;
  if (argc > 3) bind_options.batch_size = std::atoi(argv[3]);
  auto bind = std::make_shared<conn::StdNetBind>(bind_options);

  auto logf = [](base::LogLevel level) {
    return [level](std::string_view format, std::span<const base::FormatArg> args) {
      if (!base::log::Enabled(level)) return;
      base::log::Log(
          level,
          level == base::LogLevel::kError ? "wireguard.device.error" : "wireguard.device.verbose",
          {{"detail", base::VSprintf(format, args.data(), args.size())}});
    };
  };
  auto dev = device::Device::NewDevice(
      std::shared_ptr<tun::Device>(std::move(*tun_dev)), bind,
      device::Logger{logf(base::LogLevel::kDebug), logf(base::LogLevel::kError)});
  if (base::Error err = dev->IpcSetOperation(*config)) {
    base::log::Error("wg_node.config_failed", {{"err", err}});
    return 1;
  }
  if (base::Error err = dev->Up()) {
    base::log::Error("wg_node.up_failed", {{"err", err}});
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(dev->ListenPort()));
  std::fflush(stdout);

  // Commands run on their own thread; the main thread waits for a signal.
  std::thread commands([&dev] {
    auto reply = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
    auto result = [&](const base::Error& err) { reply(err ? "error " + err.Message() : "ok"); };
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "up") {
        result(dev->Up());
      } else if (line == "down") {
        result(dev->Down());
      } else if (line == "port") {
        reply(std::to_string(dev->ListenPort()));
      } else if (line == "mtu") {
        reply(std::to_string(dev->MTU()));
      } else if (line == "state") {
        reply(device::ToString(dev->DeviceStateNow()));
      } else if (line == "get") {
        auto text = dev->IpcGet();
        std::string out = text ? *text : "error " + text.error().Message();
        for (char& c : out)
          if (c == '\n') c = ';';
        reply(out);
      } else if (line.rfind("set ", 0) == 0) {
        auto text = base::ReadFile(line.substr(4));
        result(text ? dev->IpcSetOperation(*text) : text.error());
      } else if (line == "close") {
        dev->Close();
        reply("ok");
        ::kill(::getpid(), SIGTERM);
        return;
      } else {
        reply("error unknown command");
      }
    }
  });
  commands.detach();  // blocked on standard input; the process ends right after the signal
  int sig = 0;
  sigwait(&set, &sig);
  dev->Close();
  std::_Exit(0);
}
