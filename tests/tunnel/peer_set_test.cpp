/*
 * Runs a PeerSet's reconfiguration against a device double that records each call as a line of
 * text, and compares the calls and their order with the list the set then publishes. The fixture
 * starts with two configured peers, a and b, and supplies the set's seams from its own members, so
 * a test steers a pass by changing those members before calling Reconfigure. Device failures, a
 * nested reconfiguration from inside a device call and a device call that hangs are covered as
 * well. Expected calls name peers by short key, while removed peers are handed to the release seam
 * by hex key.
 */
#include "tunnel/peer_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "tunnel/helpers.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::RecordingDevice;
using testing::ScopedCaptureLog;
namespace keys = wireguard::keys;

// The peer set against a recording device, with the engine's side played by the test.
class Reconfigure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys are generated anew for each test, so expectations must be built from pubs_ and cannot
    // rely on how two keys sort.
    for (auto& k : pubs_) k = *keys::GenerateKey()->Public();
    configured_ = {Peer(0, "a", {"100.64.0.2/32"}), Peer(1, "b", {"100.64.0.3/32", "10.1.0.0/16"})};
    set_ = std::make_unique<PeerSet>(configured_, Seams());
  }
  PeerSet::Seams Seams() {
    PeerSet::Seams seams;
    // Looked up through device_ on each call, so a test can swap the device after SetUp has built
    // the set. A null result stands for an engine that is not started.
    seams.device = [this]() -> std::shared_ptr<DeviceConfigurer> {
      if (!running_) return nullptr;
      // The deleter does nothing because the device is a fixture member or a local of the test; a
      // normal shared_ptr would delete an object it does not own.
      return std::shared_ptr<DeviceConfigurer>(device_, [](DeviceConfigurer*) {});
    };
    seams.is_relayed = [this](const std::string& hex) { return relayed_.count(hex) > 0; };
    seams.release_removed = [this](const std::vector<std::string>& removed) {
      // The lock covers both recording vectors, since passes may run on threads other than the
      // test's. Tests read the vectors without it once Reconfigure has returned.
      std::lock_guard lock(mu_);
      released_.insert(released_.end(), removed.begin(), removed.end());
      return std::function<void()>();
    };
    seams.reassert_relayed = [this](DeviceConfigurer&, const std::vector<PublicKey>& replaced) {
      std::lock_guard lock(mu_);
      for (const PublicKey& k : replaced) reasserted_.push_back(k.Short());
    };
    seams.changed = [this] { ++changes_; };
    return seams;
  }
  // Index i picks the key and also the overlay address: Peer(2, ...) gets 100.64.0.4. Two calls
  // with the same i therefore describe the same peer, whatever the name.
  peer::PeerConfig Peer(int i, std::string name, std::vector<std::string> ips,
                        std::string endpoint = "192.0.2.1:1") {
    return {std::move(name), pubs_[i].Base64(), "100.64.0." + std::to_string(i + 2), std::move(ips),
            std::move(endpoint)};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& p : *set_->Peers()) out.push_back(p.name);
    return out;
  }
  std::vector<std::string> Prefixes() {
    std::vector<std::string> out;
    for (const auto& p : set_->Prefixes()) out.push_back(p.String());
    return out;
  }
  std::string S(int i) const { return pubs_[i].Short(); }

  PublicKey pubs_[4];
  std::vector<peer::PeerConfig> configured_;
  RecordingDevice recording_;
  DeviceConfigurer* device_ = &recording_;
  std::atomic<bool> running_{true};
  std::set<std::string> relayed_;
  std::mutex mu_;
  std::vector<std::string> released_, reasserted_;
  std::atomic<int> changes_{0};
  // Declared last and so destroyed first, while the members its seams reach through this still
  // exist.
  std::unique_ptr<PeerSet> set_;
};

TEST_F(Reconfigure, RefusedWithoutDeviceWhilePrefixesStayAvailable) {
  running_ = false;
  base::Error err = set_->Reconfigure({});
  EXPECT_EQ(err.Message(), "reconfigure peers: engine not started, replay after start");
  // The refused call asked for an empty list, so the three prefixes, the count of 2 and the
  // untouched change counter show that nothing of it was applied.
  EXPECT_EQ(Prefixes(),
            (std::vector<std::string>{"100.64.0.2/32", "100.64.0.3/32", "10.1.0.0/16"}));
  EXPECT_EQ(set_->Count(), 2);
  EXPECT_EQ(changes_, 0);
}

TEST_F(Reconfigure, UnchangedListMakesNoDeviceCall) {
  auto same = configured_;
  // Name and overlay address are not part of what the device is told, so changing them reaches the
  // published list and the templates without a device call.
  same[0].name = "renamed";
  same[1].overlay_ipv4 = "100.64.9.9";
  ASSERT_FALSE(set_->Reconfigure(same));
  EXPECT_TRUE(recording_.Take().empty());
  EXPECT_EQ(Names(), (std::vector<std::string>{"renamed", "b"}));
  EXPECT_EQ((*set_->Templates())[1].ip_address, "100.64.9.9");
  EXPECT_EQ(changes_, 1);  // the routes are reconciled all the same
}

