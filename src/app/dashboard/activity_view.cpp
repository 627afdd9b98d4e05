/*
 * Draws the page of live connections, either grouped under the application that holds them or as
 * one flat list. The constructor starts a coroutine that keeps fetching the connections and then
 * refreshes their socket owners. Render reads the resulting state, finds each connection's
 * application through AppOf, and hands over to ByApp or ByConnection, which fall back to
 * Placeholder when nothing is left to show. Callbacks that reach back into the page hold a weak
 * reference to alive_ and do nothing once it has expired.
 */
#include "app/dashboard/activity_view.h"

#include <boost/asio/post.hpp>
#include <fstream>
#include <iterator>

#include "app/state/app_state.h"
#include "app/text/text.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

namespace asio = boost::asio;
using models::ActivityAppGroup;
using models::ActivityRow;
using models::ActivityRows;
using models::ByteFormat;
using models::ConnectionEntry;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

constexpr std::size_t kMaxIconBytes = 1 << 20;

ui::Node Reading(std::string symbol, std::uint64_t count, std::string label, DashboardType font,
                 ui::Color color) {
  const std::string bytes = ByteFormat::Bytes(count);
  return ui::HStack({ui::Symbol(std::move(symbol))
                         .Font(DashboardType::kMicro)
                         .Foreground(color)
                         .Opacity(0.7)
                         .AccessibilityHidden(),
                     ui::Text(bytes).Font(font).Foreground(color).LineLimit(1)})
      .Spacing(2)
      .AccessibilityLabel(bytes + " " + label);
}

// A muted cell of a fixed width, its text on one line.
ui::Node Cell(std::string id, std::string text, double width,
              DashboardType font = DashboardType::kBody) {
  return ui::Text(std::move(text))
      .Id(std::move(id))
      .Font(font)
      .Foreground(DashboardPalette::kMuted)
      .LineLimit(1)
      .Frame(width, std::nullopt)
      .FrameAlignment(Align::kLeading);
}

// ByApp and ByConnection each call this once per render, so the ages in one list are measured
// against the same instant.
TimePoint Now(const state::AppState& s) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(s.WallNow());
}

}  // namespace

std::string_view ActivityModeTitle(ActivityViewMode mode) {
  return mode == ActivityViewMode::kByApp ? "By App" : "By Connection";
}

std::string_view ActivityModeCaption(ActivityViewMode mode) {
  return mode == ActivityViewMode::kByApp
             ? "Grouped by the app on this computer each connection belongs to"
             : "Includes inbound and UDP connections";
}

ui::Node TrafficReadout(std::uint64_t tx, std::uint64_t rx, DashboardType font) {
  const ui::Color color = DashboardPalette::kMuted;
  return ui::HStack({Reading("arrow.up", tx, "sent", font, color),
                     Reading("arrow.down", rx, "received", font, color)})
      .Spacing(8)
      .Frame(176, std::nullopt)
      .FrameAlignment(Align::kTrailing);
}

// Inbound is tested first, so an inbound UDP connection reads "Incoming", not "UDP". The direction
// must match exactly, while the protocol may come in either case. An empty note still gets its
// cell in ByConnection, which keeps the columns in place.
std::string ActivityView::ConnectionNote(const ConnectionEntry& e) {
  if (e.direction == "inbound") return "Incoming";
  std::string proto = e.proto;
  // The cast is needed because char may be signed, and std::tolower has undefined behaviour for
  // negative values other than EOF.
  for (auto& ch : proto) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return proto == "udp" ? "UDP" : "";
}

