/*
 * Pins down when the daemon's state store publishes events, what JSON they carry and when it stays
 * silent. The fixture gives the store a hand-driven monotonic clock and a settable wall time, and
 * subscribes one queue before a test runs; a test calls setters and then drains that queue with
 * Events or Names. Draining empties it, so a check sees just what was published since the previous
 * one, and a call whose result is ignored discards the events of a setup phase. The debounce and
 * racing-writer tests build their own stores.
 */
#include "daemon/state_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/format.h"
#include "daemon/errors.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

// 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the timestamp in the expected JSON.
const base::SystemTime kWall = base::SystemTime{} + 1700000000s;

// A store on a manual clock with one subscriber whose events the test reads.
class StoreTest : public ::testing::Test {
 protected:
  // The wall clock is passed as a function that reads wall_ at each call, so a test can move the
  // time after the store exists.
  StoreTest()
      : broadcaster_(std::make_shared<Broadcaster>()),
        store_(broadcaster_, StateStore::Clocks{&clock_, [this] { return wall_; }}) {
    queue_ = broadcaster_->Subscribe().second;
  }

  // "name payload" per event published since the last call.
  std::vector<std::string> Events() {
    // Taking every waiting event makes an empty result mean that nothing was published.
    std::vector<std::string> out;
    while (auto e = queue_->TryPop()) out.push_back(e->Type() + " " + e->Data());
    return out;
  }
  // For checks where the payload does not matter. It drains the same queue as Events, so only the
  // first of two calls in a row sees anything.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    while (auto e = queue_->TryPop()) out.push_back(e->Type());
    return out;
  }

  // The order of the fields matters: the store is built with the address of clock_ and with
  // broadcaster_, so both must be declared before it.
  base::ManualClock clock_;
  base::SystemTime wall_ = kWall;
  std::shared_ptr<Broadcaster> broadcaster_;
  StateStore store_;
  std::shared_ptr<EventQueue> queue_;
};

// An online device with all other fields at their defaults, so two calls with the same arguments
// compare equal.
DeviceNode Device(std::string id, std::optional<double> latency = std::nullopt) {
  DeviceNode d;
  d.node_id = std::move(id);
  d.is_online = true;
  d.latency_ms = latency;
  return d;
}

