/*
 * Draws the devices page: the known devices filtered by the search text and grouped as this
 * computer, online and offline, or a loading, error or empty screen in their place. Render takes
 * the records from Devices and passes them down through List, Group and Row; HandleKey asks
 * Devices again, so the arrow keys step through the same filtered records. The selection, the
 * focus, the copied marker and the ping flag are tracked values that the handlers write and the
 * render reads. Handlers that write them hold a weak handle to the page and do nothing once it is
 * gone. OpenPing makes the ping sheet, which Render adds while the flag is set.
 */
#include "app/dashboard/devices_view.h"

#include <algorithm>

#include "app/auth/auth_config.h"
#include "app/dashboard/home_view.h"
#include "app/models/platform_words.h"
#include "app/state/app_state.h"
#include "app/text/text.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

using models::DeviceNode;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// List spells the same "page.row." prefix by hand when it scrolls to the selection, so the two
// must change together.
std::string RowId(const DeviceNode& d) {
  return "page.row." + d.node_id;
}

}  // namespace

DevicesView::DevicesView(DashboardPageContext context)
    : c_(std::move(context)), alive_(std::make_shared<DevicesView*>(this)) {}

DevicesView::~DevicesView() = default;

// One matching field is enough. The IPv4 address is searched as plain characters at any position,
// while the names and the IPv6 address go through the text helper.
bool DevicesView::Matches(const DeviceNode& d, const std::string& search) {
  if (search.empty()) return true;
  if (text::StandardContains(d.hostname, search)) return true;
  // Addresses are matched literally.
  if (d.ip_address.find(search) != std::string::npos) return true;
  if (d.ipv6_address && text::StandardContains(*d.ipv6_address, search)) return true;
  return d.overlay_dns_name && text::StandardContains(*d.overlay_dns_name, search);
}

bool DevicesView::Connected() const {
  auto& s = *c_.state;
  // A switch of account counts as not connected, even if the connection still says otherwise. When
  // the first test fails the second value is not read, which does no harm as the answer is already
  // false.
  return s.connection.Get().IsConnected() && !s.account_switch.Get().has_value();
}

// Returns copies in display order. The reads are tracked, so a render that calls this depends on
// both the search text and the device list.
std::vector<DeviceNode> DevicesView::Devices() const {
  const std::string search = c_.search_text.Get();
  std::vector<DeviceNode> kept;
  for (const auto& d : c_.state->device_nodes.Get()) {
    if (Matches(d, search)) kept.push_back(d);
  }
  return models::OnlineFirst(kept);
}

// The marker is the node id of the row, not the value copied. Row compares it with its own id to
// show "Copied" in place of the address.
void DevicesView::Copy(const std::string& value, const std::string& marker) {
  std::weak_ptr<DevicesView*> weak = alive_;
  // The marker's wait may outlive the page.
  Binding<std::optional<std::string>> binding{[weak]() -> std::optional<std::string> {
                                                if (auto self = weak.lock())
                                                  return (*self)->copied_id_.Peek();
                                                // With the page gone the marker reads as unset, and
                                                // writes are dropped in the same way.
                                                return std::nullopt;
                                              },
                                              [weak](std::optional<std::string> v) {
                                                if (auto self = weak.lock())
                                                  (*self)->copied_id_.Set(std::move(v));
                                              }};
  views::PasteboardCopy::Copy(*c_.env, value, marker, std::move(binding));
}

void DevicesView::OpenPing(const DeviceNode& device) {
  std::weak_ptr<DevicesView*> weak = alive_;
  // The sheet is made before pinging_ is set, so the render the flag prompts finds it. The device
  // record is handed over here, and the sheet does not depend on the row that opened it.
  sheet_ = std::make_unique<PingResultSheet>(*c_.env, c_.state, device, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Destroyed on a later turn: this runs inside one of the sheet's own handlers.
    auto sheet = std::shared_ptr<PingResultSheet>(std::move((*self)->sheet_));
    // The empty handler is there only to carry the sheet: its shared pointer holds it until that
    // later turn, after the handler now running has returned.
    boost::asio::post((*self)->c_.env->executor, [sheet] {});
    (*self)->pinging_.Set(false);
  });
  pinging_.Set(true);
}

