#pragma once
// The package checks, which run outside programs and block while they run: call them on a
// worker thread (Worker), never on the main loop.

#include <string>
#include <vector>

#include "app/log.h"
#include "app/update/settings.h"

namespace corvane::app::update {

struct ToolResult {
  int status = -1;     // the exit status; -1 when it could not be started, 128 + n for signal n
  std::string output;  // standard output and error as one stream, UTF-8 (invalid bytes U+FFFD)
  bool overflowed = false;  // more than kMaxToolOutput bytes came; the rest was read and dropped
};
inline constexpr std::size_t kMaxToolOutput = 1 << 20;

// Runs program (an absolute path, no search) with args. Standard output and error share one
// pipe, which is read to its end before the program is waited for; standard input is
// /dev/null, the environment is the application's.
ToolResult Run(const std::string& program, const std::vector<std::string>& args);

// The checks of a stored package and its signature (path + ".sig"): dpkg-deb names the
// application's package, then gpgv finds a good signature by the expected signer in the keyring
// installed with the application. A tool that cannot be started, fails, or says too much
// refuses the package.
bool InspectPackage(const UpdateSettings& settings, const std::string& path, const Logger& log);

}  // namespace corvane::app::update