TEST_F(StoreTest, InitialValues) {
  EXPECT_EQ(store_.GetDaemon(), DaemonState::kStarting);
  EXPECT_EQ(MustJSON(store_.GetConnection()),
            R"({"status":"idle","mode":null,"since":null,"error_code":null,"error":null})");
  // updatedAt is already set from the wall clock on a fresh store, not left empty until a first
  // report.
  EXPECT_EQ(MustJSON(store_.GetSecureDNSHealth()),
            R"({"state":"disabled","updatedAt":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(MustJSON(store_.GetControlplaneLink()), R"({"status":"unknown"})");
  EXPECT_EQ(MustJSON(store_.GetNetworkSettings()),
            R"({"vpnAddress":"","vpnAddress6":"","routes":[],"dns":null})");
  EXPECT_EQ(store_.GetManaged().mode, "unenrolled");
  EXPECT_TRUE(store_.GetDevices().empty());
  // An absent value means nothing has been received yet, which the store keeps apart from an empty
  // list.
  EXPECT_FALSE(store_.ResourcesSnapshot().second.has_value());
  EXPECT_FALSE(store_.SSHHostAuthorities().has_value());
  EXPECT_FALSE(store_.KubernetesClusters().has_value());
  EXPECT_TRUE(Events().empty());
}

// Five effective calls follow the empty one, yet only three events come out: one for the first
// list, one for the changed byte count and one for the added device.
TEST_F(StoreTest, DevicesPublishOnlyChanges) {
  store_.SetDevices({});
  EXPECT_TRUE(Events().empty()) << "an empty list on a new store is no change";

  store_.SetDevices({Device("a", 12.4)});
  store_.SetDevices({Device("a", 12.4)});
  // A latency of 12.45 against 12.4 counts as equal, so small jitter causes no event.
  store_.SetDevices({Device("a", 12.45)});
  EXPECT_EQ(
      Events(),
      std::vector<std::string>{
          R"(devices_changed {"devices":[{"nodeID":"a","hostname":"","ipAddress":"","isOnline":true,"isLocalDevice":false,"lastSeen":null,"txBytes":0,"rxBytes":0,"txRate":0,"rxRate":0,"latencyMs":12.4}]})"});
  EXPECT_EQ(*store_.GetDevices()[0].latency_ms, 12.4) << "an equal list is not taken over";

  DeviceNode moved = Device("a", 12.4);
  // The byte counter is compared as well, so one more byte sent is enough for an event.
  moved.tx_bytes = 1;
  store_.SetDevices({moved});
  store_.SetDevices({moved, Device("b")});
  EXPECT_EQ(Names(), (std::vector<std::string>{"devices_changed", "devices_changed"}));
}

// JSON has no notation for infinity or NaN, so the store must replace such numbers before it
// publishes them.
TEST_F(StoreTest, DevicesKeepNumbersPublishable) {
  DeviceNode d = Device("a", std::numeric_limits<double>::infinity());
  d.tx_rate = std::numeric_limits<double>::quiet_NaN();
  d.rx_rate = -std::numeric_limits<double>::infinity();
  store_.SetDevices({d});
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  // Both rates become 0, and the closing brace right after rxRate shows that latencyMs is left out
  // altogether.
  EXPECT_NE(events[0].find(R"("txRate":0,"rxRate":0})"), std::string::npos) << events[0];
  EXPECT_FALSE(store_.GetDevices()[0].latency_ms.has_value());
}

TEST_F(StoreTest, ResourcesProfilesAndSettings) {
  Resource r;
  r.id = "r1";
  // The setter returns the revision in force after the call, the same number ResourcesRevision
  // reports.
  const std::uint64_t first = store_.SetResources({r}, std::nullopt);
  // The same again keeps the revision; a change, also of the flag alone, moves it.
  EXPECT_EQ(store_.SetResources({r}, std::nullopt), first);
  EXPECT_EQ(store_.ResourcesRevision(), first);
  // Going from an absent flag to false is a change although the list is the same.
  EXPECT_NE(store_.SetResources({r}, false), first);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"(resources_changed {"resources":)"));
  // The flag appears in the payload only once it is known; the first event, sent without it,
  // starts directly with resources.
  EXPECT_TRUE(events[1].starts_with(R"(resources_changed {"mfaEnrolled":false,"resources":)"));

  Profile p{"p1", true, "a", "e", "t", "s", "n", "d", "100.64.0.1"};
  store_.SetProfiles({p});
  store_.SetProfiles({p});
  // Three calls give two events: the repeat is silent and the changed current flag is not.
  p.current = false;
  store_.SetProfiles({p});
  EXPECT_EQ(Names(), (std::vector<std::string>{"profiles_changed", "profiles_changed"}));

  NetworkSettings ns;
  // Default settings equal those of a new store, so there is nothing to report.
  store_.SetNetworkSettings(ns);
  EXPECT_TRUE(Events().empty());
  ns.vpn_address = "100.64.0.1/10";
  store_.SetNetworkSettings(ns);
  store_.SetNetworkSettings(ns);
  EXPECT_EQ(
      Events(),
      std::vector<std::string>{
          R"(network_settings_changed {"vpnAddress":"100.64.0.1/10","vpnAddress6":"","routes":[],"dns":null})"});
}

