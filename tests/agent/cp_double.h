#pragma once
// The control-plane test double (testing/controlplane/server.py) as a child process, scripted
// through its control API, and a log handler that keeps lines for assertions.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/transport.h"
#include "base/json_read.h"
#include "base/log.h"

extern char** environ;

namespace corvane::agent::testing {

class ControlPlaneDouble {
 public:
  explicit ControlPlaneDouble(std::vector<std::string> extra_args = {}) {
    char tmpl[] = "/tmp/cp-double-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(CORVANE_SOURCE_DIR) + "/testing/controlplane/server.py",
                                     "--dir", dir_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn control-plane double");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto doc = base::ParseJson(line);
    if (!doc.ok()) throw std::runtime_error("control-plane double did not start: " + line);
    const auto& o = doc->as_object();
    url_ = o.at("url").as_string().c_str();
    control_ = o.at("control").as_string().c_str();
    ca_ = o.at("ca").as_string().c_str();
  }

  ~ControlPlaneDouble() {
    ::close(stdin_);  // the double stops when its input ends
    int status;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        Cleanup();
        return;
      }
      ::usleep(100 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    Cleanup();
  }

  const std::string& url() const { return url_; }
  const std::string& ca() const { return ca_; }
  std::string host_port() const { return url_.substr(url_.find("//") + 2); }

  // POSTs body (JSON text) to the control API; returns the reply's JSON.
  boost::json::value Control(const std::string& path, const std::string& body = "{}") {
    HttpRequest req{"POST", control_ + path, {{"Content-Type", "application/json"}}, body};
    return Call(std::move(req));
  }
  boost::json::value Get(const std::string& path) { return Call(HttpRequest{"GET", control_ + path, {}, {}}); }

  // Every API request so far.
  boost::json::array Requests() { return Get("/control/requests").as_object().at("requests").as_array(); }
  // Those to one path (decoded), in order.
  std::vector<boost::json::object> RequestsTo(const std::string& path) {
    std::vector<boost::json::object> out;
    for (const auto& r : Requests())
      if (r.as_object().at("path").as_string() == path) out.push_back(r.as_object());
    return out;
  }

  void Respond(const std::string& reply) { Control("/control/respond", reply); }
  void Netmap(const std::string& plan) { Control("/control/netmap", plan); }

 private:
  boost::json::value Call(HttpRequest req) {
    auto resp = control_transport_.RoundTrip(base::Context::Background(), std::move(req));
    if (!resp.ok()) throw std::runtime_error(resp.error().Message());
    auto body = resp->ReadAll(base::Context::Background(), 64 << 20);
    if (!body.ok()) throw std::runtime_error(body.error().Message());
    auto doc = base::ParseJson(*body);
    if (!doc.ok()) throw std::runtime_error("control reply: " + *body);
    return *doc;
  }
  void Cleanup() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }

  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_, control_, ca_;
  Transport control_transport_;
};

// Keeps every log line; installed as the process default while alive.
class CaptureLog : public base::LogHandler {
 public:
  static std::shared_ptr<CaptureLog> Install() {
    auto h = std::make_shared<CaptureLog>();
    h->previous_ = base::log::DefaultHandler();
    base::log::SetDefault(h);
    return h;
  }
  ~CaptureLog() override = default;
  void Uninstall() { base::log::SetDefault(previous_); }

  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  std::vector<std::string> Lines(std::string_view containing = {}) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::LogHandler> previous_;
};

}  // namespace corvane::agent::testing
