// Test program: the managed orchestrator with a state store and the local API on a socket,
// resuming the account of a prepared state directory, for the integration tests of account
// generations against the control-plane double. Commands on standard input are answered with
// one line each, "ok ..." or "error: ...".
//
//   managed_node -socket PATH -state DIR [-ca FILE] [-manual-clock] [-log-level debug]
//
// Commands: advance <ms> (manual clock: probe intervals and the stream's back-off);
// resume (reads state.json again and resumes it); generation; data-plane <engine state>;
// self-public <ipv4> (this device's public address as a network report learns it);
// engine-up (an engine on a TUN of its own, from the configuration the orchestrator handed
// over, wired like the daemon's: its states reach the runtime and the orchestrator, its
// device rows the state store); engine-down; quit. Standard input's end quits too.

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
#include "tunnel/engine.h"

using namespace corvane;

namespace {

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  std::cout << line << std::endl;
}

// What the daemon entry checks before it resumes a stored account.
bool Resumable(const std::optional<agent::State>& s) {
  return s && !s->private_key.empty() && !s->device_id.empty() && !s->controlplane_url.empty();
}

base::Error ResumeStored(managed::ManagedOrchestrator& orch) {
  auto state = orch.LoadActiveState();
  if (!Resumable(state)) {
    base::log::Info("managed.enroll.deferred", {{"reason", "no_managed_state"}});
    return base::Error::New("no resumable state");
  }
  base::log::Info("managed.state.restored", {{"device_id", state->device_id}});
  orch.Resume(*state);
  return {};
}

// The device list as the daemon publishes it: the engine's rows (or this configuration's
// offline rows without one), then the frame's offline peers not yet listed.
void PublishDevices(managed::ManagedOrchestrator& orch, daemon::StateStore& store,
                    const std::vector<tunnel::PeerStatus>& rows) {
  std::vector<daemon::DeviceNode> out;
  std::set<std::string> listed;
  for (const tunnel::PeerStatus& r : rows) {
    daemon::DeviceNode d;
    d.node_id = r.public_key_hex;
    d.hostname = r.name;
    d.ip_address = r.ip_address;
    d.is_online = r.is_online;
    d.is_local_device = r.is_local_device;
    d.tx_bytes = r.tx_bytes;
    d.rx_bytes = r.rx_bytes;
    d.connection_mode = r.connection_mode;
    listed.insert(d.node_id);
    out.push_back(std::move(d));
  }
  for (daemon::DeviceNode& d : orch.Frames().OfflineDeviceNodes()) {
    if (listed.insert(d.node_id).second) out.push_back(std::move(d));
  }
  store.SetDevices(std::move(out));
}

// One engine at a time on a TUN of its own.
class EngineSlot {
 public:
  EngineSlot(base::Runtime& rt, managed::ManagedOrchestrator& orch, daemon::StateStore& store)
      : rt_(rt), orch_(orch), store_(store) {}
  ~EngineSlot() { Down(); }

  // Like the orchestrator's, the engine asks only the network map's STUN server.
  static tunnel::EngineOptions NoPublicStun() {
    tunnel::EngineOptions options;
    options.fallback_stun_servers = std::vector<std::string>{};
    return options;
  }

  base::Error Up() {
    auto cfg = orch_.CurrentConfig();
    if (!cfg) return base::Error::New("no configuration");
    std::lock_guard lk(mu_);
    if (engine_) return base::Error::New("an engine runs");
    cfg_ = std::make_unique<peer::Config>(*cfg);
    engine_ = tunnel::Engine::New(
        rt_, *cfg_,
        [this](std::string_view state, std::string_view mode, const base::Error& err) {
          store_.SetConnection(std::string(state), std::string(mode), std::nullopt, std::nullopt,
                               err ? std::optional<std::string>(err.Message()) : std::nullopt);
          orch_.runtime().NoteDataPlane(state);
          if (state == "connected") orch_.Frames().Replay();
          if (state == "disconnected") orch_.Frames().Clear();
        },
        [this](const std::vector<tunnel::PeerStatus>& rows) {
          PublishDevices(orch_, store_, rows);
        },
        NoPublicStun());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([engine = engine_, c = ctx] {
      if (base::Error err = engine->Start(c))
        base::log::Error("managed_node.engine_failed", {{"err", err}});
    });
    return {};
  }

  void Down() {
    std::thread run;
    {
      std::lock_guard lk(mu_);
      if (!engine_) return;
      cancel_();
      run = std::move(run_);
    }
    run.join();
    std::lock_guard lk(mu_);
    engine_.reset();
  }

  std::shared_ptr<tunnel::Engine> Get() const {
    std::lock_guard lk(mu_);
    return engine_;
  }

 private:
  base::Runtime& rt_;
  managed::ManagedOrchestrator& orch_;
  daemon::StateStore& store_;
  mutable std::mutex mu_;
  std::unique_ptr<peer::Config> cfg_;
  std::shared_ptr<tunnel::Engine> engine_;
  base::CancelFunc cancel_;
  std::thread run_;
};

base::Error Command(const std::string& line, managed::ManagedOrchestrator& orch,
                    base::ManualClock* clock, EngineSlot& engine, std::string& reply) {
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
  if (cmd == "self-public") {
    // What the network report does when it learns this device's public IPv4.
    auto addr = base::ParseAddr(rest);
    if (!addr.ok()) return addr.error();
    managed::SelfEndpoints self = orch.runtime().SnapshotSelf();
    self.public_ipv4 = *addr;
    orch.runtime().SetSelf(self);
    orch.Frames().RemapForSelfEndpoint();
    return {};
  }
  if (cmd == "engine-up") return engine.Up();
  if (cmd == "engine-down") {
    engine.Down();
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
  auto engine = std::make_unique<EngineSlot>(**rt, *orch, *store);
  managed::OrchestratorWiring wiring;
  wiring.set_device_baseline = [o = orch.get(), store] {
    auto cfg = o->CurrentConfig();
    if (!cfg) return;
    PublishDevices(*o, *store, tunnel::OfflinePeerStatuses(*cfg));
  };
  orch->SetWiring(std::move(wiring));
  orch->SetDeps([](std::optional<peer::Config>) {}, [e = engine.get()] { return e->Get(); });
  (void)ResumeStored(*orch);
  Say("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (base::TrimSpace(line).empty()) continue;
    if (line == "quit") break;
    std::string reply;
    base::Error err = Command(line, *orch, clock.get(), *engine, reply);
    Say(err ? "error: " + err.Message() : (reply.empty() ? "ok" : "ok " + reply));
  }
  engine->Down();
  cancel_root();
  orch.reset();
  engine.reset();
  (*server)->Shutdown();
  server->reset();
  (*rt)->Shutdown();
  return 0;
}
