#pragma once
// The relay paths of a device with three peers (peer0-peer2 at 100.64.0.10-12), wired as the
// engine wires them to a peer set and relay infrastructure of their own: the peers are
// configured on a recording device, no data plane runs (WireGuard's port is the configured
// one), state reports are recorded, the migration and presence clocks are the test's, and
// relay dials go to dial when a test sets it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "doubles/runtime.h"
#include "tunnel/helpers.h"
#include "tunnel/relay_paths.h"

namespace corvane::tunnel::testing {

class RelayPathsFixture : public ::testing::Test {
 protected:
  // endpoints[i] is peer i's endpoint ("" for none).
  explicit RelayPathsFixture(const std::array<std::string, 3>& endpoints) {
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
    // The peer set asks the relay paths what the engine's wiring asks them.
    PeerSet::Seams peer_seams;
    peer_seams.device = [this]() -> std::shared_ptr<DeviceConfigurer> { return device_; };
    peer_seams.is_relayed = [this](const std::string& hex) { return paths_->IsRelayed(hex); };
    peer_seams.release_removed = [this](const std::vector<std::string>& removed) {
      return paths_->ReleaseRemovedBindings(removed);
    };
    peer_seams.reassert_relayed = [this](DeviceConfigurer& dev,
                                         const std::vector<PublicKey>& replaced) {
      paths_->ReassertRelayEndpoints(dev, replaced);
    };
    peers_ = std::make_unique<PeerSet>(cfg_.peers, std::move(peer_seams));
    infra_ = std::make_unique<RelayInfra>(cfg_.local.relay_server, cfg_.local.stun_server,
                                          std::vector<std::string>{"stun.test:3478", "[::1]:3478"});

    RelayPaths::Seams seams;
    seams.private_key = cfg_.local.private_key;
    seams.configured_port = cfg_.local.listen_port;
    seams.listen_port = [] { return std::uint16_t{0}; };
    seams.device = [this]() -> std::shared_ptr<DeviceConfigurer> { return device_; };
    seams.peer_stats = [this] {
      std::lock_guard lock(mu_);
      return stats_reader_;
    };
    seams.sink = [this] {
      std::lock_guard lock(mu_);
      return sink_;
    };
    seams.notify = [this](std::string_view s, std::string_view m) {
      std::lock_guard lock(mu_);
      states_.push_back(std::string(s) + "/" + std::string(m));
    };
    RelayPaths::Options options;
    options.migration_clock = [this] { return clock_.load(); };
    options.presence_clock = [this] { return clock_.load(); };
    options.dial = [this](const base::Context& c, const std::string& addr,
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
    paths_ = std::make_unique<RelayPaths>(corvane::testing::TestRuntime(), *peers_, *infra_,
                                          std::move(seams), std::move(options));
    auto [c, cancel] = base::WithCancel(base::Context());
    ctx_ = c;
    stop_ = cancel;
  }
  // Relay dials go to d from now on.
  void SetDial(RelayDialer d) {
    std::lock_guard lock(mu_);
    dial_ = std::move(d);
  }
  // The statistics and the sink of a running device from now on.
  void PublishPeerStatsReader(std::shared_ptr<PeerStatsReader> r) {
    std::lock_guard lock(mu_);
    stats_reader_ = std::move(r);
  }
  void PublishSink(std::shared_ptr<wireguard::wire::SinkBind> s) {
    std::lock_guard lock(mu_);
    sink_ = std::move(s);
  }
  ~RelayPathsFixture() override { Shutdown(); }
  // Stops the part's tasks and waits for them: a fixture whose members the tasks use calls it
  // from its own destructor, before those members go.
  void Shutdown() {
    if (stopped_) return;
    stop_();
    paths_->JoinTasks();
    stopped_ = true;
  }

  // The pooled connection to endpoint, dialled (as server) when there is none.
  base::Result<RelayClientPtr> Holder(const base::Context& ctx, const std::string& endpoint,
                                      const std::string& server = "relay.test") {
    auto h = paths_->Holders().HolderFor(
        ctx, endpoint, server, "", *wireguard::keys::ParsePrivateKeyBase64(cfg_.local.private_key));
    if (!h) return h.error();
    return (*h)->client();
  }
  // Binds key to proxy without a relay connection; returns the binding's generation.
  std::uint64_t MarkProxy(const std::string& key, const std::string& proxy, const std::string& ep) {
    return paths_->MarkRelayedWithEndpoint(key, proxy, ep, nullptr).first;
  }

  wireguard::keys::PublicKey Key(int i) {
    return *wireguard::keys::ParsePublicKeyBase64(
        cfg_.peers[static_cast<std::size_t>(i)].public_key);
  }
  std::string Hex(int i) { return Key(i).Hex(); }
  std::string Short(int i) { return Key(i).Short(); }
  void Advance(base::Duration d) { clock_.store(clock_.load() + d); }

  peer::Config cfg_;
  std::vector<std::string> peer_privs_;
  // The device the peer set configures its peers on.
  const std::shared_ptr<RecordingDevice> device_ = std::make_shared<RecordingDevice>();
  base::Context ctx_;
  base::CancelFunc stop_;
  const base::MonoTime t0_ = base::MonoTime{} + std::chrono::hours(1000);
  std::atomic<base::MonoTime> clock_{t0_};
  std::mutex mu_;
  std::vector<std::string> states_;                  // guarded by mu_
  RelayDialer dial_;                                 // guarded by mu_
  std::shared_ptr<PeerStatsReader> stats_reader_;    // guarded by mu_
  std::shared_ptr<wireguard::wire::SinkBind> sink_;  // guarded by mu_
  std::unique_ptr<PeerSet> peers_;
  std::unique_ptr<RelayInfra> infra_;
  // Goes first: its tasks and seams use the members above.
  std::unique_ptr<RelayPaths> paths_;

 private:
  bool stopped_ = false;
};

}  // namespace corvane::tunnel::testing
