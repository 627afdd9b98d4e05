#include "tunnel/engine.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "doubles/runtime.h"
#include "doubles/stun_server.h"
#include "nat/stun.h"
#include "tunnel/helpers.h"
#include "tunnel/stage_helpers.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {
namespace {

using testing::ScopedCaptureLog;
namespace keys = wireguard::keys;

struct Key {
  std::string b64;
  std::string short_hex;
};

Key NewKey() {
  auto k = keys::GenerateKey();
  auto pub = k->Public();
  return {pub->Base64(), pub->Short()};
}

std::string PrivateB64() {
  return keys::GenerateKey()->Base64();
}

TEST(Categories, ChainsAndTexts) {
  const base::Error cause = base::Error::FromErrno(EADDRINUSE);
  base::Error wrapped = base::Errorf("create wireguard device: %w", cause);
  base::Error conflict = CategorizeDeviceStartError(wrapped);
  EXPECT_EQ(CategoryOf(conflict), "port_conflict");
  EXPECT_EQ(conflict.Message(), wrapped.Message());
  EXPECT_TRUE(conflict.IsErrno(EADDRINUSE));
  EXPECT_EQ(CategoryOf(base::Errorf("start: %w", conflict)), "port_conflict");

  base::Error other = base::Errorf("create wireguard device: %w", base::Error::FromErrno(EACCES));
  EXPECT_EQ(CategorizeDeviceStartError(other), other);
  EXPECT_EQ(CategoryOf(other), "");
  EXPECT_FALSE(Categorize("auth", {}));
}

TEST(EngineNew, InvalidKeysGiveNoTemplatesAndNoPrefixes) {
  peer::Config cfg;
  cfg.peers = {{"x", "not a key", "", {"10.0.0.0/8"}, ""}, {"y", "", "", {"10.1.0.0/16"}, ""}};
  auto e = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  EXPECT_TRUE(PeerSet(cfg.peers, {}).Templates()->empty());
  EXPECT_TRUE(e->CurrentPeerTransportEndpoints().empty());
  EXPECT_TRUE(e->TunnelPrefixes().empty());
  EXPECT_EQ(e->ActivePeerCount(), 2);
  EXPECT_EQ(e->ListenPort(), 0);
}

TEST(EngineNew, LocalIPv6Preference) {
  peer::Config cfg;
  cfg.local.vpn_address6 = "fd00::5/64";
  auto e = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  EXPECT_EQ(e->ResolveLocalV6()->String(), "fd00::5/64");
  e->SetLocalIPv6("fd7a::9/48");
  e->SetLocalIPv6("");
  e->SetLocalIPv6("nonsense");
  EXPECT_EQ(e->ResolveLocalV6()->String(), "fd7a::9/48");
}

TEST(EngineNew, StoppedEngineOnlyRecordsWishes) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  peer::Config cfg;
  auto e = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  int calls = 0;
  e->SetAddressTranslationSource([&] {
    ++calls;
    return std::map<base::Addr, base::Addr>{};
  });
  e->SetForwardingEnabled(true);
  e->SyncAddressTranslations();
  EXPECT_TRUE(e->ForwardingEnabled());
  EXPECT_EQ(calls, 0);  // no interface: nothing applied
  EXPECT_TRUE(logs->Records("tunnel.forwarding.applied").empty());
  EXPECT_FALSE(e->RebindTransport());
  EXPECT_EQ(e->ListenPort(), 0);
  EXPECT_FALSE(e->TransportBypassActive());
}

// The device calls of a reconfiguration run with no engine lock held: a device that calls
// back into the engine (its peer views, its status, a further reconfiguration) goes on.
TEST(EngineReconfigure, DeviceCallMayCallBackIntoTheEngine) {
  const Key a = NewKey(), b = NewKey();
  peer::Config cfg;
  cfg.local.private_key = PrivateB64();
  cfg.peers = {{"a", a.b64, "100.64.0.2", {"100.64.0.2/32"}, ""}};
  class Reentrant final : public DeviceConfigurer {
   public:
    base::Error AddPeer(const PublicKey&, std::string_view, std::span<const std::string>) override {
      seen.push_back(engine->ActivePeerCount());
      seen.push_back(static_cast<int>(engine->TunnelPrefixes().size()));
      (void)engine->PeerPathResolver();
      if (seen.size() == 2) (void)engine->ReconfigurePeers(after);
      return {};
    }
    base::Error RemovePeer(const PublicKey&) override { return {}; }
    base::Error ReplacePeer(const PublicKey&, std::string_view,
                            std::span<const std::string>) override {
      return {};
    }
    base::Error UpdateEndpoint(const PublicKey&, std::string_view) override { return {}; }
    Engine* engine = nullptr;
    std::vector<peer::PeerConfig> after;
    std::vector<int> seen;
  };
  auto dev = std::make_shared<Reentrant>();
  EngineOptions options;
  options.idle_device = dev;
  auto engine = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr, options);
  dev->engine = engine.get();
  dev->after = {cfg.peers[0]};
  ASSERT_FALSE(
      engine->ReconfigurePeers({cfg.peers[0], {"b", b.b64, "100.64.0.3", {"100.64.0.3/32"}, ""}}));
  EXPECT_EQ(dev->seen, (std::vector<int>{1, 1}));
  // The list asked for from inside the device call is the one in force afterwards.
  EXPECT_EQ(engine->ActivePeerCount(), 1);
  EXPECT_EQ(cfg.peers.size(), 1u);  // the caller's record is never written
}

