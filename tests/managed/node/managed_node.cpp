// Test program: the managed orchestrator with a state store and the local API on a socket,
// resuming the account of a prepared state directory, for the integration tests of account
// generations against the control-plane double. Commands on standard input are answered with
// one line each, "ok ..." or "error: ...".
//
//   managed_node -socket PATH -state DIR [-ca FILE] [-manual-clock] [-log-level debug]
//
// Commands: advance <ms> (manual clock: probe intervals and the stream's back-off);
// resume (reads state.json again and resumes it); generation; data-plane <engine state>;
// quit. Standard input's end quits too.

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/timer.h"
#include "daemon/api.h"
#include "daemon/broadcaster.h"
#include "daemon/server.h"
#include "daemon/state_store.h"
#include "managed/orchestrator.h"
#include "svclog/svclog.h"

using namespace corvane;

namespace {

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  std::cout << line << std::endl;
}

// What the daemon entry checks before it resumes a stored account.
bool Resumable(const std::optional<agent::State>& s) {
  return s && !s->PrivateKey.empty() && !s->DeviceID.empty() && !s->ControlplaneURL.empty();
}

base::Error ResumeStored(managed::ManagedOrchestrator& orch) {
  auto state = orch.LoadActiveState();
  if (!Resumable(state)) {
    base::log::Info("managed.enroll.deferred", {{"reason", "no_managed_state"}});
    return base::Error::New("no resumable state");
  }
  base::log::Info("managed.state.restored", {{"device_id", state->DeviceID}});
  orch.Resume(*state);
  return {};
}

base::Error Command(const std::string& line, managed::ManagedOrchestrator& orch,
                    base::ManualClock* clock, std::string& reply) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in, rest);
  rest = std::string(base::TrimSpace(rest));
  if (cmd == "advance") {
    if (clock == nullptr) return base::Error::New("no manual clock (-manual-clock)");
    clock->Advance(std::chrono::milliseconds(std::stoll(rest)));
    return {};
  }
  if (cmd == "resume") return ResumeStored(orch);
  if (cmd == "generation") {
    reply = std::to_string(orch.Generation());
    return {};
  }
  if (cmd == "data-plane") {
    orch.runtime().NoteDataPlane(rest);
    return {};
  }
  return base::Errorf("unknown command %q", cmd);
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("managed_node");
  std::string* socket = flags.String("socket", "", "local API socket path");
  std::string* state_dir = flags.String("state", "", "managed state directory");
  std::string* ca = flags.String("ca", "", "extra CA file for the control plane");
  bool* manual = flags.Bool("manual-clock", false, "drive probe intervals with advance");
  std::string* level = flags.String("log-level", "info", "debug or info");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Error err = flags.Parse(args); err || socket->empty() || state_dir->empty()) {
    std::fprintf(stderr, "%s\n%s", err ? err.Message().c_str() : "-socket and -state are required",
                 flags.Usage().c_str());
    return 2;
  }
  base::log::SetDefault(svclog::NewHandler(
      STDERR_FILENO, *level == "debug" ? base::LogLevel::kDebug : base::LogLevel::kInfo));

  // OpenSSL before the loop, so that its clean-up at exit follows the loop's threads.
  OPENSSL_init_ssl(0, nullptr);
  auto rt = base::Runtime::Start();
  if (!rt.ok()) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().Message().c_str());
    return 1;
  }
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());

  std::unique_ptr<base::ManualClock> clock;
  std::unique_ptr<base::TimerQueue> timers;
  if (*manual) {
    clock = std::make_unique<base::ManualClock>();
    timers = std::make_unique<base::TimerQueue>(*clock);
  }
  auto broadcaster = daemon::NewBroadcaster();
  auto store = daemon::NewStateStore(broadcaster);
  auto mux = daemon::NewServeMux(store, broadcaster, daemon::ServeMuxOptions{});
  auto server = daemon::Server::Listen(*socket, (*rt)->Io(), mux);
  if (!server.ok()) {
    base::log::Error("daemon.socket.listen_failed", {{"path", *socket}, {"err", server.error()}});
    return 1;
  }
  if (base::Error err = (*server)->Start(root)) {
    base::log::Error("daemon.api.serve_failed", {{"err", err}});
    return 1;
  }

  managed::OrchestratorOptions options;
  options.client.ca_file = *ca;
  options.timers = timers.get();
  // Nothing here may reach beyond loopback.
  options.fallback_stun_servers = std::vector<std::string>{};
  auto orch = std::make_unique<managed::ManagedOrchestrator>(
      **rt, root, *state_dir, std::string(managed::kClientVersion), store, options);
  (void)ResumeStored(*orch);
  Say("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (base::TrimSpace(line).empty()) continue;
    if (line == "quit") break;
    std::string reply;
    base::Error err = Command(line, *orch, clock.get(), reply);
    Say(err ? "error: " + err.Message() : (reply.empty() ? "ok" : "ok " + reply));
  }
  cancel_root();
  orch.reset();
  (*server)->Shutdown();
  server->reset();
  (*rt)->Shutdown();
  return 0;
}