// resolver_ reads c_.env, which works because c_ is declared, and so initialised, before it.
// alive_ is declared last, so the page's own reference is dropped before the other members are
// destroyed. The poll starts in the body, once alive_ exists.
ActivityView::ActivityView(DashboardPageContext context, MainLoop* loop)
    : c_(std::move(context)),
      resolver_(c_.env->app_lookup),
      alive_(std::make_shared<ActivityView*>(this)) {
  if (loop != nullptr) owners_ = std::make_unique<models::SocketOwners>(*loop, c_.env->clocks);
  // The poll loop lives with the page: the connections, then their owners, then a second.
  std::weak_ptr<ActivityView*> weak = alive_;
  auto state = c_.state;
  auto client = state->SharedDaemonClient();
  Clock* clock = c_.env->clocks.boot;
  poll_ =
      MainTask::Start(c_.env->executor, [weak, state, client, clock]() -> asio::awaitable<void> {
        for (;;) {
          if (client) co_await client->FetchConnections();
          {
            auto self = weak.lock();
            // The page may have gone while the fetch was suspended, so this is checked after it
            // and before owners_ is touched. The inner braces drop the strong reference before the
            // sleep.
            if (!self) co_return;
            if (auto* owners = (*self)->owners_.get()) {
              co_await owners->Refresh(state->connections.Peek());
            }
          }
          // The second starts after both steps have finished, so a fetch of 200 ms and a refresh
          // of 100 ms give about 1.3 s between fetches. It also keeps two fetches of this loop
          // from overlapping.
          co_await clock->Sleep(std::chrono::seconds(1));
        }
      });
}

// The body runs before any member is destroyed, so the poll is cancelled while owners_ and alive_
// still exist.
ActivityView::~ActivityView() {
  poll_.Cancel();
}

// An account switch under way counts as not connected, even while the connection itself reports
// connected. The lists then keep their rows but make the numbers invisible.
bool ActivityView::Connected() const {
  auto& s = *c_.state;
  return s.connection.Get().IsConnected() && !s.account_switch.Get().has_value();
}

// Collects what both sources say and leaves the choice to ActivityRows::App. Without owners_ only
// the proxy's answer remains. An empty result means that no application was found.
std::optional<std::string> ActivityView::AppOf(const ConnectionEntry& c,
                                               const models::ProxyAttribution& proxy,
                                               const std::set<std::string>& known) const {
  return ActivityRows::App(owners_ ? owners_->App(c) : std::nullopt, proxy.App(c), known);
}

// The marker is the id of the row that was copied from. It is meant for copied_id_, which the
// binding reads and writes, and a render shows "Copied" as the title of the row whose id equals
// it. The page has a single copied_id_, so it holds at most one marker at a time.
void ActivityView::Copy(const std::string& value, const std::string& marker) {
  std::weak_ptr<ActivityView*> weak = alive_;
  // The marker's wait may outlive the page.
  Binding<std::optional<std::string>> binding{[weak]() -> std::optional<std::string> {
                                                if (auto self = weak.lock())
                                                  return (*self)->copied_id_.Peek();
                                                return std::nullopt;
                                              },
                                              [weak](std::optional<std::string> v) {
                                                if (auto self = weak.lock())
                                                  (*self)->copied_id_.Set(std::move(v));
                                              }};
  views::PasteboardCopy::Copy(*c_.env, value, marker, std::move(binding));
}

ui::Node ActivityView::ModeSwitch() {
  const ActivityViewMode mode = mode_.Get();
  std::weak_ptr<ActivityView*> weak = alive_;
  std::vector<ui::Node> segments;
  for (ActivityViewMode m : {ActivityViewMode::kByApp, ActivityViewMode::kByConnection}) {
    const bool selected = m == mode;
    // The capsule on a box around the title: a text draws no shape of its own.
    ui::Node label =
        ui::HStack({ui::Text(std::string(ActivityModeTitle(m)))
                        .Font(selected ? DashboardType::kBodyEmphasis : DashboardType::kBody)
                        .Foreground(selected ? DashboardPalette::kText : DashboardPalette::kMuted)
                        .LineLimit(1)})
            .Padding(Edges::Horizontal(12))
            .Frame(std::nullopt, 24);
    if (selected) {
      label.decoration.fill = ui::Color(DashboardPalette::kSurface);
      label.decoration.stroke = ui::Color(DashboardPalette::kLine);
      label.decoration.shape = ui::Shape::kCapsule;
    }
    segments.push_back(ui::Button(m == ActivityViewMode::kByApp ? "activity.mode.byApp"
                                                                : "activity.mode.byConnection",
                                  {std::move(label)},
                                  [weak, m] {
                                    if (auto self = weak.lock()) (*self)->mode_.Set(m);
                                  })
                           .Selected(selected));
  }
  // The sizes fit together: segments 24 high plus 2 of padding above and below make the 28 of the
  // outer capsule. The tooltip describes the mode now shown, not the one a segment would choose.
  return ui::HStack(std::move(segments))
      .Id("activity.mode")
      .Spacing(0)
      .Padding(Edges::All(2))
      .Frame(std::nullopt, 28)
      .Background(DashboardPalette::kPick, ui::Shape::kCapsule)
      .Tooltip(std::string(ActivityModeCaption(mode)))
      .AccessibilityLabel("View");
}

