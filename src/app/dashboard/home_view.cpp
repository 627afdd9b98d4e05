/*
 * Draws the Home page from the shared AppState: what needs attention, the favorite resources and
 * the busiest peers online, plus the ping sheet while it is open. Render puts the sections
 * together and leaves out those that do not apply. A task wakes at each minute to update minute_,
 * the time against which the attention and favorite rows are drawn. Row actions work through the
 * notification bus, the URL opener or the state, so they do not need the page; pinging does, and
 * reaches it through a weak pointer to alive_.
 */
#include "app/dashboard/home_view.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/auth/auth_config.h"
#include "app/display/resources.h"
#include "app/menubar/resource_rows.h"
#include "app/models/platform_words.h"
#include "app/state/app_state.h"
#include "app/text/text.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using display::ResourceDisplay;
using models::DeviceNode;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// Both directions added together, so a peer that only sends ranks like one that only receives at
// the same speed.
double Rate(const DeviceNode& d) {
  return d.tx_rate + d.rx_rate;
}

// Below 256 B/s a peer counts as idle: idle peers share one band.
double Band(const DeviceNode& d) {
  const double r = Rate(d);
  return r < 256 ? 0 : r;
}

// Highest key first, equal keys by hostname in code point order. The exact comparison suits Band,
// where idle peers all have the key 0 and so fall to the hostname.
template <class Key>
void Ordered(std::vector<DeviceNode>& nodes, Key key) {
  std::stable_sort(nodes.begin(), nodes.end(), [&](const DeviceNode& a, const DeviceNode& b) {
    const double ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    return text::CodePointLess(a.hostname, b.hostname);
  });
}

// The two texts get ids derived from the given one, such as "home.attention.exit.title" and
// "home.attention.exit.detail".
ui::Node AttentionText(std::string id, std::string title, std::string detail) {
  return ui::VStack({ui::Text(std::move(title))
                         .Id(id + ".title")
                         .Font(DashboardType::kBodyEmphasis)
                         .Foreground(DashboardPalette::kText),
                     ui::Text(std::move(detail))
                         .Id(id + ".detail")
                         .Font(DashboardType::kCaption)
                         .Foreground(DashboardPalette::kMuted)})
      .Alignment(Align::kLeading)
      .Spacing(2)
      .MaxWidth(ui::kInfinity)
      .FrameAlignment(Align::kLeading);
}

// The header comes first, with the trailing nodes in it, then the nodes of below in their order.
// The id names the whole section.
ui::Node Section(std::string id, std::string title, std::vector<ui::Node> trailing,
                 std::vector<ui::Node> below) {
  std::vector<ui::Node> parts;
  parts.push_back(views::SectionHeader(std::move(title), std::move(trailing)));
  for (auto& b : below) parts.push_back(std::move(b));
  return ui::VStack(std::move(parts))
      .Id(std::move(id))
      .Alignment(Align::kLeading)
      .Spacing(8)
      .MaxWidth(ui::kInfinity);
}

ui::Node Group(std::vector<ui::Node> rows) {
  return views::ContentGroup(ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity));
}

}  // namespace

// The empty check matters because all_of is true for an empty list, and a list without even this
// computer says nothing about being alone. Peers that are offline count as company, so one of them
// makes this false.
bool HomeRules::AloneOnNetwork(bool loaded, const std::vector<DeviceNode>& nodes) {
  if (!loaded || nodes.empty()) return false;
  return std::all_of(nodes.begin(), nodes.end(),
                     [](const DeviceNode& d) { return d.is_local_device; });
}