// Runs on an in-process TUN with a real WireGuard device and records what the hooks see.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.local.private_key = PrivateB64();
    cfg_.local.vpn_address = "100.64.0.1/10";
    peer_key_ = NewKey();
    cfg_.peers = {{"p", peer_key_.b64, "100.64.0.2", {"100.64.0.2/32"}, "127.0.0.1:9"},
                  {"broken", "xx", "", {"10.0.0.0/8"}, ""}};
    Make();
  }
  // A failed assertion between Begin and End leaves the run going: end it here, so its
  // thread is joined and the next test starts clean.
  void TearDown() override {
    if (runner_.joinable()) End();
  }
  // A new engine over cfg as it is now (the engine keeps a copy). It knows no STUN server
  // beyond what a test gives it: nothing outside the test is ever asked.
  void Make(EngineOptions options = {}) {
    if (!options.fallback_stun_servers) options.fallback_stun_servers.emplace();
    engine_ = Engine::New(
        corvane::testing::TestRuntime(), cfg_,
        [this](std::string_view state, std::string_view mode, const base::Error& err) {
          Event(std::string(state) + " " + std::string(mode) +
                (err ? " [" + CategoryOf(err) + "] " + err.Message() : ""));
        },
        [this](const std::vector<PeerStatus>& rows) {
          Event("devices " + std::to_string(rows.size()));
        },
        std::move(options));
    engine_->SetStopHook([this] { Event("stop hook"); });
    engine_->SetListenPortChangeCallback([this](std::uint16_t port) { ports_.push_back(port); });
  }
  void Event(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    event_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Starts the run on its own thread; waits until it reports "connected" (or fails).
  void Begin() {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = c;
    stop_ = cancel;
    runner_ = std::thread([this] { result_ = engine_->StartWithTUN(ctx_, tun_); });
    std::unique_lock lock(mu_);
    event_.wait(lock, [&] {
      for (const std::string& e : events_)
        if (e.rfind("connected ", 0) == 0 || e.rfind("error ", 0) == 0) return true;
      return false;
    });
  }
  // Whether mapping discovery reaches the WireGuard socket (with no server it fails there,
  // and otherwise before it for want of a data plane).
  bool DataPlaneRunning() {
    auto mapped = engine_->DiscoverMappedEndpoint(base::Context::Background(), {});
    return !mapped &&
           mapped.error().Message() != "discover mapped endpoint: data plane not running";
  }
  void End() {
    stop_();
    runner_.join();
  }

  peer::Config cfg_;
  Key peer_key_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<corvane::testing::FakeTun> tun_ = std::make_shared<corvane::testing::FakeTun>();
  std::mutex mu_;
  std::condition_variable event_;
  std::vector<std::string> events_;
  std::vector<std::uint16_t> ports_;
  base::Context ctx_;
  base::CancelFunc stop_;
  std::thread runner_;
  base::Error result_;
};

