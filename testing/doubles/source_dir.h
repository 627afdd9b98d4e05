#pragma once
// Where the source tree is, for tests that start the doubles under testing/. Found at run time
// (CORVANE_SRC, else the first parent of the test binary that holds testing/) so that no
// checkout path is compiled into an object and a fresh clone reuses the build cache.

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::testing {

inline std::string SourceDir() {
  static const std::string kDir = [] {
    if (const char* env = ::getenv("CORVANE_SRC"); env != nullptr && *env != '\0') {
      return std::string(env);
    }
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    for (p = p.parent_path(); !ec && !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (std::filesystem::is_directory(p / "testing" / "controlplane", ec)) return p.string();
    }
    throw std::runtime_error("source tree not found: set CORVANE_SRC");
  }();
  return kDir;
}

}  // namespace corvane::testing