// icons_ is keyed by path, so applications that resolve to the same file share one read. With no
// path or no usable data a symbol is drawn in an 18 by 18 frame, the size of a real icon, which
// keeps the names beside it aligned.
ui::Node ActivityView::AppIcon(const std::string& app) {
  if (const auto path = resolver_.Icon(app)) {
    auto it = icons_.find(*path);
    if (it == icons_.end()) {
      // Read once per page; an unreadable or oversized file is no icon.
      ui::ImageData data;
      std::ifstream in(*path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The iterators read straight from the stream buffer, so reaching the end of the file does
      // not put the stream into a failed state; testing the stream catches a file that could not
      // be opened.
      if (in && !bytes.empty() && bytes.size() <= kMaxIconBytes) {
        data = std::make_shared<const std::string>(std::move(bytes));
      }
      // Null data is stored too, which is how a failed read is remembered and not tried again on
      // each render.
      it = icons_.emplace(*path, std::move(data)).first;
    }
    if (it->second) return ui::Image(*path, it->second, 18, 18).AccessibilityHidden();
  }
  return ui::Symbol("app.dashed")
      .Font(ui::Font::System(14))
      .Foreground(DashboardPalette::kMuted)
      .Frame(18, 18)
      .AccessibilityHidden();
}

// A group without an application name uses a dash, so its id is "activity.app.-" and does not end
// in nothing. The set holds the collapsed names, not the expanded ones, so a group seen for the
// first time starts expanded.
ui::Node ActivityView::Group(const ActivityAppGroup& group, bool connected, TimePoint now) {
  const std::string key = "activity.app." + (group.app.empty() ? std::string("-") : group.app);
  const bool expanded = !collapsed_.Get().contains(group.app);
  const std::string name = resolver_.DisplayName(group.app);
  const std::string count = std::to_string(group.ConnectionCount());
  std::weak_ptr<ActivityView*> weak = alive_;
  // The columns are 64, 64 and 176 with gaps of 12, 328 in all, the same as the block in each row
  // below; the empty 64 stands where those rows show their age. Opacity 0 hides the numbers but
  // keeps their space, so losing the connection does not shift the layout.
  ui::Node numbers =
      ui::HStack({Cell(key + ".count", count + " active", 64), ui::Spacer().Frame(64, 1),
                  TrafficReadout(group.TxBytes(), group.RxBytes(), DashboardType::kMonoBody)})
          .Spacing(12)
          .Opacity(connected ? 1 : 0)
          .AccessibilityHidden(!connected);
  ui::Node header_row = views::DashboardRow(
      ui::HStack({AppIcon(group.app),
                  ui::Text(name)
                      .Id(key + ".name")
                      .Font(connected ? DashboardType::kBodyEmphasis : DashboardType::kBody)
                      .Foreground(connected ? DashboardPalette::kText : DashboardPalette::kMuted)
                      .LineLimit(1)
                      .MaxWidth(ui::kInfinity)
                      .FrameAlignment(Align::kLeading),
                  std::move(numbers),
                  ui::Symbol(expanded ? "chevron.down" : "chevron.right")
                      .Font(DashboardType::kMicroEmphasis)
                      .Foreground(DashboardPalette::kMuted)
                      .Frame(10, std::nullopt)
                      .AccessibilityHidden()})
          .Spacing(12),
      36);
  ui::Node header =
      views::RowButton(key, {std::move(header_row)},
                       [weak, app = group.app] {
                         auto self = weak.lock();
                         if (!self) return;
                         auto set = (*self)->collapsed_.Peek();
                         // erase returns how many names it removed: 1 means the group was
                         // collapsed and now expands, 0 means it was expanded, so its name is
                         // added.
                         if (!set.erase(app)) set.insert(app);
                         (*self)->collapsed_.Set(std::move(set));
                       })
          .AccessibilityLabel(name + ", " +
                              (connected ? count + " active connections" : "Not connected") + ", " +
                              (expanded ? "expanded" : "collapsed"));
  std::vector<ui::Node> parts;
  parts.push_back(std::move(header));
  if (expanded) {
    const auto copied = copied_id_.Get();
    for (const ActivityRow& row : group.rows) {
      const std::string id = "activity.row." + row.id;
      ui::MenuItem copy;
      copy.id = id + ".copyAddress";
      copy.title = "Copy Address";
      // The action can run long after this render, and the groups are local to Render, so the
      // address and the id are captured by value.
      copy.action = [weak, address = row.address, marker = row.id] {
        if (auto self = weak.lock()) (*self)->Copy(address, marker);
      };
      ui::Node block =
          ui::HStack({Cell(id + ".note", row.Note(), 64, DashboardType::kCaption),
                      Cell(id + ".age", ActivityRows::Duration(row.FirstSeen(), now), 64,
                           DashboardType::kMonoCaption),
                      TrafficReadout(row.TxBytes(), row.RxBytes(), DashboardType::kMonoCaption)})
              .Spacing(12)
              .Opacity(connected ? 1 : 0)
              .AccessibilityHidden(!connected);
      // The empty 10 at the end takes the place of the header's chevron, which is also 10 wide, so
      // the number columns can line up. The flag is true for each row because the header stands
      // above even the first; ByConnection passes false for its first row.
      parts.push_back(
          views::RowSeparator(ui::HStack({ui::Text(copied == row.id ? "Copied" : row.device)
                                              .Id(id + ".title")
                                              .Font(DashboardType::kCaption)
                                              .Foreground(DashboardPalette::kMuted)
                                              .LineLimit(1)
                                              .MaxWidth(ui::kInfinity)
                                              .FrameAlignment(Align::kLeading),
                                          std::move(block), ui::Spacer().Frame(10, 1)})
                                  .Id(id)
                                  .Spacing(12)
                                  .Padding({0, 42, 0, 12})
                                  .MinHeight(30)
                                  .MaxWidth(ui::kInfinity)
                                  .Tooltip(row.Detail())
                                  .ContextMenu({std::move(copy)}),
                              true, 12));
    }
  }
  return views::ContentGroup(ui::VStack(std::move(parts)).Spacing(0).MaxWidth(ui::kInfinity))
      .Id(key + ".group");
}

// Tells apart three reasons for an empty list, in this order: loading failed before anything was
// loaded, there is nothing to show, or loading is still under way. While connections_loaded is
// true the failure flag is ignored, so a later failed poll does not turn an empty list into an
// error.
ui::Node ActivityView::Placeholder(bool by_app) {
  auto& s = *c_.state;
  const std::string search = c_.search_text.Get();
  if (!s.connections_loaded.Get() && s.connections_load_failed.Get()) {
    return views::ErrorStateView(
               by_app ? "Couldn't load activity" : "Couldn't load connections", false,
               [ex = c_.env->executor, client = s.SharedDaemonClient()] {
                 if (!client) return;
                 MainTask::Start(ex, [client]() -> asio::awaitable<void> {
                   co_await client->FetchConnections();
                 });
               },
               "activity.error")
        .MaxHeight(ui::kInfinity);
  }
  // A search text leads here even before the first load has finished. It also takes precedence
  // over the two "No activity yet" messages, whichever mode is shown.
  if (s.connections_loaded.Get() || !search.empty()) {
    ui::Node empty =
        !search.empty() ? views::EmptyStateView(
                              "magnifyingglass", "No connections match \u201c" + search + "\u201d",
                              std::nullopt, "Clear Search", [b = c_.search_text] { b.Set(""); },
                              false, "activity.empty")
        : by_app ? views::EmptyStateView("app.dashed", "No activity yet",
                                         "Apps show up here once they start talking to your "
                                         "network.",
                                         std::nullopt, nullptr, false, "activity.empty")
                 : views::EmptyStateView(
                       "point.3.filled.connected.trianglepath.dotted", "No activity yet",
                       "Connections show up here as soon as traffic flows, including inbound "
                       "and UDP.",
                       std::nullopt, nullptr, false, "activity.empty");
    empty.max_width = ui::kInfinity;
    empty.max_height = ui::kInfinity;
    return empty;
  }
  ui::Node loading = views::LoadingStateView(by_app ? "Loading activity…" : "Loading connections…");
  loading.max_height = ui::kInfinity;
  return loading;
}

// The groups arrive already filtered, since Render passes the search text to ActivityRows::Build.
// An empty vector can therefore mean no connections or no match, and Placeholder tells these
// apart.
ui::Node ActivityView::ByApp(const std::vector<ActivityAppGroup>& groups, bool connected) {
  if (groups.empty()) return Placeholder(true);
  const TimePoint now = Now(*c_.state);
  std::vector<ui::Node> cards;
  for (const auto& g : groups) cards.push_back(Group(g, connected, now));
  return views::KeyboardScrollable(views::DashboardScrollBoundary(
      ui::Scroll("activity.scroll",
                 ui::VStack({ui::VStack(std::move(cards)).Spacing(12).MaxWidth(ui::kInfinity),
                             ui::Text(std::string(ActivityModeCaption(ActivityViewMode::kByApp)))
                                 .Id("activity.caption")
                                 .Font(DashboardType::kCaption)
                                 .Foreground(DashboardPalette::kMuted)
                                 .Padding(Edges::Horizontal(4))})
                     .Alignment(Align::kLeading)
                     .Spacing(8)
                     .Padding({0, 20, 20, 20})
                     .MaxWidth(ui::kInfinity)
                     .Background(DashboardPalette::kPage))));
}

// Unlike ByApp, this filters the raw connections itself. An entry is kept when the search is
// empty, when the entry matches, or when the display name of its application contains the text, so
// typing an application's name finds its connections.
ui::Node ActivityView::ByConnection(const models::ProxyAttribution& proxy,
                                    const std::set<std::string>& known, bool connected) {
  auto& s = *c_.state;
  const std::string search = c_.search_text.Get();
  auto name_of = [&](const ConnectionEntry& c) {
    return resolver_.DisplayName(AppOf(c, proxy, known).value_or(""));
  };
  std::vector<ConnectionEntry> kept;
  for (const auto& c : s.connections.Get()) {
    if (search.empty() || c.Matches(search) || text::StandardContains(name_of(c), search)) {
      kept.push_back(c);
    }
  }
  if (kept.empty()) return Placeholder(false);
  kept = ConnectionEntry::StablyOrdered(std::move(kept));
  const TimePoint now = Now(s);
  const auto copied = copied_id_.Get();
  std::weak_ptr<ActivityView*> weak = alive_;
  std::vector<ui::Node> rows;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& e = kept[i];
    const std::string marker = e.Id();
    const std::string id = "activity.conn." + marker;
    ui::MenuItem copy;
    copy.id = id + ".copyAddress";
    copy.title = "Copy Address";
    copy.action = [weak, endpoint = e.PeerEndpoint(), marker] {
      if (auto self = weak.lock()) (*self)->Copy(endpoint, marker);
    };
    ui::Node block = ui::HStack({Cell(id + ".note", ConnectionNote(e), 64),
                                 Cell(id + ".age", ActivityRows::Duration(e.first_seen, now), 64,
                                      DashboardType::kMonoBody),
                                 TrafficReadout(e.tx_bytes, e.rx_bytes, DashboardType::kMonoBody)})
                         .Spacing(12)
                         .Opacity(connected ? 1 : 0)
                         .AccessibilityHidden(!connected);
    ui::Node title =
        ui::HStack({ui::Text(copied == marker ? "Copied" : e.PeerEndpoint())
                        .Id(id + ".title")
                        .Font(connected ? DashboardType::kBodyEmphasis : DashboardType::kBody)
                        .Foreground(connected ? DashboardPalette::kText : DashboardPalette::kMuted)
                        .LineLimit(1),
                    ui::Text(name_of(e))
                        .Id(id + ".app")
                        .Foreground(DashboardPalette::kMuted)
                        .LineLimit(1)})
            .Spacing(8)
            .MaxWidth(ui::kInfinity)
            .FrameAlignment(Align::kLeading);
    rows.push_back(views::RowSeparator(
        views::DashboardRow(ui::HStack({std::move(title), std::move(block)}).Spacing(12), 36)
            .Id(id)
            .ContextMenu({std::move(copy)}),
        i != 0, 12));
  }
  return views::KeyboardScrollable(views::DashboardScrollBoundary(ui::Scroll(
      "activity.scroll",
      ui::VStack(
          {views::ContentGroup(ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity)),
           ui::Text(std::string(ActivityModeCaption(ActivityViewMode::kByConnection)))
               .Id("activity.caption")
               .Font(DashboardType::kCaption)
               .Foreground(DashboardPalette::kMuted)
               .Padding(Edges::Horizontal(4))})
          .Alignment(Align::kLeading)
          .Spacing(8)
          .Padding({0, 20, 20, 20})
          .MaxWidth(ui::kInfinity)
          .Background(DashboardPalette::kPage))));
}

