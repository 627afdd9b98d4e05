/*
 * Runs the probe endpoint as a Python child process for the lifetime of one object. The
 * constructor reads a line of JSON from the child with the addresses it listens on and its CA;
 * after that, commands go to its standard input and each is answered by one line. The destructor
 * stops the child before removing the directory it was given.
 */
#pragma once
// The HTTPS probe endpoint double (testing/probe_endpoint.py) as a child process: listeners
// on loopback addresses whose delay and status the test sets.

#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "doubles/source_dir.h"
#include "doubles/spawn.h"

namespace corvane::netcheck::testing {

class ProbeEndpoints {
 public:
  // One listener per address ("127.0.0.1"); the certificate also names each of names.
  ProbeEndpoints(std::vector<std::string> addrs, std::vector<std::string> names = {}) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/probe-double-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     corvane::testing::SourceDir() + "/testing/probe_endpoint.py",
                                     "--dir", dir_};
    // Port 0 lets the system pick a free one, so the real ports are known only from the child's
    // first line.
    for (const auto& a : addrs) args.insert(args.end(), {"--listen", a + ":0"});
    for (const auto& n : names) args.insert(args.end(), {"--name", n});
    proc_ = corvane::testing::Process::Spawn(std::move(args),
                                             {.pipe_stdin = true, .pipe_stdout = true});
    if (proc_.Pid() < 0) throw std::runtime_error("spawn probe endpoint double");
    const std::string line = Line();
    auto doc = boost::json::parse(line).as_object();
    for (const auto& l : doc.at("listening").as_array())
      listening_.emplace_back(l.as_string().c_str());
    ca_ = doc.at("ca").as_string().c_str();
  }
  ~ProbeEndpoints() {
    proc_.Stop(std::chrono::seconds(5));  // the double stops when its input ends
    const std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }

  const std::vector<std::string>& Listening() const { return listening_; }
  const std::string& Ca() const { return ca_; }

  void SetDelay(int i, double seconds) {
    Command("delay " + std::to_string(i) + " " + std::to_string(seconds));
  }
  void SetStatus(int i, int status) {
    Command("status " + std::to_string(i) + " " + std::to_string(status));
  }

 private:
  // Waits for the reply, so the child has accepted the setting before the test goes on, and no
  // unread line is left to be taken for the answer to the next command.
  void Command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    // A partial write counts as failure too, since the child would be left with an incomplete
    // command line.
    if (::write(proc_.StdinFd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to probe double");
    if (Line() != "ok") throw std::runtime_error("probe double refused " + cmd);
  }
  std::string Line() { return proc_.ReadLine(); }

  std::string dir_;
  corvane::testing::Process proc_;
  std::vector<std::string> listening_;
  std::string ca_;
};

}  // namespace corvane::netcheck::testing