// Sorts twice: by exact rate to choose the peers, then by band to place them. With limit 4 and
// rates zed 200, max 5000, bob 100, amy 50 and tim 10, tim is dropped and the result is max, amy,
// bob, zed. Small changes among idle peers therefore do not shuffle the rows that stay.
std::vector<DeviceNode> HomeRules::TopPeers(const std::vector<DeviceNode>& nodes,
                                            std::size_t limit) {
  std::vector<DeviceNode> candidates;
  for (const auto& d : nodes) {
    if (d.is_online && !d.is_local_device) candidates.push_back(d);
  }
  Ordered(candidates, Rate);
  // The size check is needed because resize on a shorter list would fill it up with default
  // devices.
  if (candidates.size() > limit) candidates.resize(limit);
  Ordered(candidates, Band);
  return candidates;
}

// Ends by starting a task that runs for the life of the page. The task captures the state, the
// clock and a weak pointer, not this.
HomeView::HomeView(DashboardPageContext context)
    : c_(std::move(context)), alive_(std::make_shared<HomeView*>(this)) {
  // Set here so that the first Render already has a real time; the task's first update comes only
  // at the next minute.
  minute_.Set(MinuteNow());
  // The page is drawn again at the start of every minute, with that minute.
  auto state = c_.state;
  Clock* clock = c_.env->clocks.boot;
  std::weak_ptr<HomeView*> weak = alive_;
  minute_task_ = MainTask::Start(c_.env->executor, [weak, state, clock]() -> asio::awaitable<void> {
    for (;;) {
      // Wall time is read again in each round. The sleep runs on a different clock, so a wall
      // clock that was changed is picked up at the next wake rather than carried along.
      const auto now = state->WallNow();
      // At 10:04:20 the wait is 40 seconds. Exactly on 10:05:00 it is a full minute, so the wait
      // is never zero and the loop cannot spin.
      const auto next = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
      co_await clock->Sleep(std::chrono::duration_cast<Duration>(next - now));
      // Locked after the sleep and released at the end of the round. Holding it across the next
      // sleep would keep the cell alive and hide that the page is gone.
      auto self = weak.lock();
      if (!self) co_return;
      (*self)->minute_.Set((*self)->MinuteNow());
    }
  });
}

// Without this the task would stay asleep until the next minute before noticing that the page is
// gone.
HomeView::~HomeView() {
  minute_task_.Cancel();
}

// Rounds down: 10:04:37 gives 10:04:00. The value thus stays the same within a minute, and the
// cast brings it to the microseconds of TimePoint.
TimePoint HomeView::MinuteNow() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::minutes>(c_.state->WallNow()));
}

// An account switch under way counts as not connected, even while the connection itself is still
// up. Render then drops the attention and peer sections.
bool HomeView::Connected() const {
  auto& s = *c_.state;
  return s.connection.Get().IsConnected() && !s.account_switch.Get().has_value();
}

// Creates the sheet for a copy of the state at hand, replacing an earlier one, and hands it the
// function that closes it.
void HomeView::OpenPing(const DeviceNode& device) {
  std::weak_ptr<HomeView*> weak = alive_;
  sheet_ = std::make_unique<PingResultSheet>(*c_.env, c_.state, device, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Destroyed on a later turn: this runs inside one of the sheet's own handlers.
    auto sheet = std::shared_ptr<PingResultSheet>(std::move((*self)->sheet_));
    // The posted handler has an empty body; its captured pointer keeps the sheet alive until the
    // executor runs and discards it. By then the callback that is closing the sheet has normally
    // returned.
    asio::post((*self)->c_.env->executor, [sheet] {});
    (*self)->pinging_.Set(false);
  });
  // Set once sheet_ exists, since this is what makes Render draw it.
  pinging_.Set(true);
}

