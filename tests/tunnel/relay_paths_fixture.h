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
    cfg_.local.private_key = NewKeyBase64();
    cfg_.local.vpn_address = "100.64.0.1/10";
    cfg_.local.listen_port = 51999;
    for (int i = 0; i < 3; ++i) {
      peer_privs_.push_back(NewKeyBase64());
      peer::PeerConfig p;
      p.name = "peer" + std::to_string(i);
      p.public_key = PubBase64(peer_privs_.back());
      p.allowed_ips = {"100.64.0." + std::to_string(10 + i) + "/32"};
      p.endpoint = endpoints[static_cast<std::size_t>(i)];
      cfg_.peers.push_back(p);
    }
    EngineOptions options;
    options.idle_device = device_;
    options.migration_clock = [this] { return clock_.load(); };
    options.presence_clock = [this] { return clock_.load(); };
    options.relay_dial = [this](const base::Context& c, const std::string& addr,
                                const std::string& server_name, const std::string& ticket,
                                const wireguard::wire::PrivateKey& key) {
      RelayDialer d;
      {
        std::lock_guard lock(mu_);
        d = dial_;
      }
      if (d) return d(c, addr, server_name, ticket, key);
      return DefaultRelayDial(corvane::testing::TestRuntime(), c, addr, server_name, ticket, key);
    };
    engine_ = Engine::New(
        corvane::testing::TestRuntime(), cfg_,
        [this](std::string_view s, std::string_view m, const base::Error&) {
          std::lock_guard lock(mu_);
          states_.push_back(std::string(s) + "/" + std::string(m));
        },
        nullptr, std::move(options));
    auto [c, cancel] = base::WithCancel(base::Context());
    ctx_ = c;
    stop_ = cancel;
  }
  // Relay dials go to d from now on.
  void SetDial(RelayDialer d) {
    std::lock_guard lock(mu_);
    dial_ = std::move(d);
  }
  ~EngineFixture() override { Shutdown(); }
  // Stops the engine's tasks and waits for them: a fixture whose members the tasks use calls
  // it from its own destructor, before those members go.
  void Shutdown() {
    if (engine_stopped_) return;
    stop_();
    T::JoinTasks(*engine_);
    engine_stopped_ = true;
  }

  wireguard::keys::PublicKey Key(int i) {
    return *wireguard::keys::ParsePublicKeyBase64(
        cfg_.peers[static_cast<std::size_t>(i)].public_key);
  }
  std::string Hex(int i) { return Key(i).Hex(); }
  std::string Short(int i) { return Key(i).Short(); }
  void Advance(base::Duration d) { clock_.store(clock_.load() + d); }
  base::Duration Elapsed() const { return clock_.load() - t0_; }

  peer::Config cfg_;
  std::vector<std::string> peer_privs_;
  // The device the engine configures its peers on: it never runs a data plane of its own.
  const std::shared_ptr<RecordingDevice> device_ = std::make_shared<RecordingDevice>();
  std::shared_ptr<Engine> engine_;
  base::Context ctx_;
  base::CancelFunc stop_;
  const base::MonoTime t0_ = base::MonoTime{} + std::chrono::hours(1000);
  std::atomic<base::MonoTime> clock_{t0_};
  std::mutex mu_;
  std::vector<std::string> states_;
  RelayDialer dial_;  // guarded by mu

 private:
  bool engine_stopped_ = false;
};

}  // namespace corvane::tunnel::testing
