// For the libFuzzer build of a target that has seeds (FuzzSeeds, as its replay program uses):
// writes them into the corpus directory named on the command line before fuzzing starts, so
// every run begins with at least the paths the seeds take.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

std::vector<std::vector<std::uint8_t>> FuzzSeeds();

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    struct stat st {};
    if (arg.empty() || arg[0] == '-' || ::stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    const auto seeds = FuzzSeeds();
    for (std::size_t k = 0; k < seeds.size(); ++k) {
      std::ofstream f(arg + "/seed-" + std::to_string(k), std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(seeds[k].data()),
              static_cast<std::streamsize>(seeds[k].size()));
    }
    break;  // the first directory is the one libFuzzer adds to
  }
  return 0;
}