TEST_F(Run, StatesHooksAndTearDownInOrder) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  Begin();
  ASSERT_TRUE(DataPlaneRunning());
  const std::uint16_t port = engine_->ListenPort();
  EXPECT_NE(port, 0);
  End();
  EXPECT_FALSE(result_) << result_.Message();
  // Rows come every second while it runs (none, on a quick machine); the last list is empty.
  auto events = Events();
  std::erase_if(
      events, [](const std::string& e) { return e.rfind("devices ", 0) == 0 && e != "devices 0"; });
  EXPECT_EQ(events, (std::vector<std::string>{"connecting p2p", "connected p2p", "devices 0",
                                              "stop hook", "disconnected "}));
  EXPECT_EQ(ports_, (std::vector<std::uint16_t>{port, 0}));
  EXPECT_EQ(engine_->ListenPort(), 0);
  EXPECT_FALSE(DataPlaneRunning());
  EXPECT_TRUE(engine_->ReconfigurePeers(cfg_.peers));  // no device any more
  EXPECT_TRUE(engine_->CurrentStatsTUN());             // the statistics stage stays reachable

  auto failed = logs->Records("tunnel.peer.add_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Attr("name"), "broken");
  EXPECT_EQ(failed[0].Attr("action"), "skip");
  auto started = logs->Records("tunnel.dataplane.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Attr("peers"), "2");
  EXPECT_EQ(started[0].Attr("tun_owner"), "network_extension");
  // An engine runs once.
  EXPECT_TRUE(engine_->StartWithTUN(base::Context::Background(), tun_));
}

TEST_F(Run, DiscoversTheMappingOfItsOwnWireGuardSocket) {
  corvane::testing::StunServer stun;
  const base::Context bg;
  auto before = engine_->DiscoverMappedEndpoint(bg, {stun.Addr()});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "discover mapped endpoint: data plane not running");
  EXPECT_EQ(stun.Requests(), 0);

  Begin();
  auto [c, cancel] = base::WithTimeout(bg, std::chrono::seconds(5));
  auto ep = engine_->DiscoverMappedEndpoint(c, {stun.Addr(), "", stun.Addr()});
  cancel();
  ASSERT_TRUE(ep) << ep.error().Message();
  // The server saw the WireGuard socket itself.
  EXPECT_EQ(ep->String(), "127.0.0.1:" + std::to_string(engine_->ListenPort()));
  EXPECT_EQ(stun.Transactions(), 1u);  // listed twice, asked once
  End();
  EXPECT_FALSE(engine_->DiscoverMappedEndpoint(bg, {stun.Addr()}));
}

TEST_F(Run, DeviceRowsEverySecondThenAnEmptyList) {
  auto rows = [&] {
    std::vector<std::string> devices;
    for (const auto& e : Events())
      if (e.rfind("devices ", 0) == 0) devices.push_back(e);
    return devices;
  };
  const auto begin = std::chrono::steady_clock::now();
  Begin();
  for (auto end = begin + std::chrono::seconds(20);
       rows().size() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  End();
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::vector<std::string> devices = rows();
  ASSERT_GE(devices.size(), 3u);
  // One list a second at most (missed ticks are not made up), and the empty one at the end.
  EXPECT_LE(devices.size() - 1, static_cast<std::size_t>(took / std::chrono::seconds(1)) + 1);
  // This device and "p" (the peer with a broken key has no row), then the last, empty list.
  for (std::size_t i = 0; i + 1 < devices.size(); ++i) EXPECT_EQ(devices[i], "devices 2");
  EXPECT_EQ(devices.back(), "devices 0");
}

TEST_F(Run, ReconfiguresTheRealDevice) {
  Begin();
  auto second = NewKey();
  std::vector<peer::PeerConfig> next = {cfg_.peers[0],
                                        {"q", second.b64, "100.64.0.3", {"100.64.0.3/32"}, ""}};
  ASSERT_FALSE(engine_->ReconfigurePeers(next));
  EXPECT_EQ(engine_->ActivePeerCount(), 2);
  ASSERT_FALSE(engine_->ReconfigurePeers({next[1]}));
  EXPECT_EQ(engine_->ActivePeerCount(), 1);
  EXPECT_EQ(engine_->TunnelPrefixes(),
            std::vector<base::Prefix>{base::MustParsePrefix("100.64.0.3/32")});
  EXPECT_EQ(cfg_.peers.size(), 2u);  // the engine works on its own copy
  EXPECT_EQ(cfg_.peers[1].name, "broken");
  End();
  EXPECT_TRUE(engine_->ReconfigurePeers(next));  // stopped again
}

// Flows to addresses that no peer carries are the host's own, not the tunnel's.
TEST_F(Run, ActiveFlowsOnlyWhatPeersCarry) {
  Begin();
  std::shared_ptr<StatsTUN> stats = engine_->CurrentStatsTUN();
  std::set<std::string> remotes;
  if (stats) {
    // Into the tunnel's local side: from a peer's overlay, from a prefix of the bad-key peer
    // (its prefixes are carried all the same), and from an outside address.
    testing::Batch b({testpkt::UDP("100.64.0.2", 53, "100.64.0.1", 5000, 10),
                      testpkt::UDP("10.1.2.3", 53, "100.64.0.1", 5001, 10),
                      testpkt::UDP("192.0.2.1", 53, "100.64.0.1", 5002, 10)});
    EXPECT_EQ(stats->Write(b.Bufs(), testing::kOffset).n, 3);
    for (const auto& [key, s] : engine_->ActiveFlows()) remotes.insert(key.remote_addr.String());
  }
  End();
  ASSERT_TRUE(stats);
  EXPECT_EQ(remotes, (std::set<std::string>{"10.1.2.3", "100.64.0.2"}));
}

TEST_F(Run, DeviceClosedFromBelow) {
  Begin();
  tun_->Close();
  runner_.join();
  EXPECT_EQ(result_.Message(), "wireguard device closed unexpectedly");
  EXPECT_EQ(Events().back(), "disconnected ");
}

TEST_F(Run, BadPrivateKeyIsAnAuthErrorBeforeConnecting) {
  cfg_.local.private_key = "short";
  Make();
  result_ = engine_->StartWithTUN(base::Context::Background(), tun_);
  EXPECT_EQ(CategoryOf(result_), "auth");
  EXPECT_EQ(result_.Message().rfind("parse private key: ", 0), 0u);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].rfind("error  [auth] parse private key: ", 0), 0u);
}

