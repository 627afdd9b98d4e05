/*
 * Checks how peer status is derived from WireGuard statistics samples: rows, online state, rates,
 * connection mode, transport addresses and latency. Most tests feed hand-made samples with
 * explicit times to a PeerStatusWatch whose seams read the fixture's maps, so results do not
 * depend on the clock; a rate needs two ticks in a row, since it compares a sample with the one
 * before. Probing is tested through the engine and the latency prober with a scripted pinger. One
 * test sends a real ICMP echo to the loopback and skips itself where such a socket is not
 * permitted.
 */
#include "tunnel/peer_status.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <thread>

#include "doubles/runtime.h"
#include "tunnel/engine.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {
namespace {

namespace keys = wireguard::keys;
using namespace std::chrono_literals;

struct Peer {
  std::string b64;
  std::string hex;
};

Peer NewPeer() {
  auto pub = keys::GenerateKey()->Public();
  return {pub->Base64(), pub->Hex()};
}

// A fixed time, 438000 hours past the clock's epoch, so that handshake ages and the intervals
// between ticks are exact.
const base::SystemTime kNow = base::SystemTime{} + std::chrono::hours(24 * 365 * 50);

// The handshake age counts back from kNow, not from the time of the tick: Stats(11s) collected at
// kNow + 2s is 13 s old by then.
PeerStats Stats(base::Duration handshake_age, std::uint64_t tx, std::uint64_t rx,
                std::string endpoint = "198.51.100.7:51820") {
  PeerStats s;
  s.last_handshake = kNow - handshake_age;
  s.tx_bytes = tx;
  s.rx_bytes = rx;
  s.endpoint = std::move(endpoint);
  return s;
}

// A statistics read that returns a fixed sample.
class FixedReader final : public PeerStatsReader {
 public:
  explicit FixedReader(PeerStatsMap sample) : sample_(std::move(sample)) {}
  base::Result<PeerStatsMap> PeerStats() override { return sample_; }

 private:
  PeerStatsMap sample_;
};

// The status watch over cfg_'s peers, with relay bindings, home regions and the running
// device's statistics from the fixture; the engine for what goes through its public methods.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.local.private_key = keys::GenerateKey()->Base64();
    cfg_.local.vpn_address = "100.64.0.1/10";
    a_ = NewPeer();
    b_ = NewPeer();
    c_ = NewPeer();
    // Each peer covers one case: a and c have a bare overlay address, b's carries a prefix length
    // and it has two allowed prefixes, and bad has a key that cannot be parsed.
    cfg_.peers = {{"a", a_.b64, "100.64.0.2", {"100.64.0.2/32"}, ""},
                  {"b", b_.b64, "100.64.0.3/32", {"100.64.0.3/32", "10.1.0.0/16"}, ""},
                  {"bad", "not a key", "100.64.0.9", {"100.64.0.9/32"}, ""},
                  {"c", c_.b64, "100.64.0.4", {"100.64.0.4/32"}, ""}};
    engine_ = Engine::New(corvane::testing::TestRuntime(), cfg_, nullptr, nullptr);

    // The seams look into the fixture at call time, so a test may fill proxies_, regions_ or
    // reader_ after the watch has been built.
    PeerStatusWatch::Seams seams;
    seams.peers = [this] {
      return std::make_shared<const std::vector<peer::PeerConfig>>(cfg_.peers);
    };
    seams.templates = [this] {
      return std::make_shared<const std::vector<PeerStatusTemplate>>(
          BuildPeerTemplates(cfg_.peers));
    };
    seams.relay_proxy = [this](const std::string& hex) -> std::optional<std::string> {
      auto it = proxies_.find(hex);
      if (it == proxies_.end()) return std::nullopt;
      return it->second;
    };
    seams.relay_region = [this](const std::string& hex) {
      auto it = regions_.find(hex);
      return it == regions_.end() ? std::string() : it->second;
    };
    seams.stats_reader = [this] { return reader_; };
    seams.transport_endpoints_changed = [this](const std::vector<base::Addr>& list) {
      reported_.push_back(list);
    };
    watch_ =
        std::make_unique<PeerStatusWatch>(corvane::testing::TestRuntime(), BuildLocalStatus(cfg_),
                                          nullptr, prober_, std::move(seams));
  }
  // Takes the sample by value, so a test can keep its own copy, alter one entry and tick again.
  // Calls must go forward in time for the rates to mean anything.
  std::vector<PeerStatus> Tick(PeerStatsMap sample, base::SystemTime at) {
    return watch_->Collect(std::make_shared<const PeerStatsMap>(std::move(sample)), at);
  }

  peer::Config cfg_;
  Peer a_, b_, c_;
  std::shared_ptr<Engine> engine_;
  std::map<std::string, std::string> proxies_;  // relay bindings: hex key -> proxy address
  std::map<std::string, std::string> regions_;  // home relay regions by hex key
  // Null until a test sets it, which stands for no running device.
  std::shared_ptr<PeerStatsReader> reader_;
  const std::shared_ptr<LatencyProber> prober_ =
      std::make_shared<LatencyProber>(std::make_shared<IcmpPinger>());
  std::unique_ptr<PeerStatusWatch> watch_;
  std::vector<std::vector<base::Addr>> reported_;
};