// Unlike the list setters, these two do not compare with the old value: four calls, two of them
// repeats, give four events.
TEST_F(StoreTest, DaemonAndConnectionPublishEveryCall) {
  store_.SetDaemon(DaemonState::kRunning);
  store_.SetDaemon(DaemonState::kRunning);
  store_.SetConnection("connected", "p2p", base::ZonedTime{kWall, 0}, std::nullopt, std::nullopt);
  store_.SetConnection("connected", "p2p", base::ZonedTime{kWall, 0}, std::nullopt, std::nullopt);
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(
      events[0],
      R"(daemon_state {"state":"running","needsReauth":false,"blocked":false,"blockedReason":"","vpnAddress":"","resourceAuthenticationChallenge":null})");
  // The repeat carries the same payload, so a subscriber may receive identical events in a row.
  EXPECT_EQ(events[0], events[1]);
  EXPECT_EQ(
      events[3],
      R"(connection_state {"status":"connected","mode":"p2p","since":"2023-11-14T22:13:20Z","error_code":null,"error":null})");
}

// Reports of the DNS server and what is published, one step at a time.
TEST_F(StoreTest, SecureDNSHealthDebounce) {
  // One report to the store. The advance is applied before it, so it is the gap since the previous
  // step.
  struct Step {
    base::Duration advance;
    const char* state;
    const char* reason;
    const char* published;  // the state published, or nullptr
  };
  // Protected has to be reported three times in a row before it is published, while the other
  // states go out at once. In the gap case reports come at 0, 10, 41, 42 and 43 s: the 31 s pause
  // restarts the count at 41, so the event comes at 43 and not at 41.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three protected 10 s apart publish once, at the third",
       {{0s, "protected", "", nullptr},
        {10s, "protected", "", nullptr},
        {10s, "protected", "", "protected"},
        {10s, "protected", "", nullptr}}},
      {"a 31 s gap starts a new run",
       {{0s, "protected", "", nullptr},
        {10s, "protected", "", nullptr},
        {31s, "protected", "", nullptr},
        {1s, "protected", "", nullptr},
        {1s, "protected", "", "protected"}}},
      {"another report breaks the run",
       {{0s, "protected", "", nullptr},
        {1s, "protected", "", nullptr},
        {1s, "checking", "", "checking"},
        {1s, "protected", "", nullptr}}},
      {"plaintext fallback is ignored while unavailable is shown",
       {{0s, "unavailable", "", "unavailable"},
        {1s, "plaintext_fallback", "", nullptr},
        {1s, "checking", "", "checking"},
        {1s, "plaintext_fallback", "", "plaintext_fallback"}}},
      {"plaintext fallback replaces protected",
       {{0s, "protected", "", nullptr},
        {1s, "protected", "", nullptr},
        {1s, "protected", "", "protected"},
        {1s, "plaintext_fallback", "", "plaintext_fallback"}}},
      {"a new reason is news, except for protected",
       {{0s, "unavailable", "a", "unavailable"},
        {1s, "unavailable", "a", nullptr},
        {1s, "unavailable", "b", "unavailable"},
        {0s, "protected", "x", nullptr},
        {0s, "protected", "x", nullptr},
        {0s, "protected", "x", "protected"},
        {0s, "protected", "y", nullptr}}},
      {"disabled is the initial state", {{0s, "disabled", "", nullptr}}},
  };
  // Each case gets a new store, clock and queue, so no run of reports carries over from the case
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broadcaster = std::make_shared<Broadcaster>();
    base::ManualClock clock;
    StateStore store(broadcaster, StateStore::Clocks{&clock, [] { return kWall; }});
    // Subscribing before the first step means the queue holds only what the steps publish.
    auto q = broadcaster->Subscribe().second;
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      clock.Advance(s.advance);
      store.ObserveSecureDNSHealth(SecureDNSHealth{s.state, s.reason, {}});
      // One event is taken per step; a second one would stay queued and upset the next step that
      // expects silence or another state.
      auto e = q->TryPop();
      if (s.published == nullptr) {
        EXPECT_FALSE(e) << e->Data();
        continue;
      }
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Type(), "secure_dns_health");
      // The payload must carry the reason of this report and the store's wall time, although the
      // report itself had no time.
      EXPECT_EQ(e->Data(), MustJSON(SecureDNSHealth{s.published, s.reason, kWall}));
    }
  }
}

