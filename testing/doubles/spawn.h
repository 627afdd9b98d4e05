#pragma once
// Child processes of tests: the doubles written in Python (testing/), which print one JSON line
// with their addresses once they listen and stop when their standard input closes, and the
// real programs tests drive (sshd, dbus-daemon, nft, ...).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "doubles/source_dir.h"

extern char** environ;

namespace corvane::testing {

struct SpawnOptions {
  // The test holds the other end of a pipe on the child's standard input (closing it is a
  // double's cue to stop) or output (read with ReadLine).
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  // Files for the child's output where it is not piped ("" keeps the test's own).
  std::string stdout_file;
  std::string stderr_file;
  // The child's environment, "NAME=value" each; empty passes the test's own.
  std::vector<std::string> env;
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(buffered_, o.buffered_);
    return *this;
  }
  ~Process() { Stop(std::chrono::milliseconds(0)); }

  // Starts argv[0] (a path) with argv; pid() is -1 when it could not be started.
  static Process Spawn(std::vector<std::string> argv, const SpawnOptions& opts = {}) {
    Process p;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0))
      return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (opts.pipe_stdout) {
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else if (!opts.stdout_file.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, opts.stdout_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!opts.stderr_file.empty())
      posix_spawn_file_actions_addopen(&fa, 2, opts.stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = opts.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&p.pid_, args[0], &fa, nullptr, args.data(),
                      env.empty() ? environ : envp.data()) != 0)
      p.pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (opts.pipe_stdin) ::close(in[0]);
    if (opts.pipe_stdout) ::close(out[1]);
    p.in_ = in[1];
    p.out_ = out[0];
    return p;
  }
  // Runs argv to its end: its exit status, or -1.
  static int Run(std::vector<std::string> argv) {
    Process p = Spawn(std::move(argv));
    if (p.pid_ < 0) return -1;
    return p.Wait();
  }

  pid_t Pid() const { return pid_; }
  // Whether it still runs (it is reaped once it has ended).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    CloseFds();
    return false;
  }
  int StdinFd() const { return in_; }

  // The next line of output (without its newline); empty at the end or after bound.
  std::string ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for it to end: its exit status, or -1 when it did not exit normally.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    CloseFds();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Closes its input, then waits up to grace for it to end before killing it (at once with 0).
  // Its exit status, or -1 when it had to be killed.
  int Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
      CloseFds();
      return -1;
    }
    if (grace.count() == 0) ::kill(pid_, SIGKILL);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + grace;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        CloseFds();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    CloseFds();
    return -1;
  }
  // Sends sig (SIGTERM by default) and reaps it.
  int Signal(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return Wait();
  }

 private:
  void CloseFds() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

struct SpawnedDouble {
  Process proc;
  boost::json::object hello;  // the first line it printed
};

// Runs the script under testing/ with args and waits for its first line.
inline SpawnedDouble SpawnDouble(const std::string& script, const std::vector<std::string>& args,
                                 const std::string& what) {
  std::vector<std::string> all = {"/usr/bin/python3", SourceDir() + "/testing/" + script};
  all.insert(all.end(), args.begin(), args.end());
  SpawnedDouble d;
  d.proc = Process::Spawn(std::move(all), {.pipe_stdin = true, .pipe_stdout = true});
  if (d.proc.Pid() < 0) throw std::runtime_error("spawn " + what);
  const std::string line = d.proc.ReadLine();
  auto doc = base::ParseJson(line);
  if (!doc.ok() || !doc->is_object()) throw std::runtime_error(what + " did not start: " + line);
  d.hello = doc->as_object();
  return d;
}

// Closes its input and waits up to grace_ms for it to end before killing it (at once with 0).
inline void StopDouble(SpawnedDouble& d, int grace_ms) {
  d.proc.Stop(std::chrono::milliseconds(grace_ms));
}

}  // namespace corvane::testing