TEST_F(Status, RowsRatesOnlineWindowAndProbeTargets) {
  // Set before c appears in any sample: the first tick must hide the value, and the second, where
  // c is online, must still find it.
  prober_->Set(c_.hex, 3);  // offline peers show no latency
  EXPECT_FALSE(watch_->LatestStats());
  auto first = Tick({{a_.hex, Stats(10s, 1000, 500)}, {b_.hex, Stats(179s, 10, 10)}}, kNow);
  ASSERT_TRUE(watch_->LatestStats());
  EXPECT_EQ(watch_->LatestStats()->size(), 2u) << "the tick publishes its sample";
  // Rows come as this device first, then the peers in configuration order, so indexes 1, 2 and 3
  // are a, b and c in all the ticks below.
  ASSERT_EQ(first.size(), 4u);  // this device, a, b, c (the bad key has no row)
  EXPECT_TRUE(first[0].is_local_device);
  EXPECT_TRUE(first[0].is_online);
  EXPECT_EQ(first[0].ip_address, "100.64.0.1");
  // A WireGuard public key has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(first[0].public_key_hex.size(), 64u);
  EXPECT_EQ(first[1].name, "a");
  EXPECT_TRUE(first[1].is_online);
  EXPECT_EQ(first[1].connection_mode, "direct");
  EXPECT_EQ(first[1].tx_rate, 0);  // no previous sample yet
  EXPECT_TRUE(first[2].is_online) << "179 s old is still online";
  EXPECT_FALSE(first[3].is_online);
  EXPECT_EQ(first[3].tx_bytes, 0u);
  EXPECT_EQ(first[3].connection_mode, "");
  EXPECT_FALSE(first[3].latency_ms);

  // Only a: b's overlay address carries a prefix length.
  EXPECT_EQ(watch_->ProbeTargets(),
            (std::vector<ProbeTarget>{{a_.hex, *base::ParseAddr("100.64.0.2")}}));

  prober_->Set(a_.hex, 12.5);
  auto second = Tick(
      {{a_.hex, Stats(11s, 3000, 400)}, {b_.hex, Stats(181s, 20, 20)}, {c_.hex, Stats(0s, 50, 50)}},
      kNow + 2s);
  EXPECT_DOUBLE_EQ(second[1].tx_rate, 1000);  // (3000 - 1000) / 2 s
  // rx went from 500 to 400; the difference must not come out negative or wrap around in the
  // unsigned counters.
  EXPECT_EQ(second[1].rx_rate, 0) << "a counter that went down gives 0";
  EXPECT_EQ(second[1].latency_ms, 12.5);
  EXPECT_FALSE(second[2].is_online) << "181 s old is offline";
  // b's counter rose from 10 to 20 in 2 s, which would be 5 per second, but an offline row shows
  // no rate.
  EXPECT_EQ(second[2].tx_rate, 0);
  EXPECT_TRUE(second[3].is_online);
  // Counting c from zero would give 25 per second, a false burst for a peer that has only just
  // appeared.
  EXPECT_EQ(second[3].tx_rate, 0) << "not in the previous sample: no rate";
  EXPECT_EQ(second[3].latency_ms, 3.0);
}

TEST_F(Status, TransportAddressesReportedOnChangeOnly) {
  PeerStatsMap sample{{a_.hex, Stats(1s, 0, 0, "[2001:db8::1]:51820")},
                      {b_.hex, Stats(1s, 0, 0, "127.0.0.1:40000")},
                      {c_.hex, Stats(1s, 0, 0, "198.51.100.7:51820")},
                      {"ff", Stats(1s, 0, 0, "198.51.100.7:51820")}};
  EXPECT_EQ(PeerTransportEndpoints(sample),
            (std::vector<base::Addr>{*base::ParseAddr("198.51.100.7")}));

  Tick({}, kNow);  // empty: nothing to report yet
  EXPECT_TRUE(reported_.empty());
  Tick(sample, kNow + 1s);
  Tick(sample, kNow + 2s);
  // Two ticks with the same addresses give a single report, the one from the first of them.
  ASSERT_EQ(reported_.size(), 1u);
  sample[c_.hex].endpoint = "192.0.2.1:1";
  Tick(sample, kNow + 3s);
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[1], (std::vector<base::Addr>{*base::ParseAddr("192.0.2.1"),
                                                   *base::ParseAddr("198.51.100.7")}));
}