// The wall clock moves 5 s after the first call. Repeating the status, or adding an error to it,
// keeps 22:13:20; only the change to reconnecting takes the new time, 22:13:25.
TEST_F(StoreTest, ControlplaneLinkKeepsSinceWhileTheStatusHolds) {
  store_.SetControlplaneLink(true, {});
  wall_ += 5s;
  store_.SetControlplaneLink(true, {});
  EXPECT_EQ(MustJSON(store_.GetControlplaneLink()),
            R"({"status":"connected","since":"2023-11-14T22:13:20Z"})");
  // An error can accompany a link that is still connected; it shows in the JSON without touching
  // since.
  store_.SetControlplaneLink(true, base::Error::New("stream reset"));
  EXPECT_EQ(MustJSON(store_.GetControlplaneLink()),
            R"({"status":"connected","since":"2023-11-14T22:13:20Z","error":"stream reset"})");
  store_.SetControlplaneLink(false, {});
  EXPECT_EQ(MustJSON(store_.GetControlplaneLink()),
            R"({"status":"reconnecting","since":"2023-11-14T22:13:25Z"})");
  // The link state is there to be queried; changing it sends no event.
  EXPECT_TRUE(Events().empty());
}

TEST_F(StoreTest, ResourceChallenge) {
  store_.SetResourceAuthenticationChallenge("r1", "Wiki", "mfa_required");
  // Neither the same challenge again nor a reconcile list that still holds r1 publishes, so these
  // three calls give one event.
  store_.SetResourceAuthenticationChallenge("r1", "Wiki", "mfa_required");
  store_.ReconcileResourceAuthenticationChallenges({"r1"});
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("resourceAuthenticationChallenge":{"resourceId":"r1")"),
            std::string::npos);
  // r1 is missing from this list, so its challenge is dropped and the daemon state goes out again
  // with null in its place.
  store_.ReconcileResourceAuthenticationChallenges({});
  EXPECT_EQ(
      Events(),
      std::vector<std::string>{
          R"(daemon_state {"state":"starting","needsReauth":false,"blocked":false,"blockedReason":"","vpnAddress":"","resourceAuthenticationChallenge":null})"});
  // With no challenge left there is nothing to clear, hence no event.
  store_.ReconcileResourceAuthenticationChallenges({});
  EXPECT_TRUE(Events().empty());
}

// The two lists treat their first value differently: an empty list of SSH authorities equals
// having none, while an empty list of clusters is news the first time and calls the observer.
TEST_F(StoreTest, CredentialObservers) {
  int ssh = 0, kube = 0;
  store_.SetSSHHostAuthoritiesObserver([&] { ++ssh; });
  store_.SetKubernetesClustersObserver([&] { ++kube; });
  store_.SetSSHHostAuthorities(std::vector<Authority>{});
  EXPECT_EQ(ssh, 0) << "an empty list equals the absent one";
  store_.SetKubernetesClusters(std::vector<Cluster>{});
  store_.SetKubernetesClusters(std::vector<Cluster>{});
  EXPECT_EQ(kube, 1) << "the first list is always news";
  store_.SetSSHHostAuthorities(std::vector<Authority>{{"ssh-ed25519 AAAA", {"*.corp"}}});
  // The same authorities again do not call the observer, so the count stays at 1.
  store_.SetSSHHostAuthorities(std::vector<Authority>{{"ssh-ed25519 AAAA", {"*.corp"}}});
  EXPECT_EQ(ssh, 1);
  store_.SetKubernetesClusters(std::vector<Cluster>{{"c1", "prod", "https://k", "PEM"}});
  EXPECT_EQ(kube, 2);
  ASSERT_TRUE(store_.KubernetesClusters().has_value());
  EXPECT_EQ(store_.KubernetesClusters()->size(), 1u);
  // Credential inputs reach their users through the observers; subscribers are told nothing.
  EXPECT_TRUE(Events().empty());
}