TEST_F(Reconfigure, AddsAndReplacesInListOrderThenRemoves) {
  ScopedCaptureLog logs(base::LogLevel::kWarn);
  ASSERT_FALSE(set_->Reconfigure({
      Peer(2, "c", {"100.64.0.3/32"}),                 // new, takes b's prefix
      Peer(0, "a", {"100.64.0.2/32"}, "192.0.2.9:9"),  // endpoint changed
      Peer(0, "a-again", {"100.64.0.9/32"}),           // same key again: ignored silently
      {"bad", "!!", "", {"10.9.0.0/16"}, ""},          // invalid key
      Peer(3, "d", {}),                                // no allowed IPs
  }));
  EXPECT_EQ(recording_.Take(),
            (std::vector<std::string>{"add " + S(2) + " 192.0.2.1:1 100.64.0.3/32",
                                      "replace " + S(0) + " 192.0.2.9:9 100.64.0.2/32",
                                      "remove " + S(1)}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "a"}));
  auto skipped = logs->Records("tunnel.peer.skipped");
  // Two records for three dropped entries: the repeated key of a-again leaves no warning.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].Attr("reason"), "invalid_public_key");
  EXPECT_EQ(skipped[1].Attr("reason"), "empty_allowed_ips");
  EXPECT_EQ(Prefixes(), (std::vector<std::string>{"100.64.0.3/32", "100.64.0.2/32"}));
  EXPECT_EQ(released_, std::vector<std::string>{pubs_[1].Hex()});
  // Only the replaced peer is handed over for reasserting; the added c is not.
  EXPECT_EQ(reasserted_, std::vector<std::string>{S(0)});
}

TEST_F(Reconfigure, RelayedPeerKeepsItsProxyAndChangedOrderCounts) {
  relayed_.insert(pubs_[1].Hex());
  // Reordered allowed IPs are a change; the relayed peer is replaced without an endpoint.
  ASSERT_FALSE(set_->Reconfigure(
      {configured_[0], Peer(1, "b", {"10.1.0.0/16", "100.64.0.3/32"}, "192.0.2.7:7")}));
  EXPECT_EQ(recording_.Take(),
            (std::vector<std::string>{"replace " + S(1) + "  10.1.0.0/16,100.64.0.3/32"}));
  EXPECT_TRUE(reasserted_.empty());
}