// Gives an empty node when nothing is wrong, which Render recognizes and skips. Otherwise the
// order is resources, secure DNS, exit network.
ui::Node HomeView::Attention(TimePoint now) {
  auto& s = *c_.state;
  // Also decides whether the next row gets a separator above it, so it has to agree with when
  // ResourceAttentionRows returns rows. If that function starts to show more cases, this condition
  // must follow.
  const bool resource_attention = s.resource_authentication_challenge.Get().has_value() ||
                                  !ResourceDisplay::ExpiringSoon(s.resources.Get(), now).empty();
  const bool dns_attention = s.SecureDNSHealthNeedsAttention();
  const bool exit_attention =
      s.ExitNetworkDisplayState() == daemon::ExitNetworkStatus::DisplayState::kUnavailable;
  if (!resource_attention && !dns_attention && !exit_attention) return ui::Empty();
  auto bus = c_.env->notifications;
  auto state = c_.state;
  std::vector<ui::Node> rows = menubar::ResourceAttentionRows(s, now, false, [bus, state] {
    bus->Post(models::kDashboardNavigate, state.get(), {{"tab", "resources"}});
  });
  // The second argument of RowSeparator says whether a row stands above. With DNS as the sole
  // problem it is false and the group starts without a line.
  if (dns_attention) {
    rows.push_back(views::RowSeparator(
        views::DashboardRow(AttentionText("home.attention.secureDNS", s.SecureDNSHealthTitle(),
                                          s.SecureDNSHealthDetail()),
                            44),
        resource_attention, 12));
  }
  if (exit_attention) {
    const auto& status = s.exit_network_status.Get();
    // Fallback wording for when the requested network is not in the available list, which can be
    // the case when it is unavailable.
    std::string detail = "Exit network";
    for (const auto& n : status.available) {
      if (n.id == status.requested_network_id) {
        detail = n.name;
        break;
      }
    }
    auto ex = c_.env->executor;
    // The action captures the executor and the state rather than the page, so leaving Home does
    // not undo the request. The button is disabled while a switch is already under way.
    ui::Node go_direct = views::PillButton("home.goDirect", "Go Direct", [ex, state] {
                           MainTask::Start(ex, [state]() -> asio::awaitable<void> {
                             co_await state->SelectExitNetwork("");
                           });
                         }).Disabled(s.exit_network_switching_id.Get().has_value());
    rows.push_back(views::RowSeparator(
        views::DashboardRow(
            ui::HStack({AttentionText("home.attention.exit", "Exit network unavailable", detail),
                        std::move(go_direct)})
                .Spacing(12),
            44),
        resource_attention || dns_attention, 12));
  }
  return Section("home.attention", "Needs attention", {}, {Group(std::move(rows))});
}

// Shows the favorites if there are some; else a hint that there are no resources, or that none is
// marked yet. Unlike the peers it is also drawn while disconnected, with a note below.
ui::Node HomeView::Favorites(TimePoint now, bool connected) {
  auto& s = *c_.state;
  // Resources whose access state is unknown are left out before the favorites are picked, so a
  // favorite in that state has no row.
  std::vector<daemon::ResourceItem> known;
  for (const auto& r : s.resources.Get()) {
    if (r.access.state != daemon::ResourceAccessState::kUnknown) known.push_back(r);
  }
  const auto favorites =
      ResourceDisplay::GetSections(known, s.favorite_resource_ids.Get()).favorites;
  ui::Node content = ui::Empty();
  if (!favorites.empty()) {
    std::vector<ui::Node> rows;
    auto bus = c_.env->notifications;
    auto state = c_.state;
    for (std::size_t i = 0; i < favorites.size(); ++i) {
      const auto& r = favorites[i];
      // The name is copied into the handler because favorites is local to this call. Choosing the
      // row's navigation opens the resources tab searched for that name.
      rows.push_back(views::RowSeparator(menubar::FavoriteResourceRow(
                                             r, s, now, false,
                                             [bus, state, name = r.name] {
                                               bus->Post(models::kDashboardNavigate, state.get(),
                                                         {{"tab", "resources"}, {"search", name}});
                                             },
                                             c_.env->url_opener),
                                         i != 0, 40));
    }
    content = Group(std::move(rows));
  } else if (s.resources_loaded.Get() && s.resources.Get().empty()) {
    const bool admin = s.ShowsAdminConsole();
    std::vector<ui::Node> action;
    // Being an admin is not enough for the button: without an auth config there is no console
    // address. The hint's wording depends on the admin role alone.
    if (admin && c_.auth_config != nullptr) {
      action.push_back(views::PillButton(
          "home.openConsole", "Open Admin Console",
          [opener = c_.env->url_opener, url = c_.auth_config->ConsoleURL()] {
            if (opener) static_cast<void>(opener->Open(url));
          },
          views::PillButtonStyle::Ghost()));
    }
    content = Group({views::GroupHint("No resources shared with you yet",
                                      admin ? "Add resources and grant them to groups in the "
                                              "Admin Console."
                                            : "Ask an admin if something is missing.",
                                      std::move(action))
                         .Id("home.favorites.hint")});
  } else {
    content = Group(
        {views::GroupHint("No favorites yet", "Right-click a resource and choose Add to Favorites.")
             .Id("home.favorites.hint")});
  }
  std::vector<ui::Node> below;
  below.push_back(std::move(content));
  if (!connected) {
    below.push_back(ui::Text("Turn on Corvane to reach these.")
                        .Id("home.favorites.note")
                        .Font(DashboardType::kCaption)
                        .Foreground(DashboardPalette::kMuted)
                        .MaxWidth(ui::kInfinity)
                        .FrameAlignment(Align::kLeading)
                        .Padding(Edges::Horizontal(4)));
  }
  return Section("home.favorites", "Favorites", {}, std::move(below));
}