TEST_F(Status, OfflineRowsAndLocalRowNeedAValidKey) {
  auto rows = OfflinePeerStatuses(cfg_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].is_local_device);
  for (const auto& r : rows) EXPECT_FALSE(r.is_online);
  // Without a usable private key the local row goes away and the peers move up, so index 0 is now
  // a. The peer with the bad key has no row in either list.
  cfg_.local.private_key = "bad";
  rows = OfflinePeerStatuses(cfg_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "a");
}

TEST_F(Status, ModeIsRelayOnlyOnTheRelayProxyAddress) {
  // No relay bindings: every endpoint is a direct one.
  EXPECT_EQ(watch_->ConnectionModeFor(a_.hex, "127.0.0.1:40000"), "direct");
  EXPECT_EQ(watch_->ConnectionModeFor(a_.hex, ""), "direct");

  proxies_[a_.hex] = "127.0.0.1:40000";
  regions_[a_.hex] = "fra";
  // c gets a region but no proxy binding, so that the last check can show a region alone does not
  // reach a direct row.
  regions_[c_.hex] = "ams";
  EXPECT_EQ(watch_->ConnectionModeFor(a_.hex, "127.0.0.1:40000"), "relay");
  // The whole address is compared, port included: another loopback port is not the relay proxy.
  EXPECT_EQ(watch_->ConnectionModeFor(a_.hex, "127.0.0.1:40001"), "direct");
  EXPECT_EQ(watch_->ConnectionModeFor(a_.hex, ""), "direct");
  EXPECT_EQ(watch_->ConnectionModeFor(c_.hex, "127.0.0.1:40000"), "direct") << "c is not bound";
  // A relayed row names its home relay's region; a direct one none.
  auto rows = Tick({{a_.hex, Stats(1s, 0, 0, "127.0.0.1:40000")}, {c_.hex, Stats(1s, 0, 0)}}, kNow);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].connection_mode, "relay");
  EXPECT_EQ(rows[1].relay_region, "fra");
  EXPECT_EQ(rows[3].connection_mode, "direct");
  EXPECT_EQ(rows[3].relay_region, "");
}

TEST_F(Status, FreshTransportAddressesAndCarriedPrefixes) {
  EXPECT_TRUE(watch_->CurrentTransportEndpoints().empty()) << "no device runs";
  reader_ = std::make_shared<FixedReader>(
      PeerStatsMap{{a_.hex, Stats(1s, 0, 0, "192.0.2.1:1")}, {c_.hex, Stats(1s, 0, 0)}});
  // The keys are random in each run, so this order cannot come from them: the addresses are listed
  // in ascending order.
  EXPECT_EQ(
      watch_->CurrentTransportEndpoints(),
      (std::vector<base::Addr>{*base::ParseAddr("192.0.2.1"), *base::ParseAddr("198.51.100.7")}));
  EXPECT_TRUE(reported_.empty()) << "a fresh read reports nothing";
  // Every parsable prefix, the bad-key peer's included.
  std::vector<std::string> carried;
  // The result follows the configuration order, with b's two prefixes side by side. A peer without
  // a row still counts here.
  for (const base::Prefix& p : watch_->CarriedPrefixes()) carried.push_back(p.String());
  EXPECT_EQ(carried, (std::vector<std::string>{"100.64.0.2/32", "100.64.0.3/32", "10.1.0.0/16",
                                               "100.64.0.9/32", "100.64.0.4/32"}));
}

// Pings answered from a script: each entry a round-trip time or a loss.
class ScriptedPinger final : public Pinger {
 public:
  explicit ScriptedPinger(std::deque<std::optional<base::Duration>> script)
      : script(std::move(script)) {}
  base::Result<base::Duration> Ping(const base::Context&, base::Addr addr,
                                    std::span<const std::uint8_t> payload,
                                    base::Duration timeout) override {
    std::lock_guard lock(mu);
    // The call is recorded before its outcome is known, so lost pings show up in the vectors too.
    addrs.push_back(addr);
    payloads.emplace_back(payload.begin(), payload.end());
    timeouts.push_back(timeout);
    // A script that has run out answers like a loss, so a test need not list trailing losses.
    auto next = script.empty() ? std::nullopt : script.front();
    if (!script.empty()) script.pop_front();
    if (!next) return base::Error::New("i/o timeout");
    return *next;
  }
  std::mutex mu;
  std::deque<std::optional<base::Duration>> script;
  std::vector<base::Addr> addrs;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<base::Duration> timeouts;
};

