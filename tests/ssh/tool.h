#pragma once
// Runs OpenSSH's tools for checks against the real implementation.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "doubles/spawn.h"

namespace corvane::ssh::testing {

struct ToolResult {
  int status = -1;
  std::string out;  // standard output and error
};

inline ToolResult RunTool(const std::string& cmd) {
  ToolResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream f(path, std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

// A folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvane-ssh-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// sshd with a private configuration; stopped with the test. Needs root.
class Sshd {
 public:
  Sshd(const std::string& config, const std::string& log) : log_(log) {
    ::mkdir("/run/sshd", 0755);  // its privilege-separation folder
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", config, "-E", log};
    proc_ = corvane::testing::Process::Spawn(std::move(args));
  }
  ~Sshd() { proc_.Signal(SIGTERM); }
  // Waits (bounded) until it listens.
  bool WaitListening() const {
    for (int i = 0; i < 1000; ++i) {
      if (ReadText(log_).find("Server listening") != std::string::npos) return true;
      if (!proc_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Log() const { return ReadText(log_); }

 private:
  mutable corvane::testing::Process proc_;
  std::string log_;
};

}  // namespace corvane::ssh::testing
