#pragma once
// The control-plane test double (testing/controlplane/server.py) as a child process, scripted
// through its control API, and a log handler that keeps lines for assertions.

#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/transport.h"
#include "base/json_read.h"
#include "base/log.h"
#include "doubles/runtime.h"
#include "doubles/spawn.h"

namespace corvane::agent::testing {

class ControlPlaneDouble {
 public:
  explicit ControlPlaneDouble(std::vector<std::string> extra_args = {}) {
    char tmpl[] = "/tmp/cp-double-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> args = {"--dir", dir_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    proc_ = corvane::testing::SpawnDouble("controlplane/server.py", args, "control-plane double");
    const auto& o = proc_.hello;
    url_ = o.at("url").as_string().c_str();
    control_ = o.at("control").as_string().c_str();
    ca_ = o.at("ca").as_string().c_str();
  }

  ~ControlPlaneDouble() {
    corvane::testing::StopDouble(proc_, 5000);  // it stops when its input ends
    Cleanup();
  }

  const std::string& Url() const { return url_; }
  const std::string& Ca() const { return ca_; }
  std::string HostPort() const { return url_.substr(url_.find("//") + 2); }

  // POSTs body (JSON text) to the control API; returns the reply's JSON.
  boost::json::value Control(const std::string& path, const std::string& body = "{}") {
    HttpRequest req{"POST", control_ + path, {{"Content-Type", "application/json"}}, body};
    return Call(std::move(req));
  }
  boost::json::value Get(const std::string& path) {
    return Call(HttpRequest{"GET", control_ + path, {}, {}});
  }

  // Every API request so far.
  boost::json::array Requests() {
    return Get("/control/requests").as_object().at("requests").as_array();
  }
  // Those to one path (decoded), in order.
  std::vector<boost::json::object> RequestsTo(const std::string& path) {
    std::vector<boost::json::object> out;
    for (const auto& r : Requests())
      if (r.as_object().at("path").as_string() == path) out.push_back(r.as_object());
    return out;
  }

  // Those to one path that have their answer: the double logs a request before it decides
  // the reply, so a state change made after RequestsTo counted it may still shape that reply.
  std::size_t AnsweredTo(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : RequestsTo(path))
      if (r.contains("status")) ++n;
    return n;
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
  corvane::testing::SpawnedDouble proc_;
  std::string url_, control_, ca_;
  Transport control_transport_{corvane::testing::TestRuntime()};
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