bool DevicesView::HandleKey(ui::Key key) {
  // While the ping sheet is open the list claims no keys, so the selection behind it cannot move.
  if (pinging_.Peek()) return false;
  const auto devices = Devices();
  const auto selected = selected_id_.Peek();
  // Ends at the end both when nothing is selected and when the selected device is filtered out or
  // gone; the cases below treat the two alike.
  auto at = std::find_if(devices.begin(), devices.end(),
                         [&](const DeviceNode& d) { return selected && d.node_id == *selected; });
  switch (key) {
    case ui::Key::kUp:
    case ui::Key::kDown: {
      // An empty list still claims the arrow keys, though there is nothing to select.
      if (devices.empty()) return true;
      // Without a usable selection, Up and Down both pick the first device.
      std::size_t target = 0;
      if (at != devices.end()) {
        const auto i = static_cast<std::size_t>(at - devices.begin());
        // Stops at both ends without wrapping. With three devices, Down from index 2 gives min(3,
        // 2) = 2, and Up from 0 stays at 0; the test for 0 is needed because the index is unsigned
        // and 0 - 1 would become a huge number.
        target = key == ui::Key::kDown ? std::min(i + 1, devices.size() - 1) : (i == 0 ? 0 : i - 1);
      }
      selected_id_.Set(devices[target].node_id);
      return true;
    }
    // Claimed without doing anything, so they are not passed on.
    case ui::Key::kLeft:
    case ui::Key::kRight:
      return true;
    case ui::Key::kReturn:
      // Return is left unclaimed unless it can open a ping: a device is selected, it can be
      // pinged, and the network is connected.
      if (at == devices.end() || !at->CanPing() || !Connected()) return false;
      OpenPing(*at);
      return true;
    default:
      return false;
  }
}

