// A small driver of the agent library for the Python tests:
//
//   agent_tool write-state DIR          rewrite DIR/state.json forever (prints "ready" once)
//   agent_tool infra URL CA ID TOKEN [--resolve HOST=ADDR] [--count N]
//                                       GetInfra N times; prints each relay endpoint
//   agent_tool probe-subnets SUBNET...  prints "SUBNET true|false" per subnet, in order
//
// Logs go to standard error as the daemon writes them.

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/client.h"
#include "agent/state.h"
#include "base/format.h"
#include "base/runtime.h"

using namespace corvane;

namespace {

int WriteState(const std::string& dir) {
  agent::State s;
  s.controlplane_url = "https://cp.example";
  s.device_id = "dev-1";
  s.private_key = std::string(43, 'A') + "=";
  for (long i = 0;; ++i) {
    s.device_token = "tok-" + std::to_string(i);
    // Sizes vary, so a torn write could not pass for a whole file.
    s.tenant_name = std::string(static_cast<std::size_t>(i % 7) * 4096, 'n');
    s.token_expires_at =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + i));
    if (base::Error err = agent::SaveState(dir, s)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

int Infra(int argc, char** argv) {
  if (argc < 6) return 2;
  agent::ClientOptions o;
  o.ca_file = argv[3];
  int count = 1;
  std::string host, addr;
  for (int i = 6; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--resolve") == 0) {
      std::string v = argv[i + 1];
      host = v.substr(0, v.find('='));
      addr = v.substr(v.find('=') + 1);
    } else if (std::strcmp(argv[i], "--count") == 0) {
      count = std::atoi(argv[i + 1]);
    }
  }
  if (!host.empty()) {
    o.resolve = [host, addr](const base::Context&,
                             std::string_view h) -> base::Result<std::vector<base::Addr>> {
      if (h != host) return base::Errorf("lookup %s: no such host", h);
      return std::vector<base::Addr>{*base::Addr::Parse(addr)};
    };
  }
  // A one-shot command: the blocking calls wait for the loop's threads.
  auto rt = base::Runtime::Start();
  if (!rt.ok()) {
    std::printf("error: %s\n", rt.error().Message().c_str());
    return 1;
  }
  agent::Client c(**rt, argv[2], argv[5], argv[4], "test", o);
  for (int i = 0; i < count; ++i) {
    auto r = c.GetInfra(base::Context::Background());
    if (!r.ok()) {
      std::printf("error: %s\n", r.error().Message().c_str());
      return 1;
    }
    std::printf("%s\n", r->relay_endpoint.c_str());
  }
  return 0;
}

}  // namespace

int ProbeSubnets(int argc, char** argv) {
  const std::vector<std::string> subnets(argv + 2, argv + argc);
  for (const agent::ProbeResult& r : agent::ProbeSubnets(base::Context::Background(), subnets))
    std::printf("%s %s\n", r.subnet.c_str(), r.reachable ? "true" : "false");
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "write-state") == 0) return WriteState(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "probe-subnets") == 0) return ProbeSubnets(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "infra") == 0) return Infra(argc, argv);
  std::fprintf(stderr,
               "usage: agent_tool write-state DIR | infra URL CA ID TOKEN [--resolve H=A] [--count "
               "N] | probe-subnets SUBNET...\n");
  return 2;
}