// Picks one of five contents: load failed, loading, alone, peers, or nobody online. The order
// matters, since the later cases rely on a loaded list.
ui::Node HomeView::ActiveNow() {
  auto& s = *c_.state;
  const auto& nodes = s.device_nodes.Get();
  const bool loaded = s.devices_loaded.Get();
  const bool alone = HomeRules::AloneOnNetwork(loaded, nodes);
  std::vector<ui::Node> trailing;
  // The link is withheld when the devices page would add nothing: before the list has loaded, or
  // when this computer is the sole device.
  if (!alone && loaded) {
    auto bus = c_.env->notifications;
    auto state = c_.state;
    trailing.push_back(ui::Button(
        "home.allDevices",
        {ui::Text("All devices").Font(DashboardType::kBody).Foreground(DashboardPalette::kLink)},
        [bus, state] {
          bus->Post(models::kDashboardNavigate, state.get(), {{"tab", "devices"}});
        }));
  }
  std::vector<ui::Node> rows;
  const auto peers = HomeRules::TopPeers(nodes, 4);
  // A failure counts only while nothing has loaded. If a later load fails, the peers already known
  // stay on the page.
  if (!loaded && s.devices_load_failed.Get()) {
    rows.push_back(
        views::GroupHint(std::nullopt, "Couldn't load your devices").Id("home.active.hint"));
  } else if (!loaded) {
    rows.push_back(ui::HStack({ui::Progress().SmallControl(),
                               ui::Text("Loading devices…").Foreground(DashboardPalette::kMuted)})
                       .Id("home.active.loading")
                       .Spacing(8)
                       .Padding(Edges::Vertical(14))
                       .MaxWidth(ui::kInfinity));
  } else if (alone) {
    std::vector<ui::Node> action;
    if (s.ShowsAdminConsole() && c_.auth_config != nullptr) {
      action.push_back(views::PillButton(
          "home.addDevice", "Add a Device",
          [opener = c_.env->url_opener, url = c_.auth_config->ConsoleURL()] {
            if (opener) static_cast<void>(opener->Open(url));
          },
          views::PillButtonStyle::Ghost()));
    }
    rows.push_back(
        views::GroupHint("Only " + std::string(models::words::kThisComputer) + " is here",
                         std::nullopt, std::move(action))
            .Id("home.active.hint"));
  } else if (!peers.empty()) {
    // Link summaries use the current wall time, not the rounded minute_, so each drawing measures
    // from the actual moment.
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(s.WallNow());
    std::weak_ptr<HomeView*> weak = alive_;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto& p = peers[i];
      const std::string id = "home.peer." + p.node_id;
      std::vector<ui::MenuItem> menu;
      if (p.CanPing()) {
        ui::MenuItem ping;
        ping.id = id + ".ping";
        ping.title = "Ping…";
        // Copies the device, because peers ends with this call and the list may have changed by
        // the time the item is chosen.
        ping.action = [weak, p] {
          if (auto self = weak.lock()) (*self)->OpenPing(p);
        };
        menu.push_back(std::move(ping));
      }
      rows.push_back(views::RowSeparator(
          views::DashboardRow(ui::HStack({ui::Text(p.DisplayName())
                                              .Id(id + ".title")
                                              .Font(DashboardType::kBodyEmphasis)
                                              .LineLimit(1),
                                          ui::Spacer(),
                                          ui::Text(p.LinkSummary(now))
                                              .Id(id + ".link")
                                              .Font(DashboardType::kBody)
                                              .Foreground(DashboardPalette::kMuted)})
                                  .Spacing(12),
                              36)
              .Id(id)
              .ContextMenu(std::move(menu)),
          i != 0, 12));
    }
  } else {
    // Reached when other devices are known but offline, and also when the loaded list is empty,
    // which AloneOnNetwork does not treat as alone.
    rows.push_back(
        views::GroupHint(std::nullopt, "No other devices online").Id("home.active.hint"));
  }
  return Section("home.active", "Active now", std::move(trailing), {Group(std::move(rows))});
}