ui::Node DevicesView::Row(const DeviceNode& d, bool first, bool connected) {
  const std::string id = RowId(d);
  // Emphasis needs both: without a connection of our own, even devices recorded as online are
  // drawn muted.
  const bool strong = connected && d.is_online;
  const bool selected = selected_id_.Get() == d.node_id;
  const bool copied = copied_id_.Get() == d.node_id;
  std::weak_ptr<DevicesView*> weak = alive_;
  // Wraps an action so that it runs only while the page exists and gets the page as its argument.
  // The row's actions that touch the page go through it.
  auto guard = [weak](std::function<void(DevicesView&)> f) {
    return [weak, f = std::move(f)] {
      if (auto self = weak.lock()) f(**self);
    };
  };

  std::vector<ui::Node> name_parts;
  name_parts.push_back(ui::Text(d.DisplayName())
                           .Id(id + ".title")
                           .Font(strong ? DashboardType::kBodyEmphasis : DashboardType::kBody)
                           .Foreground(strong ? DashboardPalette::kText : DashboardPalette::kMuted)
                           .LineLimit(1));
  if (const auto badge = DeviceNode::RoleBadge(d)) {
    name_parts.push_back(ui::Text(std::string(*badge))
                             .Id(id + ".badge")
                             .Font(DashboardType::kBody)
                             .Foreground(DashboardPalette::kMuted)
                             .LineLimit(1));
  }
  ui::Node name_button = ui::Button(id + ".select",
                                    {ui::HStack({ui::Symbol(std::string(d.OsIconName()))
                                                     .Font(ui::Font::System(18))
                                                     .Foreground(DashboardPalette::kMuted)
                                                     .Frame(18, std::nullopt)
                                                     .AccessibilityHidden(),
                                                 ui::HStack(std::move(name_parts)).Spacing(8)})
                                         .Spacing(12)
                                         .MaxWidth(ui::kInfinity)
                                         .FrameAlignment(Align::kLeading)},
                                    guard([node_id = d.node_id](DevicesView& v) {
                                      // A click also moves the focus to the list, so that the
                                      // arrow keys carry on from this row.
                                      v.selected_id_.Set(node_id);
                                      v.list_focused_.Set(true);
                                    }))
                             .MaxWidth(ui::kInfinity);
  // The visible text changes to "Copied" for a while, but the accessibility label goes on naming
  // the address.
  ui::Node address =
      ui::Button(
          id + ".copy",
          {ui::Text(copied ? "Copied" : d.ip_address)
               .Id(id + ".address")
               .Font(DashboardType::kBody)
               .Foreground(DashboardPalette::kMuted)
               .LineLimit(1)
               .Frame(150, std::nullopt)
               .FrameAlignment(Align::kLeading)},
          guard([ip = d.ip_address, node_id = d.node_id](DevicesView& v) { v.Copy(ip, node_id); }))
          .Tooltip("Click to copy")
          .AccessibilityLabel("Copy address, " + d.ip_address);
  // Hidden by opacity, not left out, so the column keeps its 150 and the row does not shift when
  // the connection comes or goes. It is hidden from accessibility under the same condition.
  ui::Node link = ui::Text(d.LinkSummary(std::chrono::time_point_cast<std::chrono::microseconds>(
                               c_.state->WallNow())))
                      .Id(id + ".link")
                      .Font(DashboardType::kBody)
                      .Foreground(DashboardPalette::kMuted)
                      .LineLimit(1)
                      .Frame(150, std::nullopt)
                      .FrameAlignment(Align::kTrailing)
                      .TextAlignment(Align::kTrailing)
                      .Opacity(connected ? 1 : 0)
                      .AccessibilityHidden(!connected);

  std::vector<ui::MenuItem> menu;
  // Each item's id is the row's id with a suffix, such as ".copyIP" or ".ping", so it is distinct
  // for each device.
  auto item = [&](std::string suffix, std::string title, std::function<void()> action) {
    ui::MenuItem m;
    m.id = id + "." + suffix;
    m.title = std::move(title);
    m.action = std::move(action);
    return m;
  };
  // All copy items pass the node id as the marker, so copying the host name also shows "Copied" in
  // the address column.
  auto copying = [&](const std::string& value) {
    return guard([value, node_id = d.node_id](DevicesView& v) { v.Copy(value, node_id); });
  };
  menu.push_back(item("copyIP", "Copy IP", copying(d.ip_address)));
  menu.push_back(item("copyHostname", "Copy Hostname", copying(d.hostname)));
  // A value that is present but empty gets no item, just like an absent one; the DNS name below
  // follows the same rule.
  if (d.ipv6_address && !d.ipv6_address->empty()) {
    menu.push_back(item("copyIPv6", "Copy IPv6", copying(*d.ipv6_address)));
  }
  if (d.overlay_dns_name && !d.overlay_dns_name->empty()) {
    menu.push_back(item("copyDNSName", "Copy DNS Name", copying(*d.overlay_dns_name)));
  }
  menu.push_back(ui::MenuItem::Separator());
  if (d.CanPing()) {
    // Captures a copy of the whole record: d refers into a list that lives only as long as the
    // render, while the menu may be used later.
    auto ping = item("ping", "Ping…", guard([d](DevicesView& v) { v.OpenPing(d); }));
    // Kept in the menu but disabled while not connected. A device that cannot be pinged at all has
    // no such item.
    ping.enabled = connected;
    menu.push_back(std::move(ping));
  }
  menu.push_back(item(
      "showInActivity", "Show in Activity",
      [bus = c_.env->notifications, state = c_.state, ip = d.ip_address] {
        bus->Post(models::kDashboardNavigate, state.get(), {{"tab", "activity"}, {"search", ip}});
      }));

  ui::Node row =
      views::DashboardRow(
          ui::HStack({std::move(name_button), std::move(address), std::move(link)}).Spacing(12), 36)
          .Id(id)
          .Selected(selected)
          .ContextMenu(std::move(menu));
  if (selected) row.decoration.fill = ui::Color(DashboardPalette::kPick);
  return views::RowSeparator(std::move(row), !first, 12);
}

