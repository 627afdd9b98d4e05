#pragma once
// The test relay (testing/relay/server.py) as a child process: started with its arguments,
// stopped by closing its standard input (or killed), restartable on the same address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_read.h"

extern char** environ;

namespace corvane::relay::testing {

class RelayDouble {
 public:
  explicit RelayDouble(std::vector<std::string> extra = {}, std::string dir = "")
      : extra_(std::move(extra)), dir_(std::move(dir)) {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/relay-double-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
      dir_ = tmpl;
    }
    Start("127.0.0.1:0");
  }
  ~RelayDouble() { Stop(); }

  void Start(const std::string& listen) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(CORVANE_SOURCE_DIR) + "/testing/relay/server.py",
                                     "--dir",
                                     dir_,
                                     "--listen",
                                     listen};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn relay double");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto doc = base::ParseJson(line);
    if (!doc.ok()) throw std::runtime_error("relay double did not start: " + line);
    const auto& o = doc->as_object();
    addr_ = o.at("addr").as_string().c_str();
    control_ = o.at("control").as_string().c_str();
    ca_ = o.at("ca").as_string().c_str();
    ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void Restart() {
    Stop();
    Start(addr_);
  }

  const std::string& addr() const { return addr_; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
  }
  const std::string& ca() const { return ca_; }
  const std::string& dir() const { return dir_; }

  // GET /clients of the control API, parsed.
  boost::json::object Stats() const {
    const auto colon = control_.rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(control_.substr(colon + 1))));
    ::inet_pton(AF_INET, control_.substr(0, colon).c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      throw std::runtime_error("connect control");
    }
    const std::string req = "GET /clients HTTP/1.0\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto body = resp.substr(resp.find("\r\n\r\n") + 4);
    return boost::json::parse(body).as_object();
  }
  std::int64_t Stat(const char* name) const { return Stats().at(name).as_int64(); }
  std::int64_t Connections(const std::string& hex) const {
    auto clients = Stats().at("clients").as_object();
    auto it = clients.find(hex);
    return it == clients.end() ? 0 : it->value().as_int64();
  }

 private:
  std::vector<std::string> extra_;
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string addr_;
  std::string control_;
  std::string ca_;
};

}  // namespace corvane::relay::testing
