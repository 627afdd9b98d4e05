#pragma once
// The HTTPS probe endpoint double (testing/probe_endpoint.py) as a child process: listeners
// on loopback addresses whose delay and status the test sets.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "doubles/source_dir.h"

extern char** environ;

namespace corvane::netcheck::testing {

class ProbeEndpoints {
 public:
  // One listener per address ("127.0.0.1"); the certificate also names each of names.
  ProbeEndpoints(std::vector<std::string> addrs, std::vector<std::string> names = {}) {
    char tmpl[] = "/tmp/probe-double-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     corvane::testing::SourceDir() + "/testing/probe_endpoint.py",
                                     "--dir", dir_};
    for (const auto& a : addrs) args.insert(args.end(), {"--listen", a + ":0"});
    for (const auto& n : names) args.insert(args.end(), {"--name", n});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn probe endpoint double");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    const std::string line = Line();
    auto doc = boost::json::parse(line).as_object();
    for (const auto& l : doc.at("listening").as_array()) listening_.emplace_back(l.as_string().c_str());
    ca_ = doc.at("ca").as_string().c_str();
  }
  ~ProbeEndpoints() {
    ::close(in_);  // the double stops when its input ends
    int status;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) ::usleep(100 * 1000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }

  const std::vector<std::string>& listening() const { return listening_; }
  const std::string& ca() const { return ca_; }

  void SetDelay(int i, double seconds) { Command("delay " + std::to_string(i) + " " + std::to_string(seconds)); }
  void SetStatus(int i, int status) { Command("status " + std::to_string(i) + " " + std::to_string(status)); }

 private:
  void Command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to probe double");
    if (Line() != "ok") throw std::runtime_error("probe double refused " + cmd);
  }
  std::string Line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::vector<std::string> listening_;
  std::string ca_;
};

}  // namespace corvane::netcheck::testing