TEST_F(StoreTest, UptimeFollowsTheMonotonicClock) {
  // 1500 ms on the manual clock must read as 1.5 seconds.
  clock_.Advance(1500ms);
  wall_ -= 1h;  // the wall clock set back changes nothing
  EXPECT_DOUBLE_EQ(store_.Uptime(), 1.5);
}

// ---- account standing ----

TEST_F(StoreTest, BlockedPublishesStateThenDisconnect) {
  // Fills in address, device, connection, resources and challenge, so that the block below shows
  // which of them it clears and which it keeps.
  store_.SetVPNAddress("100.64.0.7");
  store_.SetManaged("dev1");
  store_.SetConnection("connected", "p2p", std::nullopt, std::nullopt, std::nullopt);
  Resource r;
  store_.SetResources({r}, true);
  store_.SetResourceAuthenticationChallenge("r", "R", "x");
  // Discards the events of the setup.
  Events();

  store_.SetBlocked("tenant_suspended");
  // The daemon state has to come first, so that a subscriber knows the reason before it sees the
  // disconnect. The address survives and the challenge is gone.
  EXPECT_EQ(
      Events(),
      (std::vector<std::string>{
          R"(daemon_state {"state":"blocked","needsReauth":false,"blocked":true,"blockedReason":"tenant_suspended","vpnAddress":"100.64.0.7","resourceAuthenticationChallenge":null})",
          R"(connection_state {"status":"disconnected","mode":null,"since":null,"error_code":null,"error":null})"}));
  EXPECT_TRUE(store_.ResourcesSnapshot().first.empty());
  EXPECT_FALSE(store_.ResourcesSnapshot().second.has_value());
  // Blocking does not undo the enrolment: the mode and the device id stay.
  auto m = store_.GetManaged();
  EXPECT_EQ(m.mode, "managed");
  EXPECT_EQ(m.device_id, "dev1");
  EXPECT_TRUE(m.blocked);
  EXPECT_EQ(store_.BlockedReason(), "tenant_suspended");

  store_.UpdateBlockedReason("tenant_suspended");
  EXPECT_TRUE(Events().empty());
  // A different reason sends the daemon state alone, since the connection is already down.
  store_.UpdateBlockedReason("owner_disabled");
  EXPECT_EQ(Names(), std::vector<std::string>{"daemon_state"});
  // This setter acts only in the policy-denied state, so here it changes nothing.
  store_.UpdatePolicyDeniedReason("geo");
  EXPECT_TRUE(Events().empty()) << "not policy-denied";

  store_.SetUnblocked();
  EXPECT_EQ(Names(), (std::vector<std::string>{"daemon_state", "connection_state"}));
  // Lifting the block does not lead back to running; the user has to sign in again.
  EXPECT_EQ(store_.GetDaemon(), DaemonState::kNeedsReauth);
  EXPECT_TRUE(store_.GetManaged().needs_reauth);
  // A second call finds no block to lift and must stay silent.
  store_.SetUnblocked();
  EXPECT_TRUE(Events().empty()) << "not blocked";
  store_.UpdateBlockedReason("x");
  EXPECT_TRUE(Events().empty()) << "not blocked";
}

TEST_F(StoreTest, NeedsReauthAndPolicyReasons) {
  store_.SetNeedsReauth("mfa_required");
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("signInPolicyReason":"mfa_required")"), std::string::npos);
  // With an empty reason the field is left out of the JSON, not sent as an empty string, and the
  // earlier reason does not linger.
  store_.SetNeedsReauth("");
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find("signInPolicyReason"), std::string::npos);

  // Policy denial replaces the need to sign in again; the two do not hold together.
  store_.SetPolicyDenied("geo");
  EXPECT_EQ(store_.GetDaemon(), DaemonState::kPolicyDenied);
  EXPECT_FALSE(store_.GetManaged().needs_reauth);
  Events();
  store_.UpdatePolicyDeniedReason("geo");
  EXPECT_TRUE(Events().empty());
  store_.UpdatePolicyDeniedReason("device_posture");
  // The reason for a policy denial is read through the same getter that serves sign-in reasons.
  EXPECT_EQ(store_.SignInPolicyReason(), "device_posture");
  EXPECT_EQ(Names(), std::vector<std::string>{"daemon_state"});
}

