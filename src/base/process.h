#pragma once
// Running another program to its end: the daemon's few children (nft, the posture probes, the
// kubeconfig writer started as a file's owner). No shell: the arguments go to the program as
// they are. The caller's thread waits; ending the context kills the program and whatever it
// started (its own process group), also when it had ended before the program started.
//
//   ProcessSpec spec{.program = "nft", .args = {"-f", path}, .combined = true};
//   ProcessResult r = RunProcess(ctx, spec);
//   if (r.err) ...;   // did not start, exited unsuccessfully, or was ended

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace corvane::base {

// A byte buffer that keeps at most limit bytes and silently drops the rest.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::size_t limit) : limit_(limit) {}
  // Always the whole length: a writer that goes past the cap is neither blocked nor failed.
  std::size_t Write(std::string_view bytes);
  const std::string& str() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
  std::size_t limit_;
};

struct ProcessSpec {
  // A path, or a name looked up in PATH and then in more_dirs.
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> more_dirs;
  // Written to standard input, a socket (a program that stops reading meets EPIPE, not
  // SIGPIPE); without one standard input is /dev/null.
  std::optional<std::string_view> input;
  // Standard error goes into the output with standard output.
  bool combined = false;
  // Bytes of each stream kept; the rest is read and dropped.
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();
  // The user the program runs as, with these groups: taken before exec, never after. It then
  // also runs in "/" with an empty environment, so nothing of this process's reaches it.
  struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };
  std::optional<User> as;
  // How long the streams are still read once the program has exited (something it started
  // may keep them open); none: until they close or the context ends.
  std::optional<Duration> stream_wait;
};

struct ProcessResult {
  std::string output;
  // Empty when combined.
  std::string error_output;
  // The exit status; -1 when it did not exit by itself (or did not start).
  int exit_code = -1;
  // The signal that ended it; 0 for none.
  int signal = 0;
  // The context ended it.
  bool killed = false;
  // A failure to start ("fork/exec PATH: ..." or `exec: "NAME": executable file not found in
  // $PATH`), an unsuccessful exit ("exit status N"), or a signal ("signal: killed", with the
  // context's error as the cause when the context ended it).
  Error err;
};

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec);

// The program's path through PATH and then more_dirs (a name with "/" as it is); empty when no
// executable file is found.
std::string LookPath(const std::string& program, const std::vector<std::string>& more_dirs = {});

}  // namespace corvane::base