ui::Node DevicesView::Group(std::string id, const std::vector<const DeviceNode*>& devices,
                            bool connected) {
  std::vector<ui::Node> rows;
  // The position is counted within the group, so each group's first row goes without a separator.
  for (std::size_t i = 0; i < devices.size(); ++i)
    rows.push_back(Row(*devices[i], i == 0, connected));
  return views::ContentGroup(ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity))
      .Id(std::move(id));
}

ui::Node DevicesView::List(const std::vector<DeviceNode>& devices, bool connected) {
  // These hold pointers into the caller's vector, which must stay unchanged until the rows below
  // are built.
  std::vector<const DeviceNode*> local, online, offline;
  // This computer is tested first, so it goes to its own group whether it is online or not, and is
  // not counted in the other two.
  for (const auto& d : devices) {
    (d.is_local_device ? local : d.is_online ? online : offline).push_back(&d);
  }
  std::vector<ui::Node> parts;
  if (!local.empty()) parts.push_back(Group("devices.local", local, connected));
  // For the key "online" the ids are "devices.online", "devices.online.count" and
  // "devices.online.group". The count is of the devices kept by the filter, so it drops while
  // searching.
  auto section = [&](std::string key, std::string title,
                     const std::vector<const DeviceNode*>& members) {
    parts.push_back(
        ui::VStack({views::SectionHeader(title, {ui::Text(std::to_string(members.size()))
                                                     .Id("devices." + key + ".count")
                                                     .Font(DashboardType::kBody)
                                                     .Foreground(DashboardPalette::kMuted)}),
                    Group("devices." + key + ".group", members, connected)})
            .Id("devices." + key)
            .Alignment(Align::kLeading)
            .Spacing(8)
            .MaxWidth(ui::kInfinity));
  };
  if (!online.empty()) section("online", "Online", online);
  if (!offline.empty()) section("offline", "Offline", offline);
  auto& s = *c_.state;
  // Judged on the whole device list, not the filtered one, and left out while a search is active.
  if (c_.search_text.Get().empty() && HomeRules::AloneOnNetwork(true, s.device_nodes.Get())) {
    std::function<void()> add;
    std::optional<std::string> add_title;
    // Without the console or its configuration, both title and action stay empty, and the note is
    // shown without an offer to add a device.
    if (s.ShowsAdminConsole() && c_.auth_config != nullptr) {
      add_title = "Add a Device";
      // The URL is worked out at render time and kept in the action, which then needs neither the
      // page nor the configuration.
      add = [opener = c_.env->url_opener, url = c_.auth_config->ConsoleURL()] {
        if (opener) static_cast<void>(opener->Open(url));
      };
    }
    parts.push_back(
        views::EmptyStateView("sparkles",
                              "Only " + std::string(models::words::kThisComputer) + " is here",
                              std::nullopt, add_title, add, false, "devices.alone")
            .MaxWidth(ui::kInfinity)
            .Padding(Edges::Top(48)));
  }
  // Wanting the focus is not enough: an open ping sheet or a focused search field goes before the
  // list.
  const bool focused = list_focused_.Get() && !pinging_.Get() &&
                       !(c_.search_state && c_.search_state->focused.Get());
  std::weak_ptr<DevicesView*> weak = alive_;
  ui::Node scroll =
      ui::Scroll("devices.list", ui::VStack(std::move(parts))
                                     .Alignment(Align::kLeading)
                                     .Spacing(20)
                                     .Padding({0, 20, 20, 20})
                                     .MaxWidth(ui::kInfinity)
                                     .Background(DashboardPalette::kPage))
          .Focused(focused)
          // The selected row is kept in view (arrow keys move the selection past the edge).
          .ScrollTo(selected_id_.Get() ? "page.row." + *selected_id_.Get() : std::string())
          .OnKey([weak](ui::Key k) {
            // Once the page is gone the key is reported as not handled.
            auto self = weak.lock();
            return self && (*self)->HandleKey(k);
          })
          .OnFocus([weak](bool f) {
            if (auto self = weak.lock()) (*self)->list_focused_.Set(f);
          });
  scroll.focusable = true;
  return views::DashboardScrollBoundary(std::move(scroll))
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

ui::Node DevicesView::Render() {
  auto& s = *c_.state;
  const bool connected = Connected();
  const auto devices = Devices();
  const std::string search = c_.search_text.Get();
  ui::Node content = ui::Empty();
  // Devices in hand come first, so a failed load does not replace a list that can still be shown.
  if (!devices.empty()) {
    // Taken once in the page's life, at the first render that has devices. Later renders, such as
    // those caused by typing in the search field, do not pull the focus back.
    if (!took_initial_focus_) {
      took_initial_focus_ = true;
      list_focused_.Set(true);
    }
    content = List(devices, connected);
  } else if (!s.devices_loaded.Get() && s.devices_load_failed.Get()) {
    // Only when no list was ever loaded and the load failed. The retry holds its own executor and
    // client, so it does not depend on the page.
    content = views::ErrorStateView(
                  "Couldn't load your devices", false,
                  [ex = c_.env->executor, client = s.SharedDaemonClient()] {
                    if (!client) return;
                    MainTask::Start(ex, [client]() -> boost::asio::awaitable<void> {
                      // The client is captured again by the coroutine, which may still be waiting
                      // after the button's action has returned.
                      co_await client->RefreshLists();
                    });
                  },
                  "devices.error")
                  .MaxHeight(ui::kInfinity);
  } else if (s.devices_loaded.Get() || !search.empty()) {
    // A search with no match is told apart from having no devices, and offers to clear the text. A
    // search typed before the list has loaded ends here too, not at the loading screen.
    if (!search.empty()) {
      content = views::EmptyStateView(
          "magnifyingglass", "No devices match \u201c" + search + "\u201d", std::nullopt,
          "Clear Search", [b = c_.search_text] { b.Set(""); }, false, "devices.empty");
    } else {
      content = views::EmptyStateView("desktopcomputer", "No devices", std::nullopt, std::nullopt,
                                      nullptr, false, "devices.empty");
    }
    content.max_width = ui::kInfinity;
    content.max_height = ui::kInfinity;
  } else {
    // What remains: nothing loaded, no failure reported and no search text.
    content = views::LoadingStateView("Loading devices…").MaxHeight(ui::kInfinity);
  }
  std::vector<ui::Node> body;
  body.push_back(views::PageContentWidth(
      ui::VStack({std::move(content)}).MaxWidth(ui::kInfinity).MaxHeight(ui::kInfinity)));
  // sheet_ is tested as well as the flag because closing moves the sheet out before it clears the
  // flag.
  if (pinging_.Get() && sheet_) body.push_back(sheet_->Render());
  ui::Node page = ui::VStack(std::move(body))
                      .Spacing(0)
                      .Padding(Edges::Top(4))
                      .MaxWidth(ui::kInfinity)
                      .MaxHeight(ui::kInfinity);
  // The field is added whichever content was chosen above, so a search that matches nothing can
  // still be edited.
  std::vector<ui::Node> trailing;
  trailing.push_back(
      views::InlineSearchField("page.search", "Search devices", c_.search_text, *c_.search_state));
  return views::PageHeader("Devices", std::move(page), std::move(trailing))
      .Id("page.devices")
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::dashboard
