// Test helper: the NAT discovery of package nat from inside a network namespace.
//
//   nat_node classify PORT SERVER...     prints the NAT type (5 s, as the daemon asks)
//   nat_node race PORT SERVER...         prints "mapped ADDR:PORT" or "error TEXT"
//   nat_node watch INTERVAL_MS SERVER... runs a watcher until standard input ends; prints
//                                        "changed ADDR:PORT" for every change it reports
//   nat_node local [EXCLUDED_PREFIX...]  prints the LAN IPv4 and the public IPv6 address, one
//                                        per line ("-" for none)
//
// Log lines go to standard error.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "nat/classify.h"
#include "nat/stun.h"
#include "svclog/svclog.h"

using namespace corvane;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: nat_node classify|race PORT SERVER... | watch MS SERVER... | local [PREFIX...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kDebug));
  if (argc < 2) return Usage();
  const std::string what = argv[1];
  if (what == "local") {
    std::vector<base::Prefix> excluded;
    for (int i = 2; i < argc; ++i) {
      auto p = base::ParsePrefix(argv[i]);
      if (!p) return Usage();
      excluded.push_back(*p);
    }
    const std::string v4 = nat::LocalPrivateIPv4(excluded);
    const std::string v6 = nat::LocalPublicIPv6();
    Say(v4.empty() ? "-" : v4);
    Say(v6.empty() ? "-" : v6);
    return 0;
  }
  if (argc < 4) return Usage();
  const long number = std::strtol(argv[2], nullptr, 10);
  const std::vector<std::string> servers(argv + 3, argv + argc);
  if (what == "classify") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    Say(nat::ClassifyNAT(ctx, servers, static_cast<std::uint16_t>(number)));
    cancel();
    return 0;
  }
  if (what == "race") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto ep = nat::DiscoverViaPortRace(ctx, servers, static_cast<std::uint16_t>(number));
    cancel();
    Say(ep ? "mapped " + ep->String() : "error " + ep.error().Message());
    return ep ? 0 : 1;
  }
  if (what == "watch") {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    nat::Watcher w =
        nat::NewWatcher([servers] { return servers; }, std::chrono::milliseconds(number));
    std::thread run(
        [&w, c = ctx] { w.Run(c, [](base::AddrPort ep) { Say("changed " + ep.String()); }); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    cancel();
    run.join();
    return 0;
  }
  return Usage();
}
