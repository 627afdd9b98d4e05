// The exit-network group of the state on a scripted daemon whose answers take virtual time:
// one refresh that later callers join, the member's selection with the account generation
// checked after every wait, the tunnel's bookkeeping, and the display values.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "app/fakes/state.h"
#include "app/state/app_state.h"

namespace corvane::app::state {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using DisplayState = ExitNetworkStatus::DisplayState;
using tunnelsettings::TunnelSettings;

models::UserInfo User(std::string subject) {
  models::UserInfo u;
  u.subject = subject;
  return u;
}

ExitNetworkStatus Offer(std::string requested, std::string status) {
  ExitNetworkStatus s;
  s.available = {{"net-1", "Office exit"}, {"net-2", "Lab exit"}};
  s.requested_network_id = std::move(requested);
  s.status = std::move(status);
  return s;
}

// Answers after `delay` of virtual time; records what it was asked.
class ScriptedExits final : public ExitNetworkDaemon {
 public:
  explicit ScriptedExits(VirtualClock& clock) : clock_(clock) {}
  asio::awaitable<ExitNetworkStatus> FetchExitNetworks() override {
    ++fetches;
    co_await clock_.Sleep(delay);
    if (fetch_failure) throw std::runtime_error(*fetch_failure);
    co_return status;
  }
  asio::awaitable<void> SelectExitNetwork(std::string network_id) override {
    selected.push_back(network_id);
    co_await clock_.Sleep(delay);
    if (select_failure) throw std::runtime_error(*select_failure);
    status.requested_network_id = network_id;
  }
  Duration delay = 1s;
  ExitNetworkStatus status = Offer("", "direct");
  std::optional<std::string> fetch_failure, select_failure;
  int fetches = 0;
  std::vector<std::string> selected;

