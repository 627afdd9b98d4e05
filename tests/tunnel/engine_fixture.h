#pragma once
// An engine with three peers (peer0-peer2 at 100.64.0.10-12) and no device yet: its state
// changes are recorded, its migration and presence clocks are the test's, and its relay dials
// go to dial when a test sets it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "doubles/runtime.h"
#include "tunnel/helpers.h"

namespace corvane::tunnel::testing {

class EngineFixture : public ::testing::Test {
 protected:
  using T = EngineTestAccess;

  // endpoints[i] is peer i's endpoint ("" for none).
  explicit EngineFixture(const std::array<std::string, 3>& endpoints) {
    using namespace std::chrono_literals;
    cfg.Local.PrivateKey = NewKeyBase64();
    cfg.Local.VPNAddress = "100.64.0.1/10";
    cfg.Local.ListenPort = 51999;
    for (int i = 0; i < 3; ++i) {
      peerPrivs.push_back(NewKeyBase64());
      peer::PeerConfig p;
      p.Name = "peer" + std::to_string(i);
      p.PublicKey = PubBase64(peerPrivs.back());
      p.AllowedIPs = {"100.64.0." + std::to_string(10 + i) + "/32"};
      p.Endpoint = endpoints[static_cast<std::size_t>(i)];
      cfg.Peers.push_back(p);
    }
    EngineOptions options;
    options.migration_clock = [this] { return clock.load(); };
    options.presence_clock = [this] { return clock.load(); };
    options.relay_dial = [this](const base::Context& c, const std::string& addr,
                                const std::string& server_name, const std::string& ticket,
                                const wireguard::wire::PrivateKey& key) {
      RelayDialer d;
      {
        std::lock_guard lock(mu);
        d = dial;
      }
      if (d) return d(c, addr, server_name, ticket, key);
      return DefaultRelayDial(corvane::testing::TestRuntime(), c, addr, server_name, ticket, key);
    };
    engine = Engine::New(
        corvane::testing::TestRuntime(), cfg,
        [this](std::string_view s, std::string_view m, const base::Error&) {
          std::lock_guard lock(mu);
          states.push_back(std::string(s) + "/" + std::string(m));
        },
        nullptr, std::move(options));
    auto [c, cancel] = base::WithCancel(base::Context());
    ctx = c;
    stop = cancel;
  }
  // Relay dials go to d from now on.
  void SetDial(RelayDialer d) {
    std::lock_guard lock(mu);
    dial = std::move(d);
  }
  ~EngineFixture() override { Shutdown(); }
  // Stops the engine's tasks and waits for them: a fixture whose members the tasks use calls
  // it from its own destructor, before those members go.
  void Shutdown() {
    if (engine_stopped_) return;
    stop();
    T::JoinTasks(*engine);
    engine_stopped_ = true;
  }

  wireguard::keys::PublicKey Key(int i) {
    return *wireguard::keys::ParsePublicKeyBase64(cfg.Peers[static_cast<std::size_t>(i)].PublicKey);
  }
  std::string Hex(int i) { return Key(i).Hex(); }
  std::string Short(int i) { return Key(i).Short(); }
  void Advance(base::Duration d) { clock.store(clock.load() + d); }
  base::Duration Elapsed() const { return clock.load() - t0; }

  peer::Config cfg;
  std::vector<std::string> peerPrivs;
  std::shared_ptr<Engine> engine;
  base::Context ctx;
  base::CancelFunc stop;
  const base::MonoTime t0 = base::MonoTime{} + std::chrono::hours(1000);
  std::atomic<base::MonoTime> clock{t0};
  std::mutex mu;
  std::vector<std::string> states;
  RelayDialer dial;  // guarded by mu

 private:
  bool engine_stopped_ = false;
};

}  // namespace corvane::tunnel::testing