TEST_F(Reconfigure, EmptyAllowedIPsRemoveAKnownPeer) {
  ASSERT_FALSE(set_->Reconfigure({configured_[0], Peer(1, "b", {})}));
  EXPECT_EQ(recording_.Take(), (std::vector<std::string>{"remove " + S(1)}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
}

TEST_F(Reconfigure, FailuresKeepWhatTheDeviceStillHasAndRetry) {
  // The double picks the calls to fail by short key, one set per kind of call, so this pass fails
  // all three operations it needs.
  recording_.fail_remove.insert(S(1));
  recording_.fail_replace.insert(S(0));
  recording_.fail_add.insert(S(2));
  const auto wanted = std::vector<peer::PeerConfig>{Peer(0, "a2", {"100.64.0.22/32"}),
                                                    Peer(2, "c", {"10.3.0.0/16"})};
  // Failing device calls do not make Reconfigure itself return an error; the outcome shows in the
  // published list.
  ASSERT_FALSE(set_->Reconfigure(wanted));
  // Drops the calls of the failed pass so that the later comparison sees the retry alone.
  recording_.Take();
  // a keeps its old record, c is not listed, b stays after the others.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(released_.empty());

  recording_.fail_remove.clear();
  recording_.fail_replace.clear();
  recording_.fail_add.clear();
  // The same list again is not taken as unchanged, because it is compared with what was kept after
  // the failures: a still has its old prefix, c is absent and b is present.
  ASSERT_FALSE(set_->Reconfigure(wanted));
  EXPECT_EQ(recording_.Take(), (std::vector<std::string>{
                                   "replace " + S(0) + " 192.0.2.1:1 100.64.0.22/32",
                                   "add " + S(2) + " 192.0.2.1:1 10.3.0.0/16", "remove " + S(1)}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a2", "c"}));
}

// Removals run in no particular order: a run of them is sorted.
std::vector<std::string> RemovalsSorted(std::vector<std::string> calls) {
  // For a call that is not a removal, end equals it, the sort covers nothing and the loop steps
  // past it. For add, remove z, remove a, add, only the middle two are swapped, so the order
  // between removals and other calls still counts.
  for (auto it = calls.begin(); it != calls.end();) {
    auto end = std::find_if(it, calls.end(),
                            [](const std::string& c) { return c.rfind("remove ", 0) != 0; });
    std::sort(it, end);
    it = end == calls.end() ? end : end + 1;
  }
  return calls;
}

// A device whose calls run a function first (calling back into the peer set) and may block
// until the test lets them go on.
class CallbackDevice final : public DeviceConfigurer {
 public:
  base::Error AddPeer(const PublicKey& key, std::string_view endpoint,
                      std::span<const std::string> ips) override {
    if (on_add) on_add();
    return inner.AddPeer(key, endpoint, ips);
  }
  base::Error RemovePeer(const PublicKey& key) override { return inner.RemovePeer(key); }
  base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                          std::span<const std::string> ips) override {
    return inner.ReplacePeer(key, endpoint, ips);
  }
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint) override {
    return inner.UpdateEndpoint(key, endpoint);
  }
  std::function<void()> on_add;
  RecordingDevice inner;
};

TEST_F(Reconfigure, DeviceCallMayReconfigureAgainFromInside) {
  CallbackDevice dev;
  device_ = &dev;
  int seen = -1;
  bool once = false;
  dev.on_add = [&] {
    // The nested list adds d, which comes through on_add again; without this guard the callback
    // would reconfigure once more for its own add.
    if (std::exchange(once, true)) return;
    seen = set_->Count();  // the list before this pass
    // Applied right after the running pass, not waited for here.
    EXPECT_FALSE(set_->Reconfigure({Peer(3, "d", {"10.4.0.0/16"})}));
  };
  ASSERT_FALSE(set_->Reconfigure({configured_[0], Peer(2, "c", {"10.3.0.0/16"})}));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
  // The first pass turns a, b into a, c; the second adds d and removes both a and c. Those two may
  // come in either order, hence min and max on the expected side.
  EXPECT_EQ(RemovalsSorted(dev.inner.Take()),
            (std::vector<std::string>{"add " + S(2) + " 192.0.2.1:1 10.3.0.0/16", "remove " + S(1),
                                      "add " + S(3) + " 192.0.2.1:1 10.4.0.0/16",
                                      std::min("remove " + S(0), "remove " + S(2)),
                                      std::max("remove " + S(0), "remove " + S(2))}));
  EXPECT_EQ(changes_, 2);
}

TEST_F(Reconfigure, ReadersAndLaterCallsDoNotWaitForASlowDeviceCall) {
  CallbackDevice dev;
  device_ = &dev;
  std::promise<void> entered, proceed;
  std::shared_future<void> go = proceed.get_future().share();
  std::atomic<bool> once{false};
  dev.on_add = [&, go] {
    // The second pass adds d through the same callback, and setting the promise twice would throw.
    // The flag is atomic because the two passes may be started from different threads.
    if (once.exchange(true)) return;
    entered.set_value();
    go.wait();
  };
  std::thread first([&] {
    EXPECT_FALSE(set_->Reconfigure({configured_[0], Peer(2, "c", {"10.3.0.0/16"})}));
  });
  // From here on the first pass is known to be inside its device call, so the reads below cannot
  // run before it has begun.
  entered.get_future().wait();

  // Every reader answers from the published list while the device call hangs.
  auto reads = std::async(std::launch::async, [&] {
    return std::make_tuple(set_->Count(), set_->Templates()->size(), set_->Prefixes().size(),
                           set_->Routes()->size(), set_->Current().peers->size());
  });
  // The result is kept and asserted only after both joins: a fatal assertion here would return
  // with joinable threads, which ends the process. The limit lets the test fail instead of hanging
  // if a reader blocks.
  const bool answered = reads.wait_for(20s) == std::future_status::ready;
  // A second reconfiguration queues behind the running one and returns once its list is in.
  std::thread second([&] { EXPECT_FALSE(set_->Reconfigure({Peer(3, "d", {"10.4.0.0/16"})})); });
  proceed.set_value();
  first.join();
  second.join();
  ASSERT_TRUE(answered);
  // These are the sizes for a and b from before the pass: b carries two prefixes, so two peers
  // give three prefixes and three routes.
  EXPECT_EQ(reads.get(),
            std::make_tuple(2, std::size_t{2}, std::size_t{3}, std::size_t{3}, std::size_t{2}));
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
  EXPECT_EQ(RemovalsSorted(dev.inner.Take()),
            (std::vector<std::string>{"add " + S(2) + " 192.0.2.1:1 10.3.0.0/16", "remove " + S(1),
                                      "add " + S(3) + " 192.0.2.1:1 10.4.0.0/16",
                                      std::min("remove " + S(0), "remove " + S(2)),
                                      std::max("remove " + S(0), "remove " + S(2))}));
}

}  // namespace
}  // namespace corvane::tunnel