TEST_F(StoreTest, UnenrolledClearsCredentialInputsAndCallsObserversLast) {
  std::vector<std::string> order;
  // Reading the queue's size inside the observer shows the order: both events are already queued
  // when it runs.
  store_.SetSSHHostAuthoritiesObserver(
      [&] { order.push_back("ssh after " + std::to_string(queue_->Size()) + " events"); });
  store_.SetKubernetesClustersObserver([&] { order.push_back("kube"); });
  store_.SetSSHHostAuthorities(std::vector<Authority>{{"k", {"h"}}});
  // Setting the authorities has just called the observer, and that entry would spoil the
  // comparison.
  order.clear();

  store_.SetUnenrolled();
  EXPECT_EQ(order, (std::vector<std::string>{"ssh after 2 events", "kube"}))
      << "clusters never seen count as a change";
  EXPECT_FALSE(store_.SSHHostAuthorities().has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{"daemon_state", "connection_state"}));
  order.clear();
  store_.SetUnenrolled();
  // On the second call neither credential list has anything left to clear, so no observer runs.
  EXPECT_TRUE(order.empty());

  store_.SetConnection("connected", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Enrolling moves the daemon to running and clears the blocked and sign-in flags, but the
  // connection has its own setter and keeps its status.
  store_.SetManaged("d2");
  EXPECT_EQ(store_.GetDaemon(), DaemonState::kRunning);
  EXPECT_EQ(store_.GetConnection().status, "connected") << "SetManaged leaves the connection";
  auto m = store_.GetManaged();
  EXPECT_FALSE(m.needs_reauth || m.blocked);
  EXPECT_EQ(m.mode, "managed");
}

TEST_F(StoreTest, EnrollFaultBlocksOnlyForTheEnrolmentSentinel) {
  // A null store has to be accepted here and the call simply return.
  ApplyEnrollFault(nullptr, ErrEnrollDeviceBlocked);
  // Similar in name, but a different sentinel: a blocked device reported outside enrolment must
  // not block the store.
  ApplyEnrollFault(&store_, base::Errorf("register: %w", ErrDeviceBlocked));
  EXPECT_FALSE(store_.GetManaged().blocked);
  // The sentinel is wrapped by %w, so it must be found through the chain and not by comparing the
  // outer error.
  ApplyEnrollFault(&store_, base::Errorf("register: %w", ErrEnrollDeviceBlocked));
  EXPECT_TRUE(store_.GetManaged().blocked);
  // This fault brings no reason, so the store is blocked with an empty one.
  EXPECT_EQ(store_.BlockedReason(), "");
}

// Writers racing: the last event a subscriber receives carries the store's final state, so a
// client that applies events one by one does not end on an older one.
TEST(StateStore, EventsFollowTheOrderOfChanges) {
  auto broadcaster = std::make_shared<Broadcaster>();
  StateStore store(broadcaster);
  auto q = broadcaster->Subscribe().second;
  // A wrong order would show only under some timings, so the race is run 200 times with four
  // writers each.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        store.SetConnection("connecting", "w" + std::to_string(w), std::nullopt, std::nullopt,
                            std::nullopt);
      });
    }
    // Once the writers are joined the store no longer changes, so its state can be compared with
    // the last event.
    for (auto& t : writers) t.join();
    // Emptying the queue in every round keeps it to four events at a time, so none is dropped for
    // lack of room.
    std::string last;
    while (auto e = q->TryPop()) last = e->Data();
    // If a change and its event were not kept in one order, the last event could name w1 while the
    // store already holds w3.
    ASSERT_EQ(last, MustJSON(store.GetConnection())) << "round " << round;
  }
}

}  // namespace
}  // namespace corvane::daemon