ui::Node ActivityView::Render() {
  auto& s = *c_.state;
  const bool connected = Connected();
  const models::ProxyAttribution proxy(s.app_traffic.Get());
  std::set<std::string> known;
  // Gathers the distinct applications the socket scan found; several ids with the same application
  // add one name. Without owners_ the set stays empty.
  if (owners_) {
    for (const auto& [id, app] : owners_->Apps().Get()) known.insert(app);
  }
  ui::Node content = ui::Empty();
  if (mode_.Get() == ActivityViewMode::kByConnection) {
    content = ByConnection(proxy, known, connected);
  } else {
    const auto groups = ActivityRows::Build(
        s.connections.Get(), [&](const ConnectionEntry& c) { return AppOf(c, proxy, known); },
        [&](const ConnectionEntry& c) { return proxy.Host(c); },
        [&](const std::string& app) { return resolver_.DisplayName(app); }, c_.search_text.Get());
    // A collapsed group that left the list comes back expanded.
    auto collapsed = collapsed_.Peek();
    // The groups have been filtered by the search, so one that the search hides is dropped from
    // the set as well. With a and b collapsed and only a still listed, the set becomes just a. The
    // flat list skips this step, so switching to it keeps the set.
    std::erase_if(collapsed, [&](const std::string& app) {
      return std::none_of(groups.begin(), groups.end(),
                          [&](const ActivityAppGroup& g) { return g.app == app; });
    });
    // asio::post never runs the function inside the call itself, so collapsed_ is not written from
    // within Render. The comparison keeps a render with nothing to prune from scheduling a write.
    if (collapsed != collapsed_.Peek()) {
      auto self = alive_;
      asio::post(c_.env->executor, [weak = std::weak_ptr<ActivityView*>(self), collapsed] {
        if (auto v = weak.lock()) (*v)->collapsed_.Set(collapsed);
      });
    }
    content = ByApp(groups, connected);
  }
  std::vector<ui::Node> trailing;
  trailing.push_back(ModeSwitch());
  // The field edits the same binding that both lists and Placeholder read, so the text filters
  // either mode and stays when the mode changes.
  trailing.push_back(views::InlineSearchField("page.search", "Search activity", c_.search_text,
                                              *c_.search_state, 170));
  ui::Node page = views::PageContentWidth(
      ui::VStack({std::move(content)}).Spacing(0).MaxWidth(ui::kInfinity).MaxHeight(ui::kInfinity));
  page.padding.top += 4;
  page.max_height = ui::kInfinity;
  return views::PageHeader("Activity", std::move(page), std::move(trailing))
      .Id("page.activity")
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::dashboard