// The connection decides about attention and peers, the resources endpoint about favorites. While
// disconnected the page can thus hold favorites alone, or no section.
ui::Node HomeView::Render() {
  auto& s = *c_.state;
  // Reading minute_ here ties the page to the minute task, and the same value goes to both
  // sections so their times agree.
  const TimePoint now = minute_.Get();
  const bool connected = Connected();
  std::vector<ui::Node> stack;
  if (connected) {
    ui::Node attention = Attention(now);
    // An empty section is not added, so the spacing of 20 is not spent on nothing.
    if (!attention.hidden) stack.push_back(std::move(attention));
  }
  // Each column over a spacer: the shorter one keeps to the top of the row.
  auto column = [](ui::Node section) {
    return ui::VStack({std::move(section), ui::Spacer()})
        .Alignment(Align::kLeading)
        .Spacing(0)
        .MaxWidth(ui::kInfinity);
  };
  std::vector<ui::Node> columns;
  // With both columns present they share the row; with one, it takes the full width.
  if (s.resources_endpoint_available.Get()) columns.push_back(column(Favorites(now, connected)));
  if (connected) columns.push_back(column(ActiveNow()));
  if (!columns.empty()) {
    stack.push_back(
        ui::HStack(std::move(columns)).Alignment(Align::kTop).Spacing(16).MaxWidth(ui::kInfinity));
  }
  ui::Node content = ui::VStack(std::move(stack))
                         .Alignment(Align::kLeading)
                         .Spacing(20)
                         .Padding({4, 20, 20, 20})
                         .MaxWidth(ui::kInfinity)
                         .Background(DashboardPalette::kPage);
  std::vector<ui::Node> body;
  body.push_back(views::KeyboardScrollable(views::DashboardScrollBoundary(
      ui::Scroll("home.scroll", views::PageContentWidth(std::move(content)))
          .MaxWidth(ui::kInfinity)
          .MaxHeight(ui::kInfinity))));
  // Both are checked because OpenPing and the closing callback change them one after the other;
  // sheet_ can already be null while pinging_ is still true.
  if (pinging_.Get() && sheet_) body.push_back(sheet_->Render());
  ui::Node page =
      ui::VStack(std::move(body)).Spacing(0).MaxWidth(ui::kInfinity).MaxHeight(ui::kInfinity);
  return views::PageHeader("Home", std::move(page))
      .Id("page.home")
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::dashboard