TEST_F(Status, ProbePeer) {
  auto p = std::make_shared<ScriptedPinger>(
      std::deque<std::optional<base::Duration>>{1500us, std::nullopt, 2'000'700ns});
  // Must come before the first probe, so that the engine takes its answers from the script and not
  // from the network.
  engine_->SetPinger(p);
  auto got = engine_->ProbePeer(base::Context::Background(), a_.hex, 3);
  ASSERT_TRUE(got) << got.error().Message();
  // Round trips are in milliseconds and the lost second ping leaves no gap. 2'000'700 ns gives
  // 2.0, so the last 700 ns are cut off, not rounded up to 2.001.
  EXPECT_EQ(*got, (std::vector<double>{1.5, 2.0}));
  ASSERT_EQ(p->payloads.size(), 3u);
  EXPECT_EQ(p->addrs[0], *base::ParseAddr("100.64.0.2"));
  EXPECT_EQ(p->timeouts[0], 2s);
  // The length 8 is passed explicitly because the marker ends in a zero byte, which a plain string
  // literal would lose in the conversion.
  EXPECT_EQ(std::string(p->payloads[0].begin(), p->payloads[0].begin() + 8),
            std::string("CVRTTv1\0", 8));
  EXPECT_EQ(p->payloads[0].size(), 16u);

  auto unknown = engine_->ProbePeer(base::Context::Background(), std::string(64, '0'), 1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrPeerNotFound));
  auto with_length = engine_->ProbePeer(base::Context::Background(), b_.hex, 1);
  ASSERT_FALSE(with_length);
  // The prefix length is not stripped for probing; b's address is refused as written, quoted in
  // the message.
  EXPECT_EQ(with_length.error().Message(), "peer overlay address is not IPv4: \"100.64.0.3/32\"");
  // Every ping lost: an empty list and no error.
  auto lost = engine_->ProbePeer(base::Context::Background(), a_.hex, 2);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->empty());
}

TEST(LatencyPass, KeepsAndForgetsPerPeer) {
  auto p = std::make_shared<ScriptedPinger>(
      std::deque<std::optional<base::Duration>>{3ms, 4ms, std::nullopt});
  LatencyProber prober(p);
  const ProbeTarget x{"x", *base::ParseAddr("100.64.0.2")}, y{"y", *base::ParseAddr("100.64.0.3")};
  // Targets are pinged in the order given, so x takes the 3 ms answer and y the 4 ms one; the loss
  // is left for the next pass.
  prober.RunOnce(base::Context::Background(), {x, y});
  EXPECT_EQ(prober.Get("x"), 3.0);
  EXPECT_EQ(prober.Get("y"), 4.0);
  prober.RunOnce(base::Context::Background(), {y});
  EXPECT_EQ(prober.Get("x"), 3.0) << "entries of peers not in the pass stay";
  EXPECT_FALSE(prober.Get("y")) << "a failed ping forgets the peer's latency";
}

TEST(IcmpPinger, OnlyIPv4) {
  IcmpPinger p;
  auto r = p.Ping(base::Context::Background(), *base::ParseAddr("::1"), {}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "latency probe supports only IPv4 addresses");
}

// The real pinger against the loopback: the kernel answers the echo itself.
TEST(IcmpPinger, LoopbackEcho) {
  IcmpPinger p;
  const auto payload = LatencyProbePayload(std::chrono::system_clock::now());
  auto r = p.Ping(base::Context::Background(), *base::ParseAddr("127.0.0.1"), payload, 2s);
  // Whether an unprivileged process may open an ICMP socket depends on the system's settings. Only
  // these two permission errors skip the test; any other failure still counts.
  if (!r && (r.error().IsErrno(EACCES) || r.error().IsErrno(EPERM)))
    GTEST_SKIP() << "no ICMP socket here: " << r.error().Message();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_LT(*r, 2s);
}

TEST(Prefixes, MappedAddressesMatchIPv4Prefixes) {
  const std::vector<base::Prefix> carried{*base::ParsePrefix("100.64.0.0/10")};
  EXPECT_TRUE(PrefixesContain(carried, *base::ParseAddr("::ffff:100.64.0.9")));
  EXPECT_TRUE(PrefixesContain(carried, *base::ParseAddr("100.64.0.9")));
  EXPECT_FALSE(PrefixesContain(carried, *base::ParseAddr("192.0.2.1")));
  // The arguments are the previous count, the current count and the seconds between them. A
  // falling counter and a zero interval both give 0, the latter avoiding a division by zero; (15 -
  // 5) / 2 gives 5.
  EXPECT_EQ(ByteRate(10, 5, 1), 0);
  EXPECT_EQ(ByteRate(5, 10, 0), 0);
  EXPECT_EQ(ByteRate(5, 15, 2), 5);
}

}  // namespace
}  // namespace corvane::tunnel
