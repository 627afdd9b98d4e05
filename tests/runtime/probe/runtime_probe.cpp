// Test helper: "take-env NAME" takes the variable, then prints what /proc/self/environ and a
// child shell still see; "parent-watch" runs the parent watch until it stops the process.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.h"
#include "runtime/parent_watch.h"
#include "runtime/process.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc == 3 && std::strcmp(argv[1], "take-env") == 0) {
    const std::string value = runtime::takeEnv(argv[2]);
    std::ifstream in("/proc/self/environ");
    const std::string environ_block((std::istreambuf_iterator<char>(in)), {});
    const bool in_proc = environ_block.find(std::string(argv[2]) + "=") != std::string::npos ||
                         (!value.empty() && environ_block.find(value) != std::string::npos);
    std::printf("value=%s\nin_proc=%d\n", value.c_str(), in_proc ? 1 : 0);
    std::fflush(stdout);
    const std::string cmd = std::string("echo child=${") + argv[2] + "-unset}";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "parent-watch") == 0) {
    runtime::ParentWatch w = runtime::exitWithParent(base::Context::Background());
    for (;;) ::pause();  // SIGTERM without a handler ends the process
  }
  std::fprintf(stderr, "usage: runtime_probe take-env NAME | parent-watch\n");
  return 2;
}
