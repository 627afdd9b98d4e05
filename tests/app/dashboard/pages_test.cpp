// The dashboard's pages on the headless renderer over the state on stand-in services: the peer
// ranking and the alone rule, the Devices page's search, sections, keys and row menu, and the
// ping sheet's texts.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "../daemon/fake_server.h"
#include "app/dashboard/dashboard_view.h"
#include "app/dashboard/devices_view.h"
#include "app/dashboard/home_view.h"
#include "app/dashboard/ping_sheet.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/state/app_state.h"
#include "app/view_host.h"
#include "ui/headless.h"

namespace corvane::app::dashboard {
namespace {

using namespace std::chrono_literals;
using models::DashboardTab;
using models::DeviceNode;
using state::AppState;

DeviceNode Node(std::string name, std::string ip, bool online = true, double rate = 0) {
  DeviceNode d;
  d.node_id = "n-" + name;
  d.hostname = std::move(name);
  d.ip_address = std::move(ip);
  d.is_online = online;
  d.tx_rate = rate;
  return d;
}

std::vector<std::string> Names(const std::vector<DeviceNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.hostname);
  return out;
}

TEST(HomeRulesTest, TopPeersByRateThenBand) {
  // The busiest four by exact rate; then the active ones (256 B/s or more) first.
  std::vector<DeviceNode> peers = {Node("zeta", "", true, 100), Node("web", "", true, 300),
                                   Node("alpha", "", true, 50), Node("db", "", true, 1000),
                                   Node("mail", "", true, 0)};
  EXPECT_EQ(Names(HomeRules::TopPeers(peers, 4)),
            (std::vector<std::string>{"db", "web", "alpha", "zeta"}));
  // Equal rates by host name; 256 is active and 255.9 idle; offline peers and this computer
  // are never listed.
  auto me = Node("aaa-me", "", true, 5000);
  me.is_local_device = true;
  peers = {Node("b", "", true, 255.9), Node("a", "", true, 255.9),   Node("d", "", true, 256),
           Node("c", "", true, 256),   Node("off", "", false, 9000), me};
  EXPECT_EQ(Names(HomeRules::TopPeers(peers, 4)), (std::vector<std::string>{"c", "d", "a", "b"}));
  EXPECT_TRUE(HomeRules::TopPeers(peers, 0).empty());
}

TEST(HomeRulesTest, AloneOnlyWithThisComputerAndNothingElse) {
  auto me = Node("me", "");
  me.is_local_device = true;
  EXPECT_TRUE(HomeRules::AloneOnNetwork(true, {me}));
  EXPECT_FALSE(HomeRules::AloneOnNetwork(false, {me}));
  EXPECT_FALSE(HomeRules::AloneOnNetwork(true, {}));
  EXPECT_FALSE(HomeRules::AloneOnNetwork(true, {me, Node("off", "", false)}));
  EXPECT_FALSE(HomeRules::AloneOnNetwork(true, {Node("peer", "")}));
}

TEST(DevicesViewTest, SearchRules) {
  auto d = Node("macbook-pro.local", "10.0.0.7");
  d.ipv6_address = "fd7a:115c::7";
  d.overlay_dns_name = "Zürich-box.corp.example";
  struct Case {
    const char* search;
    bool kept;
  };
  const Case cases[] = {
      {"", true},          {"MacBook", true},    {"10.0.0", true},       {"0.7", true},
      {"FD7A:115C", true}, {"zurich", true},     {"corp.EXAMPLE", true}, {"nas", false},
      {" ", false},        {"10.0.0.7 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DevicesView::Matches(d, c.search), c.kept) << c.search;
  EXPECT_TRUE(DevicesView::Matches(Node("my box", ""), " "));
}

TEST(PingResultSheetTest, MinAvgMaxInOneDecimal) {
  EXPECT_EQ(PingResultSheet::MinAvgMaxText({10, 20, 30}), "10.0 / 20.0 / 30.0 ms");
  EXPECT_EQ(PingResultSheet::MinAvgMaxText({0.04}), "0.0 / 0.0 / 0.0 ms");
  EXPECT_EQ(PingResultSheet::MinAvgMaxText({3.25, 1.04, 2.5}), "1.0 / 2.3 / 3.2 ms");
}

// The sheet against a scripted daemon socket: each answer's phase and text, the one log line of
// a failure, and a new request for "Ping Again".
TEST(PingResultSheetTest, PhasesFromTheDaemonsAnswers) {
  struct Case {
    const char* answer;
    PingResultSheet::Phase phase;
    const char* shown_id;
    const char* shown;
    bool logged;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {R"({"sent":4,"rttsMs":[10,20,30]})", PingResultSheet::Phase::kFinished, "ping.minAvgMax",
       "10.0 / 20.0 / 30.0 ms", false},
      {R"({"sent":4,"rttsMs":[]})", PingResultSheet::Phase::kFinished, "ping.timedOut",
       "All probes timed out. The peer isn't reachable right now.", false},
      {"404", PingResultSheet::Phase::kPeerGone, "ping.peerGone",
       "The peer isn't reachable right now.", false},
      {"503", PingResultSheet::Phase::kFailed, "ping.failed",
       "Couldn't reach the Corvane service. Try again in a moment.", true},
      {R"({"sent":"4"})", PingResultSheet::Phase::kFailed, "ping.failed",
       "Couldn't reach the Corvane service. Try again in a moment.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string answer = c.answer;
    std::atomic<int> requests{0};
    daemon::fakes::FakeServer server([&](int fd, const std::string& request) {
      ++requests;
      EXPECT_NE(request.find("POST /v1/ping"), std::string::npos);
      EXPECT_NE(request.find(R"("count":4)"), std::string::npos);
      std::string reply;
      if (answer == "404" || answer == "503") {
        const std::string body = R"({"ok":false,"code":"x","error":"no"})";
        reply = "HTTP/1.1 " + answer + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        reply = ok + "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
      }
      daemon::fakes::FakeServer::Write(fd, reply);
    });
    boost::asio::io_context io;
    FakeEnv fake(io);
    AppState::Options o;
    o.executor = io.get_executor();
    o.clocks = fake.env().clocks;
    o.defaults = &fake.preferences;
    o.services = state::FakeServices(std::make_shared<state::CallLog>());
    o.inert = true;
    o.daemon_socket_path = server.Path();
    auto state = AppState::Create(std::move(o));
    auto node = Node("web", "100.64.0.5");
    node.connection_mode = models::ConnectionMode::kRelay;
    int dismissed = 0;
    PingResultSheet sheet(fake.env(), state, node, [&] { ++dismissed; });
    auto settle = [&] {
      // The answer comes from the server's thread: until the phase leaves running.
      for (int i = 0; i < 20000 && sheet.CurrentPhase() == PingResultSheet::Phase::kRunning; ++i) {
        RunUntilIdle(io);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    };
    settle();
    EXPECT_EQ(sheet.CurrentPhase(), c.phase);
    ui::HeadlessRenderer r;
    r.Render(sheet.Render());
    ASSERT_NE(ui::Find(r.tree(), c.shown_id), nullptr);
    EXPECT_EQ(ui::Find(r.tree(), c.shown_id)->text, c.shown);
    if (c.phase == PingResultSheet::Phase::kFinished && *c.answer == '{' &&
        std::string(c.shown_id) == "ping.minAvgMax") {
      EXPECT_EQ(ui::Find(r.tree(), "ping.sent")->text, "4");
      EXPECT_EQ(ui::Find(r.tree(), "ping.received")->text, "3");
      EXPECT_EQ(ui::Find(r.tree(), "ping.link")->text, "Relayed");
    }
    int logged = 0;
    for (const auto& e : fake.log_store.Entries()) {
      if (e.category == "Ping" && e.text.starts_with("ping.failed err=")) ++logged;
    }
    EXPECT_EQ(logged, c.logged ? 1 : 0);
    // Ping Again: running once more, a second request.
    ASSERT_TRUE(r.Press("ping.again").ok());
    EXPECT_EQ(sheet.CurrentPhase(), PingResultSheet::Phase::kRunning);
    settle();
    EXPECT_EQ(requests.load(), 2);
    // Return is Done.
    r.Render(sheet.Render());
    ASSERT_TRUE(r.SendKey(ui::Key::kReturn).ok());
    EXPECT_EQ(dismissed, 1);
  }
}

class DevicesPageTest : public ::testing::Test {
 protected:
  DevicesPageTest() {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = fake_.env().clocks;
    o.defaults = &fake_.preferences;
    o.services = state::FakeServices(std::make_shared<state::CallLog>());
    o.inert = true;
    o.wall_clock = [this] { return wall_; };
    state_ = AppState::Create(std::move(o));
    state_->onboarding_page.Set(std::nullopt);
    view_ = std::make_unique<DashboardView>(
        DashboardDeps{.env = &fake_.env(), .state = state_, .auth_config = &config_}, AppPages());
    host_ = std::make_unique<ViewHost>(io_.get_executor(), renderer_,
                                       [this] { return view_->Render(); });
    models::UserInfo u;
    u.subject = "a";
    u.email = "a@acme.test";
    state_->account.Set(models::AccountState::SignedIn(u));
    state_->daemon.Set(state::DaemonState::kRunning);
    state_->daemon_reachable_for_display.Set(true);
    state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
    auto me = Node("laptop", "100.64.0.2");
    me.is_local_device = true;
    auto web = Node("web", "100.64.0.5");
    web.ipv6_address = "fd7a::5";
    state_->device_nodes.Set({Node("nas", "100.64.0.9", false), web, me, Node("db", "100.64.0.4")});
    state_->devices_loaded.Set(true);
    view_->Select(DashboardTab::kDevices);
    host_->RenderNow();
    Render();
  }
  void Render() {
    RunUntilIdle(io_);
    if (host_->Scheduled()) host_->RenderNow();
  }
  const ui::Node* Find(std::string_view id) const { return ui::Find(renderer_.tree(), id); }
  std::vector<std::string> Rows(std::string_view group) const {
    std::vector<std::string> out;
    const ui::Node* g = Find(group);
    if (g == nullptr) return out;
    std::vector<const ui::Node*> stack = {g};
    while (!stack.empty()) {
      const ui::Node* n = stack.back();
      stack.pop_back();
      if (n->id.starts_with("page.row.") && n->id.ends_with(".title")) out.push_back(n->text);
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
    }
    return out;
  }
  std::vector<std::string> MenuTitles(std::string_view row) const {
    std::vector<std::string> out;
    for (const auto& item : Find(row)->context_menu)
      out.push_back(item.separator ? "-" : item.title);
    return out;
  }
  void Key(ui::Key k) {
    ASSERT_TRUE(renderer_.SendKey(k).ok());
    Render();
  }
  std::optional<std::string> Selected() const {
    for (const char* name : {"laptop", "db", "web", "nas"}) {
      const ui::Node* row = Find(std::string("page.row.n-") + name);
      EXPECT_NE(row, nullptr) << name;
      if (row != nullptr && row->selected) return name;
    }
    return std::nullopt;
  }

  boost::asio::io_context io_;
  FakeEnv fake_{io_};
  std::chrono::system_clock::time_point wall_{
      std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} + 10h};
  std::shared_ptr<AppState> state_;
  auth::AuthConfig config_ = auth::AuthConfig::Built();
  ui::HeadlessRenderer renderer_;
  std::unique_ptr<DashboardView> view_;
  std::unique_ptr<ViewHost> host_;
};

TEST_F(DevicesPageTest, SectionsSearchAndStates) {
  EXPECT_TRUE(renderer_.Problems().empty()) << renderer_.Problems().front();
  EXPECT_EQ(Rows("devices.local"), std::vector<std::string>{"laptop"});
  EXPECT_EQ(Rows("devices.online"), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(Rows("devices.offline"), std::vector<std::string>{"nas"});
  EXPECT_EQ(Find("devices.online.count")->text, "2");
  EXPECT_EQ(Find("page.row.n-db.link")->opacity, 1);
  // An address part keeps its device; nothing matching offers to clear the search.
  view_->search_text.Set("100.64.0.5");
  Render();
  EXPECT_EQ(Rows("devices.online"), std::vector<std::string>{"web"});
  EXPECT_EQ(Find("devices.local"), nullptr);
  view_->search_text.Set("zzz");
  Render();
  EXPECT_EQ(Find("devices.list"), nullptr);
  ASSERT_TRUE(renderer_.Press("devices.empty.action").ok());
  Render();
  EXPECT_EQ(view_->search_text.Peek(), "");
  // Not connected: links hidden, names muted, ping disabled.
  state_->connection.Set(models::ConnectionState::Disconnected());
  Render();
  EXPECT_EQ(Find("page.row.n-db.link")->opacity, 0);
  EXPECT_EQ(Find("page.row.n-db.title")->foreground, ui::Color(ui::DashboardPalette::kMuted));
  EXPECT_FALSE(ui::FindItem(Find("page.row.n-db")->context_menu, "page.row.n-db.ping")->enabled);
  // Only this computer left: its row and the alone state, which a search removes.
  state_->device_nodes.Set({state_->device_nodes.Peek()[2]});
  Render();
  EXPECT_NE(Find("devices.alone"), nullptr);
  view_->search_text.Set("lap");
  Render();
  EXPECT_EQ(Find("devices.alone"), nullptr);
  // Never loaded: loading, or the error with its retry once a fetch failed.
  view_->search_text.Set("");
  state_->device_nodes.Set({});
  state_->devices_loaded.Set(false);
  Render();
  EXPECT_EQ(Find("devices.empty"), nullptr);
  EXPECT_EQ(Find("devices.error"), nullptr);
  state_->devices_load_failed.Set(true);
  Render();
  EXPECT_NE(Find("devices.error.action"), nullptr);
  state_->devices_loaded.Set(true);
  Render();
  EXPECT_NE(Find("devices.empty"), nullptr);
}

TEST_F(DevicesPageTest, KeysMenuCopiesAndPing) {
  // The list took focus when it first showed: Down selects the first row, then moves, clamped.
  EXPECT_TRUE(Find("devices.list")->focused);
  Key(ui::Key::kDown);
  EXPECT_EQ(Selected(), "laptop");
  Key(ui::Key::kUp);
  EXPECT_EQ(Selected(), "laptop");
  for (int i = 0; i < 5; ++i) Key(ui::Key::kDown);
  EXPECT_EQ(Selected(), "nas");
  EXPECT_EQ(Find("devices.list")->scroll_to, "page.row.n-nas");
  // Return on an offline device or this computer pings nothing.
  Key(ui::Key::kReturn);
  EXPECT_EQ(Find("ping"), nullptr);
  ASSERT_TRUE(renderer_.Press("page.row.n-laptop.select").ok());
  Render();
  Key(ui::Key::kReturn);
  EXPECT_EQ(Find("ping"), nullptr);

  // The menus: extra copies only where there is something to copy; no ping for this computer.
  EXPECT_EQ(MenuTitles("page.row.n-laptop"),
            (std::vector<std::string>{"Copy IP", "Copy Hostname", "-", "Show in Activity"}));
  EXPECT_EQ(MenuTitles("page.row.n-web"),
            (std::vector<std::string>{"Copy IP", "Copy Hostname", "Copy IPv6", "-", "Ping…",
                                      "Show in Activity"}));
  ASSERT_TRUE(renderer_.Press("page.row.n-web.copyIPv6").ok());
  Render();
  EXPECT_EQ(fake_.clipboard.Text(), "fd7a::5");
  EXPECT_EQ(Find("page.row.n-web.address")->text, "Copied");
  fake_.boot.Advance(1600ms);
  Render();
  EXPECT_EQ(Find("page.row.n-web.address")->text, "100.64.0.5");

  // Return on a peer online opens the sheet; the daemon is not there: the failure, logged.
  ASSERT_TRUE(renderer_.Press("page.row.n-db.select").ok());
  Render();
  // (drawn before the probe has run)
  ASSERT_TRUE(renderer_.SendKey(ui::Key::kReturn).ok());
  host_->RenderNow();
  ASSERT_NE(Find("ping"), nullptr);
  EXPECT_TRUE(view_->HasSheet());
  EXPECT_EQ(Find("ping.title")->text, "Ping db");
  EXPECT_NE(Find("ping.running"), nullptr);
  EXPECT_FALSE(Find("ping.again")->enabled);
  Render();
  for (int i = 0; i < 50 && Find("ping.running") != nullptr; ++i) {
    fake_.monotonic.Advance(1s);
    Render();
  }
  ASSERT_NE(Find("ping.failed"), nullptr);
  EXPECT_EQ(Find("ping.failed")->text,
            "Couldn't reach the Corvane service. Try again in a moment.");
  bool logged = false;
  for (const auto& e : fake_.log_store.Entries()) {
    logged = logged || (e.category == "Ping" && e.text.starts_with("ping.failed err="));
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(Find("ping.again")->enabled);
  // Escape closes it; so would Done.
  Key(ui::Key::kEscape);
  EXPECT_EQ(Find("ping"), nullptr);
  EXPECT_FALSE(view_->HasSheet());

  // Show in Activity: that page, searched for the address.
  ASSERT_TRUE(renderer_.Press("page.row.n-db.showInActivity").ok());
  Render();
  EXPECT_EQ(view_->selection.Peek(), DashboardTab::kActivity);
  EXPECT_EQ(view_->search_text.Peek(), "100.64.0.4");
}

class HomePageTest : public DevicesPageTest {
 protected:
  HomePageTest() {
    view_->Select(DashboardTab::kHome);
    Render();
  }
  std::vector<std::string> Texts(std::string_view id) const {
    std::vector<std::string> out;
    const ui::Node* n = Find(id);
    std::vector<const ui::Node*> stack;
    if (n != nullptr) stack.push_back(n);
    while (!stack.empty()) {
      const ui::Node* at = stack.back();
      stack.pop_back();
      if (at->kind == ui::Kind::kText && !at->hidden) out.push_back(at->text);
      for (auto it = at->children.rbegin(); it != at->children.rend(); ++it) stack.push_back(&*it);
    }
    return out;
  }
  static daemon::ResourceItem Resource(std::string id, std::string name,
                                       daemon::ResourceAccessState access) {
    daemon::ResourceItem r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.type = "web";
    r.access.state = access;
    return r;
  }
};

TEST_F(HomePageTest, AttentionFavoritesAndTheMinute) {
  using daemon::ResourceAccessState;
  EXPECT_TRUE(renderer_.Problems().empty()) << renderer_.Problems().front();
  // Connected, nothing to attend to, no list of resources yet.
  EXPECT_EQ(Find("home.attention"), nullptr);
  EXPECT_EQ(Texts("home.favorites.hint"),
            (std::vector<std::string>{"No favorites yet",
                                      "Right-click a resource and choose Add to Favorites."}));
  EXPECT_EQ(Find("home.favorites.note"), nullptr);
  // Loaded and empty: nothing is shared.
  state_->resources_loaded.Set(true);
  Render();
  EXPECT_EQ(
      Texts("home.favorites.hint"),
      (std::vector<std::string>{"No resources shared with you yet",
                                "Add resources and grant them to groups in the Admin Console.",
                                "Open Admin Console"}));
  ASSERT_TRUE(renderer_.Press("home.openConsole").ok());
  EXPECT_EQ(fake_.url_opener.opened.size(), 1u);
  // A favourite whose access is unknown is left out; the others in order, separators between.
  state_->resources.Set({Resource("r1", "Wiki", ResourceAccessState::kGranted),
                         Resource("r2", "Odd", ResourceAccessState::kUnknown),
                         Resource("r3", "Grafana", ResourceAccessState::kLocked)});
  state_->favorite_resource_ids.Set({"r1", "r2", "r3"});
  Render();
  EXPECT_EQ(Find("home.favorites.hint"), nullptr);
  EXPECT_NE(Find("favorite.r1"), nullptr);
  EXPECT_NE(Find("favorite.r3"), nullptr);
  EXPECT_EQ(Find("favorite.r2"), nullptr);
  // The row asks for the Resources page searched for the resource.
  ASSERT_TRUE(renderer_.Press("favorite.r1").ok());
  Render();
  EXPECT_EQ(view_->selection.Peek(), DashboardTab::kResources);
  EXPECT_EQ(view_->search_text.Peek(), "Wiki");
  view_->Select(DashboardTab::kHome);
  Render();

  // Access that ends within the window shows at the next minute, with nothing else changed.
  auto expiring = Resource("r4", "DB", ResourceAccessState::kGranted);
  expiring.access.expires_at =
      std::chrono::time_point_cast<std::chrono::microseconds>(wall_ + 15min + 30s);
  auto list = state_->resources.Peek();
  list.push_back(expiring);
  state_->resources.Set(list);
  Render();
  EXPECT_EQ(Find("home.attention"), nullptr);
  wall_ += 1min;
  fake_.boot.Advance(61s);
  Render();
  ASSERT_NE(Find("home.attention"), nullptr);
  EXPECT_NE(Find("attention.expiring.r4"), nullptr);

  // An exit network that is unavailable: its row, named "Exit network" when the request is not
  // listed, under a separator; Go Direct off while a switch runs.
  daemon::ExitNetworkStatus status;
  status.status = "unavailable";
  status.requested_network_id = "gone";
  status.available = {{"net-1", "Office exit"}};
  state_->ApplyExitNetworkStatus(status);
  Render();
  EXPECT_EQ(Find("home.attention.exit.title")->text, "Exit network unavailable");
  EXPECT_EQ(Find("home.attention.exit.detail")->text, "Exit network");
  EXPECT_TRUE(Find("home.goDirect")->enabled);
  state_->exit_network_switching_id.Set("");
  Render();
  EXPECT_FALSE(Find("home.goDirect")->enabled);

  // An account switch counts as not connected: no attention, no Active now, the note.
  state_->account_switch.Set(state::AccountSwitch{});
  Render();
  EXPECT_EQ(Find("home.attention"), nullptr);
  EXPECT_EQ(Find("home.active"), nullptr);
  EXPECT_EQ(Find("home.favorites.note")->text, "Turn on Corvane to reach these.");
  // Without the Resources page there is no Favorites column either.
  state_->resources_endpoint_available.Set(false);
  Render();
  EXPECT_EQ(Find("home.favorites"), nullptr);
}

TEST_F(HomePageTest, ActiveNowStates) {
  // Two peers online, idle: by host name; All devices leads to Devices.
  EXPECT_EQ(Texts("home.peer.n-db.title"), std::vector<std::string>{"db"});
  ASSERT_NE(Find("home.allDevices"), nullptr);
  // Only this computer: the hint, no All devices.
  const auto all = state_->device_nodes.Peek();
  state_->device_nodes.Set({all[2]});
  Render();
  EXPECT_EQ(Texts("home.active.hint"),
            (std::vector<std::string>{"Only this computer is here", "Add a Device"}));
  EXPECT_EQ(Find("home.allDevices"), nullptr);
  // This computer and an offline peer: not alone.
  state_->device_nodes.Set({all[2], all[0]});
  Render();
  EXPECT_EQ(Texts("home.active.hint"), std::vector<std::string>{"No other devices online"});
  EXPECT_NE(Find("home.allDevices"), nullptr);
  // Before the first list: loading, then the failure.
  state_->devices_loaded.Set(false);
  Render();
  EXPECT_NE(Find("home.active.loading"), nullptr);
  EXPECT_EQ(Find("home.allDevices"), nullptr);
  state_->devices_load_failed.Set(true);
  Render();
  EXPECT_EQ(Texts("home.active.hint"), std::vector<std::string>{"Couldn't load your devices"});
  // A list again: Ping… on a peer's row opens the sheet for it.
  state_->device_nodes.Set(all);
  state_->devices_loaded.Set(true);
  Render();
  ASSERT_TRUE(renderer_.Press("home.peer.n-web.ping").ok());
  host_->RenderNow();
  EXPECT_EQ(Find("ping.title")->text, "Ping web");
  ASSERT_TRUE(renderer_.Press("ping.done").ok());
  Render();
  EXPECT_EQ(Find("ping"), nullptr);
  ASSERT_TRUE(renderer_.Press("home.allDevices").ok());
  Render();
  EXPECT_EQ(view_->selection.Peek(), DashboardTab::kDevices);
}

class ActivityPageTest : public HomePageTest {
 protected:
  ActivityPageTest() {
    view_->Select(DashboardTab::kActivity);
    Render();
  }
  models::ConnectionEntry Conn(std::string proto, std::string remote, std::uint16_t port,
                               std::uint16_t local, std::string direction = "outbound") {
    models::ConnectionEntry e;
    e.proto = std::move(proto);
    e.remote_addr = std::move(remote);
    e.remote_port = port;
    e.local_port = local;
    e.direction = std::move(direction);
    e.tx_bytes = 1500;
    e.rx_bytes = 999;
    e.first_seen = std::chrono::time_point_cast<std::chrono::microseconds>(wall_ - 45s);
    e.last_seen = e.first_seen;
    return e;
  }
};

TEST_F(ActivityPageTest, StatesGroupsConnectionsAndCopies) {
  // The page's own poll found no daemon here: the failure, with its retry; the loop goes on
  // once a second.
  EXPECT_TRUE(state_->connections_load_failed.Peek());
  EXPECT_EQ(Texts("activity.error").front(), "Couldn't load activity");
  EXPECT_EQ(Find("activity.mode")->tooltip,
            "Grouped by the app on this computer each connection belongs to");
  state_->connections_load_failed.Set(false);
  Render();
  EXPECT_EQ(Texts("page.activity").back(), "Loading activity…");
  fake_.boot.Advance(1s);
  Render();
  EXPECT_TRUE(state_->connections_load_failed.Peek());
  // Loaded and empty; a search that matches nothing offers to clear it.
  state_->connections_loaded.Set(true);
  Render();
  EXPECT_EQ(Texts("activity.empty"), (std::vector<std::string>{"No activity yet",
                                                               "Apps show up here once they start "
                                                               "talking to your network."}));
  view_->search_text.Set("abc");
  Render();
  EXPECT_EQ(Texts("activity.empty"),
            (std::vector<std::string>{"No connections match “abc”", "Clear Search"}));
  ASSERT_TRUE(renderer_.Press("activity.empty.action").ok());
  Render();
  EXPECT_EQ(view_->search_text.Peek(), "");

  // Three connections, one of them claimed by curl in the tunnel host's records.
  auto curl_conn = Conn("tcp", "100.64.0.4", 443, 50001);
  curl_conn.peer = models::ConnectionEntry::Peer{"n-db", "db"};
  models::AppTrafficEntry t;
  t.app_bundle_id = "/usr/bin/curl";
  t.proto = 6;
  t.remote_addr = "100.64.0.4";
  t.remote_port = 443;
  state_->app_traffic.Set({t});
  state_->connections.Set({curl_conn, Conn("udp", "100.64.0.9", 53, 40443),
                           Conn("tcp", "100.64.0.5", 22, 6000, "inbound")});
  Render();
  const std::string curl = "activity.app./usr/bin/curl";
  EXPECT_EQ(Find(curl + ".name")->text, "curl");
  EXPECT_EQ(Find(curl + ".count")->text, "1 active");
  EXPECT_EQ(Find(curl)->a11y_label, "curl, 1 active connections, expanded");
  EXPECT_EQ(Find("activity.app.-.name")->text, "Other");
  const std::string row = "activity.row./usr/bin/curl|n-db";
  EXPECT_EQ(Find(row + ".title")->text, "db");
  EXPECT_EQ(Find(row + ".age")->text, "45s");
  EXPECT_EQ(Texts(row).back(), "999 B");
  // Copy Address marks that row only, for 1.5 s.
  ASSERT_TRUE(renderer_.Press(row + ".copyAddress").ok());
  Render();
  EXPECT_EQ(fake_.clipboard.Text(), "100.64.0.4");
  EXPECT_EQ(Find(row + ".title")->text, "Copied");
  fake_.boot.Advance(1600ms);
  Render();
  EXPECT_EQ(Find(row + ".title")->text, "db");
  // Collapsing hides the rows and keeps across a refresh.
  ASSERT_TRUE(renderer_.Press(curl).ok());
  Render();
  EXPECT_EQ(Find(row), nullptr);
  EXPECT_EQ(Find(curl)->a11y_label, "curl, 1 active connections, collapsed");
  state_->connections.Set(state_->connections.Peek());
  Render();
  EXPECT_EQ(Find(row), nullptr);

  // By Connection: every flow with its note; "other" finds those of no application; the
  // mode keeps the search and comes back as it was.
  ASSERT_TRUE(renderer_.Press("activity.mode.byConnection").ok());
  Render();
  EXPECT_EQ(Find("activity.mode")->tooltip, "Includes inbound and UDP connections");
  const std::string udp = "activity.conn.udp-40443-100.64.0.9-53";
  const std::string inbound = "activity.conn.tcp-6000-100.64.0.5-22";
  EXPECT_EQ(Find(udp + ".note")->text, "UDP");
  EXPECT_EQ(Find(inbound + ".note")->text, "Incoming");
  EXPECT_EQ(Find("activity.conn.tcp-50001-100.64.0.4-443.title")->text, "db:443");
  EXPECT_EQ(Find("activity.conn.tcp-50001-100.64.0.4-443.app")->text, "curl");
  view_->search_text.Set("other");
  Render();
  EXPECT_EQ(Find("activity.conn.tcp-50001-100.64.0.4-443"), nullptr);
  EXPECT_NE(Find(udp), nullptr);
  // 443 finds the remote port and a local port holding those digits.
  view_->search_text.Set("443");
  Render();
  EXPECT_NE(Find("activity.conn.tcp-50001-100.64.0.4-443"), nullptr);
  EXPECT_NE(Find(udp), nullptr);
  EXPECT_EQ(Find(inbound), nullptr);
  // Not connected: the numbers stay in place, invisible.
  view_->search_text.Set("");
  state_->account_switch.Set(state::AccountSwitch{});
  Render();
  EXPECT_EQ(Find(udp + ".note")->text, "UDP");
  ASSERT_TRUE(renderer_.Press("activity.mode.byApp").ok());
  Render();
  EXPECT_EQ(Find(curl)->a11y_label, "curl, Not connected, collapsed");
}

}  // namespace
}  // namespace corvane::app::dashboard
