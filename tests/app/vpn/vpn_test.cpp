/*
 * Drives the tunnel configuration store, the app-traffic proxy, the on-demand write and the
 * extension state against in-memory fakes, and checks which calls reach the host and what state is
 * left. Both fixtures own an io_context that moves only while a test runs it, so a test can start
 * several operations, look at the state in between, and then let them proceed. A Gate put into a
 * fake holds its operations halfway, which makes races between loads, saves and disconnects
 * repeatable. The fakes record calls by name and take queued errors or answers, so these must be
 * in place before the operation that is to meet them runs.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/clock.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/fakes/tunnel_configurations.h"
#include "app/models/onboarding.h"
#include "app/models/platform_words.h"
#include "app/preferences.h"
#include "app/state/app_state.h"
#include "app/url_opener.h"
#include "app/vpn/profile_store.h"
#include "app/vpn/system_extension.h"
#include "app/vpn/transparent_proxy.h"
#include "app/vpn/vpn_profile.h"

namespace corvane::app::vpn {
namespace {

namespace asio = boost::asio;
using extshared::OnDemandRule;
using extshared::ProtocolConfiguration;
using models::SystemExtensionState;

// Builds a configuration as the host might already hold it. The identifier is left unset, so a
// test that needs to recognise the entry later fills it in itself.
TunnelConfiguration Saved(ProviderKind kind, std::string provider, std::string description,
                          bool enabled) {
  TunnelConfiguration c;
  c.kind = kind;
  c.localized_description = std::move(description);
  c.enabled = enabled;
  c.protocol = ProtocolConfiguration{std::move(provider), "Corvane", std::nullopt};
  return c;
}

const std::string kOurs{extshared::kExtensionIdentifier};

// A gate the fake's operations wait on while it is closed.
struct Gate {
  // The expiry is the largest time point, so the timer does not run out in practice and a waiter
  // wakes only through the cancel in Open().
  explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() {
    // The flag is checked before waiting, so an operation that arrives after Open() passes
    // straight through. Rechecking after each wake-up keeps a waiter in place if the gate is still
    // closed.
    while (closed) {
      boost::system::error_code ec;
      // A cancelled wait completes with an error. Redirecting it into ec keeps it from being
      // thrown out of the coroutine, since cancellation is the normal way through here.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void Open() {
    closed = false;
    // Cancelling wakes all current waiters at once, but they resume through the io_context and not
    // inside this call, so a RunUntilIdle has to follow before their effects can be seen.
    timer.cancel();
  }
  asio::steady_timer timer;
  bool closed = true;
};

class VPNTest : public ::testing::Test {
 protected:
  // Takes whatever fake_ points to at the time of the call. A test that swaps the fake must ask
  // for a new store, because an earlier one was built over the old fake.
  std::shared_ptr<ProfileStore> Store(ProviderKind kind = ProviderKind::kPacketTunnel) {
    return ProfileStore::Over(io_.get_executor(), fake_, kind, "Corvane", Logger());
  }
  // Runs one awaitable to its end from plain test code and hands back its value. The started
  // lambda refers to op and out in this frame, so the operation has to finish within the single
  // idle run; one that waits on a closed gate would leave out empty.
  template <class T>
  T Run(asio::awaitable<T> op) {
    std::optional<T> out;
    MainTask::Start(io_.get_executor(),
                    [&]() -> asio::awaitable<void> { out = co_await std::move(op); });
    RunUntilIdle(io_);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // Declared before fake_, which is built from its executor. Members are destroyed in reverse
  // order, so the context also outlives the fixture's reference to the fake.
  asio::io_context io_;
  std::shared_ptr<FakeTunnelConfigurations> fake_ =
      std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
};

TEST_F(VPNTest, ProfileStoreFindsMakesAndRepairsTheConfiguration) {
  // Nothing installed: none found, and the first ensure makes one, saves it and reads it back.
  auto store = Store();
  EXPECT_EQ(Run(store->LoadedManager()), nullptr);
  auto m = Run(store->Ensure());
  ASSERT_TRUE(m);
  const auto& c = (*m)->configuration;
  EXPECT_EQ(c.localized_description, "Corvane");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.protocol->server_address, "Corvane");
  EXPECT_EQ(c.protocol->provider_bundle_identifier, kOurs);
  // One LoadAll serves both LoadedManager and Ensure: the ensure relies on the finished read and
  // does not list again. The Load after the Save is the read-back.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"LoadAll packet-tunnel", "Save packet-tunnel",
                                                    "Load packet-tunnel"}));
  // Later calls hand out the same object without saving.
  EXPECT_EQ(Run(store->Ensure())->get(), m->get());
  EXPECT_EQ(fake_->Count("Save packet-tunnel"), 1);

  struct Case {
    const char* name;
    std::vector<TunnelConfiguration> saved;
    bool load_fails;
    std::size_t saves;  // by the ensure
    std::size_t after;  // configurations saved afterwards
    int taken;          // which saved one the store takes, or -1 for a new one
  };
  // The first two rows are repaired in place: one save, still one entry. In "another provider" and
  // "the other kind" the entry does not match, so a new one is saved beside it, giving two. A
  // failed load counts as finding nothing, so even a matching entry gets a second one next to it.
  const Case cases[] = {
      {"disabled", {Saved(ProviderKind::kPacketTunnel, kOurs, "Corvane", false)}, false, 1, 1, 0},
      {"unnamed", {Saved(ProviderKind::kPacketTunnel, kOurs, "", true)}, false, 1, 1, 0},
      {"in order",
       {Saved(ProviderKind::kPacketTunnel, kOurs, "a", true),
        Saved(ProviderKind::kPacketTunnel, kOurs, "b", true)},
       false,
       0,
       2,
       0},
      {"another provider",
       {Saved(ProviderKind::kPacketTunnel, "other", "x", true)},
       false,
       1,
       2,
       -1},
      {"the other kind", {Saved(ProviderKind::kAppTraffic, kOurs, "x", true)}, false, 1, 2, -1},
      {"the load fails", {Saved(ProviderKind::kPacketTunnel, kOurs, "a", true)}, true, 1, 2, -1},
  };
  for (const Case& k : cases) {
    // A fresh fake per case starts the call counts and the saved list from zero.
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    for (auto c2 : k.saved) {
      // The size before the push is the index of the entry, so the first becomes "saved-0", which
      // is what a taken value of 0 is compared with below.
      c2.identifier = "saved-" + std::to_string(fake_->saved.size());
      fake_->saved.push_back(c2);
    }
    if (k.load_fails) fake_->load_all_errors.push_back(base::Error::New("denied"));
    auto s = Store();
    auto got = Run(s->Ensure());
    ASSERT_TRUE(got) << k.name;
    EXPECT_EQ(fake_->Count("Save packet-tunnel"), static_cast<int>(k.saves)) << k.name;
    EXPECT_EQ(fake_->saved.size(), k.after) << k.name;
    if (k.taken >= 0) {
      EXPECT_EQ((*got)->configuration.identifier, "saved-" + std::to_string(k.taken)) << k.name;
      EXPECT_TRUE((*got)->configuration.enabled) << k.name;
      EXPECT_FALSE((*got)->configuration.localized_description->empty()) << k.name;
    }
  }
}

TEST_F(VPNTest, ProfileStoreMakesOneConfigurationForEnsuresThatComeTogether) {
  Gate gate(io_);
  // Installed before the store is made, so its very first load is already held.
  fake_->delay = [&] { return gate.Wait(); };
  auto store = Store();
  std::vector<base::Result<std::shared_ptr<TunnelManager>>> results;
  for (int i = 0; i < 3; ++i) {
    MainTask::Start(io_.get_executor(), [&]() -> asio::awaitable<void> {
      results.push_back(co_await store->Ensure());
    });
  }
  RunUntilIdle(io_);  // every ensure waits for the first load
  gate.Open();
  RunUntilIdle(io_);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(fake_->saved.size(), 1u);
  EXPECT_EQ(fake_->Count("Save packet-tunnel"), 1);
  // Compares the addresses of the managers: all three callers must share one object, not merely
  // equal configurations.
  for (auto& r : results) EXPECT_EQ(r->get(), results[0]->get());
}

TEST_F(VPNTest, AReReadAnsweredBeforeASaveLandedDoesNotUndoIt) {
  auto store = Store();
  auto m = Run(store->Ensure());
  ASSERT_TRUE(m.ok());
  Gate gate(io_);
  // Closed only now, since the ensure above has to run to its end first.
  fake_->delay = [&] { return gate.Wait(); };
  // The list is read, then the save goes out before the host has answered it; the host
  // answers the list first.
  MainTask::Start(io_.get_executor(), [&]() -> asio::awaitable<void> { co_await store->Reload(); });
  RunUntilIdle(io_);
  (*m)->configuration.on_demand_enabled = true;
  MainTask::Start(io_.get_executor(), [&]() -> asio::awaitable<void> {
    // The save yields something that tests true on failure, so false means it succeeded.
    EXPECT_FALSE(co_await (*m)->SaveToPreferences());
  });
  RunUntilIdle(io_);
  gate.Open();
  RunUntilIdle(io_);
  ASSERT_EQ(fake_->saved.size(), 1u);
  EXPECT_TRUE(fake_->saved[0].on_demand_enabled);
  // A re-read that took effect would have put a different object here, as the last part of this
  // test shows.
  EXPECT_EQ(store->Manager(), *m);
  EXPECT_TRUE(store->Manager()->configuration.on_demand_enabled);
  // With nothing saving, a re-read takes the host's list as it is.
  fake_->saved[0].on_demand_enabled = false;
  // Run needs a value to return and Reload gives none, hence the wrapper with its dummy true. The
  // closure lives until Run returns, so its captured references stay valid while the coroutine
  // runs.
  Run([&]() -> asio::awaitable<bool> {
    co_await store->Reload();
    co_return true;
  }());
  EXPECT_NE(store->Manager(), *m);
  EXPECT_FALSE(store->Manager()->configuration.on_demand_enabled);
}

TEST_F(VPNTest, AReReadAskedBeforeTheConfigurationWasMadeDoesNotDropIt) {
  auto store = Store();
  RunUntilIdle(io_);  // the first read: nothing saved
  // A re-read asked now is answered only after the launch's ensure made the configuration
  // and a connect switched on-demand on; its answer tells of none.
  Gate gate(io_);
  // The list has to be taken before the delay, while nothing is saved. Taken after the gate opens,
  // it would include the new configuration and there would be no outdated answer to test.
  fake_->load_all_reads_first = true;
  fake_->delay = [&]() -> asio::awaitable<void> {
    // The last recorded call is the one being delayed. Only LoadAll is held; Save and the single
    // Load pass, so the ensure below can finish while the re-read still waits.
    if (fake_->calls.back().starts_with("LoadAll")) co_await gate.Wait();
  };
  MainTask::Start(io_.get_executor(), [&]() -> asio::awaitable<void> { co_await store->Reload(); });
  RunUntilIdle(io_);
  auto m = Run(store->Ensure());
  ASSERT_TRUE(m.ok());
  (*m)->configuration.on_demand_enabled = true;
  EXPECT_FALSE(Run((*m)->SaveToPreferences()));
  gate.Open();
  RunUntilIdle(io_);
  // The late, empty answer must not clear the manager made in the meantime.
  EXPECT_EQ(store->Manager(), *m);
  ASSERT_EQ(fake_->saved.size(), 1u);
  EXPECT_TRUE(fake_->saved[0].on_demand_enabled);
}

TEST_F(VPNTest, ProfileStoreFailuresAndRemoval) {
  auto store = Store();
  fake_->save_errors.push_back(base::Error::New("the user declined"));
  auto failed = Run(store->Ensure());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the user declined");
  // A configuration whose save failed is not kept, so the next ensure starts over and succeeds now
  // that the queued error is used up.
  EXPECT_EQ(store->Manager(), nullptr);
  auto m = Run(store->Ensure());
  ASSERT_TRUE(m);
  // Removing another object removes it from what is saved and leaves the held one.
  auto all = Run(fake_->LoadAll(ProviderKind::kPacketTunnel));
  // The listed object stands for the same saved entry as the held manager but is a different
  // object. The entry goes, while the store keeps its manager until the reload below.
  EXPECT_FALSE(Run(store->Remove((*all)[0])));
  EXPECT_EQ(store->Manager(), *m);
  EXPECT_TRUE(fake_->saved.empty());
  // A reload finds none now; a failed removal changes nothing.
  Run([&]() -> asio::awaitable<bool> {
    co_await store->Reload();
    co_return true;
  }());
  EXPECT_EQ(store->Manager(), nullptr);
}

TEST_F(VPNTest, TransparentProxyFollowsTheConnection) {
  // A saved app-traffic configuration that is disabled and unnamed: the first start enables,
  // names and saves it, then starts it.
  fake_->saved.push_back(Saved(ProviderKind::kAppTraffic, kOurs, "", false));
  fake_->saved[0].identifier = "p";
  auto proxy = TransparentProxyManager::Create(io_.get_executor(), fake_, Logger());
  // Lets the manager finish reading the saved configurations before the connection changes.
  RunUntilIdle(io_);
  proxy->SyncWithConnection(true);
  proxy->SyncWithConnection(true);  // the same value again: nothing
  RunUntilIdle(io_);
  EXPECT_EQ(fake_->saved[0].localized_description, "Corvane App Traffic");
  EXPECT_TRUE(fake_->saved[0].enabled);
  EXPECT_EQ(fake_->Count("StartTunnel app-traffic"), 1);
  // Enabling and naming go out together in a single save.
  EXPECT_EQ(fake_->Count("Save app-traffic"), 1);
  proxy->SyncWithConnection(false);
  // Checked without running the context in between: the stop is asked for inside
  // SyncWithConnection itself.
  EXPECT_EQ(fake_->Count("StopVPNTunnel app-traffic"), 1);

  // Connected, then disconnected before the first save ends: nothing is started.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  Gate gate(io_);
  auto proxy2 = TransparentProxyManager::Create(io_.get_executor(), fake_, Logger());
  RunUntilIdle(io_);
  // Set after the first load is done, so the operation that gets held is the save started by
  // connecting.
  fake_->delay = [&] { return gate.Wait(); };
  proxy2->SyncWithConnection(true);
  RunUntilIdle(io_);
  proxy2->SyncWithConnection(false);
  gate.Open();
  RunUntilIdle(io_);
  // The save already under way still completes; only the start that would have followed it is
  // dropped.
  EXPECT_EQ(fake_->saved.size(), 1u);
  EXPECT_EQ(fake_->Count("StartTunnel app-traffic"), 0);

  // Disconnected while the first load still runs: no stop is asked for.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  Gate load(io_);
  // Here the gate is in place before the manager is created, so its first load is the operation
  // held.
  fake_->delay = [&] { return load.Wait(); };
  auto proxy3 = TransparentProxyManager::Create(io_.get_executor(), fake_, Logger());
  proxy3->SyncWithConnection(true);
  proxy3->SyncWithConnection(false);
  load.Open();
  RunUntilIdle(io_);
  EXPECT_EQ(fake_->Count("StopVPNTunnel app-traffic"), 0);
  EXPECT_EQ(fake_->Count("StartTunnel app-traffic"), 0);
}

TEST_F(VPNTest, ConnectTimeWriteSavesOnlyWhatChanged) {
  auto store = Store();
  auto m = *Run(store->Ensure());
  m->configuration.protocol->provider_configuration =
      std::map<std::string, std::string>{{"theirs", "kept"}, {"tunnelSettings", "old"}};
  m->configuration.on_demand_rules =
      std::vector<OnDemandRule>{{OnDemandRule::Action::kConnect}, {OnDemandRule::Action::kConnect}};
  // The ensure has already saved once, so later counts are taken relative to this number.
  const int saves = fake_->Count("Save packet-tunnel");
  // Without settings the old ones go; two rules become the one connect rule.
  EXPECT_TRUE(Run(ApplyOnDemandConfig(*m, "100.64.1.2/10", std::nullopt, "full", true, Logger())));
  const auto& pc = *m->configuration.protocol->provider_configuration;
  // "tunnelSettings" is removed because no settings were passed, while the unrelated "theirs"
  // survives: the write edits its own keys and does not replace the whole map.
  EXPECT_EQ(pc,
            (std::map<std::string, std::string>{
                {"theirs", "kept"}, {"tunnelPurpose", "full"}, {"vpnAddress", "100.64.1.2/10"}}));
  EXPECT_EQ(m->configuration.on_demand_rules->size(), 1u);
  EXPECT_TRUE(m->configuration.on_demand_enabled);
  EXPECT_EQ(fake_->Count("Save packet-tunnel"), saves + 1);
  // Up to date: nothing saved. One rule of another kind is kept as it is.
  m->configuration.on_demand_rules = std::vector<OnDemandRule>{{OnDemandRule::Action::kDisconnect}};
  // The saved copy gets the same rule, so memory and host agree and reading either one gives the
  // single disconnect rule.
  fake_->saved.back().on_demand_rules = m->configuration.on_demand_rules;
  EXPECT_TRUE(Run(ApplyOnDemandConfig(*m, "100.64.1.2/10", std::nullopt, "full", true, Logger())));
  EXPECT_EQ(fake_->Count("Save packet-tunnel"), saves + 1);
  EXPECT_EQ(m->configuration.on_demand_rules->front().action, OnDemandRule::Action::kDisconnect);
  // A failed save is reported and the configuration read back.
  fake_->save_errors.push_back(base::Error::New("denied"));
  EXPECT_FALSE(Run(ApplyOnDemandConfig(*m, "100.64.1.3/10", std::nullopt, "full", true, Logger())));
  EXPECT_EQ(m->configuration.protocol->provider_configuration->at("vpnAddress"), "100.64.1.2/10");
}

// Stands in for the host's side of activation: each probe takes the next queued answer. The gate
// starts open, so probes are held only in tests that close it.
struct FakeActivation final : ExtensionActivation {
  explicit FakeActivation(asio::io_context& io) : gate(io) { gate.closed = false; }
  asio::awaitable<base::Result<HostProbe>> Probe() override {
    co_await gate.Wait();
    // The answer is taken after the gate, so probes held together draw answers in the order they
    // resume. A test must queue one for every probe it causes.
    auto r = answers.front();
    answers.pop_front();
    co_return r;
  }
  std::string BinaryPath() const override { return "/nowhere/corvane-extension"; }
  std::deque<base::Result<HostProbe>> answers;
  Gate gate;
};

class ExtensionTest : public ::testing::Test {
 protected:
  ExtensionTest() {
    state::AppState::Options o;
    o.executor = io_.get_executor();
    o.defaults = &prefs_;
    o.services = state::FakeServices(std::make_shared<state::CallLog>());
    o.inert = true;
    app_ = state::AppState::Create(std::move(o));
    manager_ =
        SystemExtensionManager::Create(io_.get_executor(), app_.get(), activation_, Logger());
  }
  SystemExtensionState::Kind Kind() const { return app_->system_extension.Peek().kind; }

  asio::io_context io_;
  // The app state keeps a pointer to these preferences and the manager is given a plain pointer to
  // the app state, so the declaration order here makes each outlive its user.
  MemoryPreferences prefs_;
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<FakeActivation> activation_ = std::make_shared<FakeActivation>(io_);
  std::shared_ptr<SystemExtensionManager> manager_;
};

TEST_F(ExtensionTest, ActivationFollowsTheHost) {
  using K = SystemExtensionState::Kind;
  struct Case {
    base::Result<HostProbe> answer;
    K want;
  };
  const Case cases[] = {
      {HostProbe::kAnswering, K::kActive},
      {HostProbe::kNotRunning, K::kNeedsApproval},
      {HostProbe::kMissing, K::kFailed},
      {base::Error::New("socket unusable"), K::kFailed},
  };
  for (const Case& c : cases) {
    activation_->answers.push_back(c.answer);
    manager_->Activate();
    // Read before the context runs: Activate sets this state at once, whatever the previous case
    // left behind.
    EXPECT_EQ(Kind(), K::kActivating);
    RunUntilIdle(io_);
    EXPECT_EQ(Kind(), c.want);
  }
  // The missing program fails with the sentence for a program in the wrong place.
  activation_->answers.push_back(HostProbe::kMissing);
  manager_->Activate();
  RunUntilIdle(io_);
  EXPECT_EQ(app_->system_extension.Peek().message, models::words::kMoveToInstallFolder);

  // A newer activation decides; the answer to the older one is dropped.
  activation_->gate.closed = true;
  activation_->answers = {HostProbe::kAnswering, HostProbe::kNotRunning};
  manager_->Activate();
  // The context does not run between the two calls, so the second activation is under way before
  // any answer to the first is handled.
  manager_->Activate();
  activation_->gate.Open();
  RunUntilIdle(io_);
  EXPECT_EQ(Kind(), K::kNeedsApproval);
}

TEST_F(ExtensionTest, TheProbeChangesOnlyWhatItKnows) {
  using K = SystemExtensionState::Kind;
  struct Case {
    K before;
    base::Result<HostProbe> answer;
    K want;
  };
  // Unlike an activation, a refresh does not turn a missing program or a failed probe into a
  // failure: the last two rows keep the state they began with.
  const Case cases[] = {
      {K::kNeedsApproval, HostProbe::kAnswering, K::kActive},
      {K::kActive, HostProbe::kNotRunning, K::kNeedsApproval},
      {K::kActive, HostProbe::kMissing, K::kActive},
      {K::kNeedsApproval, base::Error::New("denied"), K::kNeedsApproval},
  };
  for (const Case& c : cases) {
    app_->system_extension.Set(SystemExtensionState{c.before, ""});
    activation_->answers.push_back(c.answer);
    manager_->RefreshState();
    // The probe counts from the call itself, before the context has run, and stops counting once
    // answered, even when the answer is an error.
    EXPECT_EQ(manager_->ProbesInFlight(), 1u);
    RunUntilIdle(io_);
    EXPECT_EQ(manager_->ProbesInFlight(), 0u);
    EXPECT_EQ(Kind(), c.want);
  }
  // A probe that answers after the manager is gone changes nothing.
  activation_->gate.closed = true;
  activation_->answers.push_back(HostProbe::kAnswering);
  app_->system_extension.Set(SystemExtensionState{K::kNeedsApproval, ""});
  manager_->RefreshState();
  // Dropped while its probe is outstanding. If the answer still counted, kAnswering would turn the
  // state into kActive, as in the first row above.
  manager_.reset();
  activation_->gate.Open();
  RunUntilIdle(io_);
  EXPECT_EQ(Kind(), K::kNeedsApproval);
}

TEST(SystemSettingsPane, OpensTheDocumentationPage) {
  FakeUrlOpener opener;
  // The result is false even though a page is handed to the opener. Comparing the whole list below
  // also shows that exactly one address was opened.
  EXPECT_FALSE(SystemSettingsPane::OpenExtensions(opener));
  EXPECT_EQ(opener.opened, std::vector<std::string>{models::PermissionHelpURL()});
}

}  // namespace
}  // namespace corvane::app::vpn
