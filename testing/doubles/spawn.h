#pragma once
// Test doubles written in Python (testing/), run as child processes: each prints one JSON
// line with its addresses once it listens, and stops when its standard input closes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "doubles/source_dir.h"

extern char** environ;

namespace corvane::testing {

struct SpawnedDouble {
  pid_t pid = -1;
  int stdin_fd = -1;
  boost::json::object hello;  // the first line it printed
};

// Runs the script under testing/ with args and waits for its first line.
inline SpawnedDouble SpawnDouble(const std::string& script, const std::vector<std::string>& args,
                                 const std::string& what) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> all = {"/usr/bin/python3", SourceDir() + "/testing/" + script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnedDouble d;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const int rc = ::posix_spawn(&d.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("spawn " + what);
  }
  d.stdin_fd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  auto doc = base::ParseJson(line);
  if (!doc.ok() || !doc->is_object()) throw std::runtime_error(what + " did not start: " + line);
  d.hello = doc->as_object();
  return d;
}

// Closes its input and waits up to grace_ms for it to end before killing it (at once with 0).
inline void StopDouble(SpawnedDouble& d, int grace_ms) {
  if (d.pid <= 0) return;
  if (grace_ms == 0) ::kill(d.pid, SIGKILL);
  ::close(d.stdin_fd);
  int status;
  for (int waited = 0; waited < grace_ms; waited += 100) {
    if (::waitpid(d.pid, &status, WNOHANG) == d.pid) {
      d.pid = -1;
      return;
    }
    ::usleep(100 * 1000);
  }
  ::kill(d.pid, SIGKILL);
  ::waitpid(d.pid, &status, 0);
  d.pid = -1;
}

}  // namespace corvane::testing
