// Test helper: "take-env NAME" takes the variable, then prints what /proc/self/environ and a
// child shell still see; "parent-watch" runs the parent watch until it stops the process;
// "network-config [flags]" resolves the networking settings as daemon mode does and prints the
// settings and their sources as JSON (the daemon itself reports them only through its API).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "runtime/network_config.h"
#include "runtime/parent_watch.h"
#include "runtime/process.h"
#include "svclog/svclog.h"

// Dispatches on argv[1] and the argument count to three independent branches, where the first two
// also insist on an exact count. What a calling test compares goes to stdout, while diagnostics go
// to stderr. An unmatched command falls through to the usage line and status 2, the status that a
// flag or settings error gives too.
int main(int argc, char** argv) {
  using namespace corvane;
  if (argc == 3 && std::strcmp(argv[1], "take-env") == 0) {
    const std::string value = runtime::TakeEnv(argv[2]);
    std::ifstream in("/proc/self/environ");
    const std::string environ_block((std::istreambuf_iterator<char>(in)), {});
    // The block is searched for the name and for the value, since wiping the name alone would
    // leave the value readable. An empty value is left out because searching for an empty string
    // matches at position 0 and would print 1 for a variable that is gone.
    const bool in_proc = environ_block.find(std::string(argv[2]) + "=") != std::string::npos ||
                         (!value.empty() && environ_block.find(value) != std::string::npos);
    std::printf("value=%s\nin_proc=%d\n", value.c_str(), in_proc ? 1 : 0);
    // The shell below writes to the same descriptor directly, so text still buffered here would
    // come out after its line.
    std::fflush(stdout);
    // The form without a colon prints "unset" just for a missing variable; one that is set to
    // nothing prints an empty value.
    const std::string cmd = std::string("echo child=${") + argv[2] + "-unset}";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "parent-watch") == 0) {
    runtime::ParentWatch w = runtime::ExitWithParent(base::Context::Background());
    std::fputs("watching\n", stdout);
    // Nothing flushes later: the loop below does not end, and death by signal skips the stdio
    // cleanup.
    std::fflush(stdout);
    for (;;) ::pause();  // SIGTERM without a handler ends the process
  }
  if (argc >= 2 && std::strcmp(argv[1], "network-config") == 0) {
    base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kInfo));
    base::FlagSet set("runtime_probe network-config");
    runtime::NetworkingFlags f{set.String("tun", "", ""), set.String("http-proxy", "", ""),
                               set.String("socks5-proxy", "", ""),
                               set.String("proxy-allow-remote", "", ""),
                               set.String("proxy-direct", "", "")};
    std::string* path = set.String("network-config", "", "");
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (base::Error err = set.Parse(args)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 2;
    }
    auto got =
        runtime::LoadNetworkSettings(path->empty() ? runtime::DefaultNetworkConfigPath() : *path,
                                     runtime::NetworkConfigFlagLayer(set, f));
    if (!got) {
      base::log::Error("network_config.invalid", {{"err", got.error()}});
      return 2;
    }
    const runtime::NetworkConfig& c = got->config;
    base::JsonWriter w;
    w.BeginObject();
    w.Key("config").BeginObject();
    w.Member("tun", c.tun)
        .Member("http-proxy", c.http_proxy)
        .Member("socks5-proxy", c.socks5_proxy);
    w.Member("proxy-allow-remote", c.proxy_allow_remote).Member("proxy-direct", c.proxy_direct);
    w.Member("proxy-auth", c.proxy_auth).Member("userspace", c.Userspace());
    w.EndObject();
    w.Member("sources", got->source_map);
    w.Member("path", got->sources.path);
    // Read after the load, so it shows what resolving the settings left in the environment.
    w.Member("auth_left_in_env", std::getenv("CORVANE_PROXY_AUTH") != nullptr);
    w.EndObject();
    std::printf("%s\n", w.str().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: runtime_probe take-env NAME | parent-watch | network-config ...\n");
  return 2;
}