 private:
  VirtualClock& clock_;
};

class ExitNetworksTest : public ::testing::Test {
 protected:
  ExitNetworksTest()
      : clock_(io_), log_(store_, clock_, LogLevel::kDebug, [this](std::string_view line) {
          lines_.emplace_back(line);
        }) {
    exits_ = std::make_shared<ScriptedExits>(clock_);
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.log = &log_;
    o.services = FakeServices(calls_);
    o.inert = true;
    o.exit_networks = exits_;
    o.wall_clock = [this] { return wall_; };
    state_ = AppState::Create(std::move(o));
    state_->account.Set(AccountState::SignedIn(User("a")));
    state_->daemon.Set(DaemonState::kRunning);
    RunUntilIdle(io_);
  }
  MainTask Start(std::function<asio::awaitable<void>()> body) {
    MainTask t = MainTask::Start(io_.get_executor(), std::move(body));
    RunUntilIdle(io_);
    return t;
  }
  MainTask Refresh() {
    return Start([s = state_]() -> asio::awaitable<void> { co_await s->RefreshExitNetworks(); });
  }
  MainTask Select(std::string id) {
    return Start(
        [s = state_, id]() -> asio::awaitable<void> { co_await s->SelectExitNetwork(id); });
  }
  int Logged(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Settings whose exit lease ends `lease` after the wall clock.
  TunnelSettings WithExit(std::chrono::seconds lease, std::string network = "net-1") {
    TunnelSettings t;
    t.vpn_address = "100.64.0.2";
    t.routes = {"100.64.0.0/10"};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(wall_.time_since_epoch());
    t.exit = TunnelSettings::ExitSettings{network, "dev-b", (now + lease).count(), {"10.0.0.1/32"}};
    return t;
  }

  asio::io_context io_;
  VirtualClock clock_;
  LogStore store_{clock_};
  AppLog log_;
  std::vector<std::string> lines_;
  MemoryPreferences prefs_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<ScriptedExits> exits_;
  std::chrono::system_clock::time_point wall_{
      std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}};
  std::shared_ptr<AppState> state_;
};

TEST_F(ExitNetworksTest, OneRefreshAtATimeForTheCurrentAccount) {
  auto& s = *state_;
  exits_->status = Offer("net-1", "active");
  // Two at once: one request, both callers return when it ends.
  MainTask first = Refresh();
  MainTask second = Refresh();
  EXPECT_TRUE(s.ExitNetworksLoading());
  clock_.Advance(1s);
  EXPECT_FALSE(first.Running());
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(exits_->fetches, 1);
  EXPECT_EQ(s.exit_network_status.Peek(), exits_->status);
  EXPECT_FALSE(s.ExitNetworksLoading());
  EXPECT_FALSE(s.exit_network_refresh.Peek());

  // A failed load keeps the last status and says so; the next good one clears the flag.
  exits_->fetch_failure = "daemon gone";
  Refresh();
  clock_.Advance(1s);
  EXPECT_TRUE(s.exit_networks_load_failed.Peek());
  EXPECT_EQ(Logged("exit_network.load_failed err=\"daemon gone\""), 1);
  EXPECT_EQ(s.exit_network_status.Peek().requested_network_id, "net-1");
  exits_->fetch_failure.reset();
  Refresh();
  clock_.Advance(1s);
  EXPECT_FALSE(s.exit_networks_load_failed.Peek());

  // The account changes while the daemon is still answering: nothing of it lands, and a
  // failure is neither recorded nor logged.
  for (bool fails : {false, true}) {
    exits_->fetch_failure = fails ? std::optional<std::string>("late") : std::nullopt;
    exits_->status = Offer("net-2", "active");
    MainTask late = Refresh();
    s.account.Set(AccountState::SignedIn(User(fails ? "c" : "b")));
    clock_.Advance(1s);
    RunUntilIdle(io_);
    EXPECT_FALSE(late.Running());
    EXPECT_EQ(s.exit_network_status.Peek(), ExitNetworkStatus::Direct());
    EXPECT_FALSE(s.exit_networks_load_failed.Peek());
  }
  EXPECT_EQ(Logged("err=late"), 0);

  // Signed out: nothing is asked.
  const int asked = exits_->fetches;
  s.account.Set(AccountState::SignedOut());
  Refresh();
  clock_.Advance(1s);
  EXPECT_EQ(exits_->fetches, asked);
}

TEST_F(ExitNetworksTest, OneSelectionAtATimeAfterTheRunningRefresh) {
  auto& s = *state_;
  Refresh();
  clock_.Advance(1s);
  // The selection waits for a refresh under way before it tells the daemon.
  MainTask refresh = Refresh();
  MainTask select = Select("net-2");
  EXPECT_EQ(s.exit_network_switching_id.Peek(), "net-2");
  EXPECT_EQ(s.GetExitNetworkFact(), (ExitNetworkFact{"Lab exit", false, true}));
  EXPECT_TRUE(exits_->selected.empty());
  // A second choice and another refresh are ignored meanwhile.
  Select("net-1");
  clock_.Advance(1s);
  EXPECT_EQ(exits_->selected, std::vector<std::string>{"net-2"});
  const int fetches = exits_->fetches;
  Refresh();
  EXPECT_EQ(exits_->fetches, fetches);
  clock_.Advance(1s);  // the daemon takes the choice, then is asked again
  clock_.Advance(1s);
  EXPECT_FALSE(select.Running());
  EXPECT_EQ(s.exit_network_status.Peek().requested_network_id, "net-2");
  EXPECT_EQ(s.exit_network_switching_id.Peek(), std::nullopt);

  // A refusal: logged, shown, the status not reloaded; a changed status clears it again.
  exits_->select_failure = "plan_not_included";
  const int before = exits_->fetches;
  Select("");
  clock_.Advance(1s);
  EXPECT_EQ(exits_->selected.back(), "");  // the empty id goes to the daemon like any other
  EXPECT_TRUE(s.exit_network_switch_failed.Peek());
  EXPECT_EQ(exits_->fetches, before);
  EXPECT_EQ(s.exit_network_switching_id.Peek(), std::nullopt);
  EXPECT_EQ(Logged("exit_network.switch_failed err=plan_not_included"), 1);
  EXPECT_EQ(s.GetStatusSummary().detail, "Couldn't switch exit network. Try again in a moment.");
  s.ApplyExitNetworkStatus(s.exit_network_status.Peek());
  EXPECT_TRUE(s.exit_network_switch_failed.Peek());
  s.ApplyExitNetworkStatus(Offer("net-2", "active"));
  EXPECT_FALSE(s.exit_network_switch_failed.Peek());
  exits_->select_failure.reset();

  // An account change while the daemon answers: the new account's state is left alone.
  Select("net-1");
  s.account.Set(AccountState::SignedIn(User("b")));
  EXPECT_EQ(s.exit_network_switching_id.Peek(), std::nullopt);
  s.exit_network_switching_id.Set("theirs");
  clock_.Advance(1s);
  clock_.Advance(1s);
  EXPECT_EQ(s.exit_network_switching_id.Peek(), "theirs");
  EXPECT_EQ(s.exit_network_status.Peek(), ExitNetworkStatus::Direct());
  s.exit_network_switching_id.Set(std::nullopt);

  // Signed out, or during an account switch: nothing happens.
  const std::size_t asked = exits_->selected.size();
  s.account_switch.Set(AccountSwitch{});
  Select("net-1");
  s.account_switch.Set(std::nullopt);
  s.account.Set(AccountState::SignedOut());
  Select("net-1");
  clock_.Advance(1s);
  EXPECT_EQ(exits_->selected.size(), asked);
  EXPECT_EQ(s.exit_network_switching_id.Peek(), std::nullopt);
}

TEST_F(ExitNetworksTest, TheTunnelsPartOfTheExit) {
  auto& s = *state_;
  s.ApplyExitNetworkStatus(Offer("net-1", "active"));
  s.BeginExitNetworkApplication(WithExit(3600s));
  EXPECT_TRUE(s.exit_network_apply_pending.Peek());
  EXPECT_EQ(s.ExitNetworkDisplayState(), DisplayState::kUnavailable);
  EXPECT_EQ(s.GetExitNetworkFact(), (ExitNetworkFact{"Office exit", false, true}));
  s.CompleteExitNetworkApplication(WithExit(3600s), std::nullopt);
  EXPECT_FALSE(s.exit_network_apply_pending.Peek());
  EXPECT_EQ(s.applied_exit_settings.Peek(), WithExit(3600s).exit);
  EXPECT_EQ(s.GetExitNetworkFact(), (ExitNetworkFact{"Office exit", false, false}));
  // The same exit again: the tunnel already runs with it.
  s.BeginExitNetworkApplication(WithExit(3600s));
  EXPECT_FALSE(s.exit_network_apply_pending.Peek());

  // Settings that reach no running tunnel (the stand-in VPN service pushes nothing) leave
  // nothing to wait for.
  s.BeginExitNetworkApplication(WithExit(1800s));
  EXPECT_TRUE(s.exit_network_apply_pending.Peek());
  Start([st = state_, t = WithExit(1800s)]() -> asio::awaitable<void> {
    co_await st->ApplyTunnelSettings(t);
  });
  EXPECT_FALSE(s.exit_network_apply_pending.Peek());

  // A push that failed: unavailable with attention until the next push.
  s.BeginExitNetworkApplication(WithExit(3600s, "net-2"));
  s.CompleteExitNetworkApplication(WithExit(3600s, "net-2"), "route refused");
  EXPECT_EQ(s.exit_network_apply_error.Peek(), "route refused");
  EXPECT_EQ(s.applied_exit_settings.Peek(), std::nullopt);
  EXPECT_EQ(s.GetExitNetworkFact(), (ExitNetworkFact{"Unavailable", true, false}));

  // A lease already over, settings without an exit, a status neither active nor unavailable,
  // and signing out each clear all three.
  const std::vector<std::function<void()>> clearing = {
      [&] { s.BeginExitNetworkApplication(WithExit(-1s)); },
      [&] { s.CompleteExitNetworkApplication(TunnelSettings{}, "ignored"); },
      [&] { s.ApplyExitNetworkStatus(Offer("net-1", "applying")); },
      [&] {
        s.account.Set(AccountState::SignedOut());
        s.CompleteExitNetworkApplication(WithExit(3600s), "ignored");
      },
  };
  for (std::size_t i = 0; i < clearing.size(); ++i) {
    SCOPED_TRACE(i);
    s.account.Set(AccountState::SignedIn(User("a")));
    s.ApplyExitNetworkStatus(Offer("net-1", "active"));
    s.BeginExitNetworkApplication(WithExit(3600s));
    s.exit_network_apply_error.Set("old");
    clearing[i]();
    EXPECT_FALSE(s.exit_network_apply_pending.Peek());
    EXPECT_EQ(s.exit_network_apply_error.Peek(), std::nullopt);
    EXPECT_EQ(s.applied_exit_settings.Peek(), std::nullopt);
  }
}

TEST_F(ExitNetworksTest, DisplayStateFactAndNodeName) {
  auto& s = *state_;
  struct Case {
    std::string requested, status;
    DaemonState daemon;
    ExitNetworkFact fact;
    DisplayState display;
  };
  const Case cases[] = {
      {"", "direct", DaemonState::kRunning, {"Direct", false, false}, DisplayState::kInactive},
      {"", "direct", DaemonState::kStarting, {"Direct", false, false}, DisplayState::kInactive},
      {"net-1",
       "active",
       DaemonState::kRunning,
       {"Office exit", false, false},
       DisplayState::kActive},
      {"net-1",
       "applying",
       DaemonState::kRunning,
       {"Office exit", false, true},
       DisplayState::kInactive},
      {"net-1",
       "unavailable",
       DaemonState::kRunning,
       {"Unavailable", true, false},
       DisplayState::kUnavailable},
      {"net-1",
       "active",
       DaemonState::kStarting,
       {"Unavailable", true, false},
       DisplayState::kUnavailable},
      {"net-9",
       "active",
       DaemonState::kRunning,
       {"Exit network", false, false},
       DisplayState::kActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested + " " + c.status);
    s.daemon.Set(c.daemon);
    s.ApplyExitNetworkStatus(Offer(c.requested, c.status));
    EXPECT_EQ(s.GetExitNetworkFact(), c.fact);
    EXPECT_EQ(s.ExitNetworkDisplayState(), c.display);
  }
  s.daemon.Set(DaemonState::kRunning);

  // The serving device by its node id, else by the name the daemon gives it.
  ExitNetworkStatus st = Offer("net-1", "active");
  st.effective = daemon::ExitNetworkEffective{"net-1", "node-b", {}, std::nullopt};
  s.ApplyExitNetworkStatus(st);
  EXPECT_EQ(s.ExitNetworkNodeName(), std::nullopt);
  models::DeviceNode b;
  b.node_id = "node-b";
  const std::pair<std::string, std::string> names[] = {{"edge-1.LOCAL", "edge-1"},
                                                       {"edge-1.local", "edge-1"},
                                                       {".local", ".local"},
                                                       {"edge", "edge"}};
  for (const auto& [host, shown] : names) {
    b.hostname = host;
    s.ApplyDeviceNodes({b});
    EXPECT_EQ(s.ExitNetworkNodeName(), shown) << host;
  }
  s.ApplyDeviceNodes({});
  st.effective->node_hostname = "edge-2.local";
  s.ApplyExitNetworkStatus(st);
  EXPECT_EQ(s.ExitNetworkNodeName(), "edge-2");
}

}  // namespace
}  // namespace corvane::app::state