TEST_F(Run, TakenPortFallsBackAndIsPublished) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  cfg_.local.listen_port = ntohs(sa.sin6_port);
  Make();
  Begin();
  const std::uint16_t got = engine_->ListenPort();
  EXPECT_NE(got, 0);
  EXPECT_NE(got, cfg_.local.listen_port);
  EXPECT_EQ(ports_, std::vector<std::uint16_t>{got});
  End();
  ::close(fd);
}

TEST_F(Run, PortConflictWhenNoPortCanBeBound) {
  cfg_.local.listen_port = 51820;
  // Every port is taken.
  EngineOptions options;
  options.bind_factory = [] {
    auto bind = std::make_shared<corvane::testing::FakeBind>();
    bind->FailOpen(base::Errorf("listen udp: %w", base::Error::FromErrno(EADDRINUSE)));
    return bind;
  };
  Make(std::move(options));
  result_ = engine_->StartWithTUN(base::Context::Background(), tun_);
  EXPECT_EQ(CategoryOf(result_), "port_conflict");
  EXPECT_EQ(result_.Message().rfind("create wireguard device: ", 0), 0u);
  EXPECT_EQ(Events().front(), "connecting p2p");
  EXPECT_EQ(Events().back().rfind("error  [port_conflict]", 0), 0u);
  EXPECT_TRUE(ports_.empty());
  EXPECT_EQ(engine_->ListenPort(), 0);
}

// The STUN servers asked after the network map's: the options' list, else the one in
// CORVANE_STUN_SERVERS (set but empty: none at all), else the public ones.
TEST(EngineStun, FallbackServersFromOptionsEnvironmentOrBuiltIn) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::vector<std::string>> option;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, nat::DefaultSTUNServers()},
      {"empty environment", "", std::nullopt, {}},
      {"listed",
       " 127.0.0.1:3478 ,, 127.0.0.2:3478",
       std::nullopt,
       {"127.0.0.1:3478", "127.0.0.2:3478"}},
      {"options win", "127.0.0.1:3478", std::vector<std::string>{"127.0.0.9:1"}, {"127.0.0.9:1"}},
  };
  const char* saved = std::getenv("CORVANE_STUN_SERVERS");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.env) {
      ::setenv("CORVANE_STUN_SERVERS", c.env->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_STUN_SERVERS");
    }
    EngineOptions options;
    options.fallback_stun_servers = c.option;
    auto e = Engine::New(corvane::testing::TestRuntime(), peer::Config{}, nullptr, nullptr,
                         std::move(options));
    EXPECT_EQ(e->STUNServers(), c.want) << c.name;
    // The network map's server comes first.
    e->UpdateInfra("", "198.51.100.1:3478", "");
    std::vector<std::string> with_map = {"198.51.100.1:3478"};
    with_map.insert(with_map.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(e->STUNServers(), with_map) << c.name;
  }
  if (before) {
    ::setenv("CORVANE_STUN_SERVERS", before->c_str(), 1);
  } else {
    ::unsetenv("CORVANE_STUN_SERVERS");
  }
}

TEST(EngineHolder, SetGetClear) {
  peer::Config cfg;
  EngineHolder h;
  EXPECT_FALSE(h.get());
  auto e = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  h.Set(e);
  EXPECT_EQ(h.get(), e);
  h.clear();
  EXPECT_FALSE(h.get());
}

}  // namespace
}  // namespace corvane::tunnel
