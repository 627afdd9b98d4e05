/*
 * Owns one test relay process and lets tests ask it what it has seen. Construction settles on a
 * directory, starts the process on a loopback port and keeps the addresses and CA path from its
 * hello message; Restart goes through the same start with the stored address. Each statistics call
 * opens a new control connection, so the process must be running at that moment.
 */
#pragma once
// The test relay (testing/relay/server.py) as a child process: started with its arguments,
// stopped by closing its standard input (or killed), restartable on the same address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "doubles/spawn.h"

namespace corvane::relay::testing {

class RelayDouble {
 public:
  explicit RelayDouble(std::vector<std::string> extra = {}, std::string dir = "")
      : extra_(std::move(extra)), dir_(std::move(dir)) {
    // A directory made here is removed by the destructor; one passed in belongs to the caller and
    // is left in place.
    if (dir_.empty()) {
      char tmpl[] = "/tmp/relay-double-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
      dir_ = tmpl;
      owns_dir_ = true;
    }
    // Port 0 leaves the choice to the system; the port actually used comes back in addr_.
    Start("127.0.0.1:0");
  }
  ~RelayDouble() {
    // The process goes first, so that it no longer uses the directory while it is being deleted.
    // The error code overload keeps a failed removal from throwing out of the destructor.
    Stop();
    std::error_code ec;
    if (owns_dir_) std::filesystem::remove_all(dir_, ec);
  }

  void Start(const std::string& listen) {
    // Restart passes addr_ itself by reference, so listen has to be used before addr_ is
    // overwritten below.
    proc_ = corvane::testing::SpawnDouble("relay/server.py", Args(listen), "relay double");
    const auto& o = proc_.hello;
    addr_ = o.at("addr").as_string().c_str();
    control_ = o.at("control").as_string().c_str();
    // The path also goes into SSL_CERT_FILE for the whole test process, so the relay started last
    // decides its value.
    ca_ = o.at("ca").as_string().c_str();
    ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  }

  void Stop() { corvane::testing::StopDouble(proc_, 0); }

  void Restart() {
    // The old process has to release the port before a new one can listen on it.
    Stop();
    Start(addr_);
  }

  const std::string& addr() const { return addr_; }
  std::uint16_t Port() const {
    return static_cast<std::uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
  }
  const std::string& Ca() const { return ca_; }
  const std::string& Dir() const { return dir_; }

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
    // The loop collects until the server closes the connection, which ends an HTTP/1.0 response;
    // the JSON body follows the first empty line.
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
    // A key the relay does not list counts as zero connections.
    return it == clients.end() ? 0 : it->value().as_int64();
  }

 private:
  std::vector<std::string> extra_;
  std::string dir_;
  bool owns_dir_ = false;
  std::vector<std::string> Args(const std::string& listen) const {
    std::vector<std::string> args = {"--dir", dir_, "--listen", listen};
    args.insert(args.end(), extra_.begin(), extra_.end());
    return args;
  }

  corvane::testing::SpawnedDouble proc_;
  std::string addr_;
  std::string control_;
  std::string ca_;
};

}  // namespace corvane::relay::testing
