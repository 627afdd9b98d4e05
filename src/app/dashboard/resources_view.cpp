/*
 * Turns the state's resource list into a page of selectable rows, with a search field, an access
 * request sheet and a notice bar. ResourcesContent::Evaluate filters the list, works out a status
 * per id and fixes the order; Render draws that result, and HandleKey evaluates it afresh so that
 * the arrow keys walk the same order. Clicks, Return and the context menu lead to shared
 * operations such as Perform and Open. Work that needs the page later reaches it through a weak
 * pointer to alive_, which yields nothing once the page is gone.
 */
#include "app/dashboard/resources_view.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/auth/auth_config.h"
#include "app/daemon/daemon_client.h"
#include "app/daemon/http_reply.h"
#include "app/dashboard/access_request_sheet.h"
#include "app/menubar/resource_rows.h"
#include "app/state/app_state.h"
#include "app/views/behaviours.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

using display::ResourceDisplay;
using display::ResourceRowAction;
using display::ResourceRowIndicator;
using display::ResourceRowStatus;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// The prefix for the ids within a row and its menu: the resource "r7" has the row "page.row.r7"
// and the copy button "page.row.r7.copy".
std::string RowId(const daemon::ResourceItem& item) {
  return "page.row." + item.id;
}

// Rounds down to the whole minute: 12:34:56 becomes 12:34:00. Statuses are worked out against this
// value and not the exact time, so time alone changes them only when the minute moves on.
TimePoint StartOfMinute(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::minutes>(t));
}

// Empty when the status offers no action; ResourceRow uses the title only when there is one. A
// request is named after where it leads, and Perform chooses between the console and the sheet by
// the same state.
std::string ActionTitle(const ResourceRowStatus& status, bool request_goes_to_console) {
  const auto action = status.PrimaryAction();
  if (!action) return "";
  if (action->kind == ResourceRowAction::Kind::kRequest) {
    return request_goes_to_console ? "Open Admin Console" : "Request Access";
  }
  return std::string(display::ReauthenticationTitle(action->reauthentication));
}

}  // namespace

// ---- One row ----

ui::Node ResourceRow(const ResourceRowProps& p) {
  const auto& item = *p.item;
  const std::string id = RowId(item);
  // Any of three things mutes the name: no usable connection, an offline site or the status
  // itself. Only the look changes; the name remains a button, so a dimmed row can still be
  // selected.
  const bool dimmed = !p.connected || p.site_offline || p.status.IsDimmed();
  const auto action = p.status.PrimaryAction();
  const std::string action_title = ActionTitle(p.status, p.request_goes_to_console);
  const auto alias = display::DetailAlias(item);

  ui::Node name =
      ui::Button(id + ".select",
                 {ui::Text(item.name)
                      .Id(id + ".title")
                      .Font(dimmed ? DashboardType::kBody : DashboardType::kBodyEmphasis)
                      .Foreground(dimmed ? DashboardPalette::kMuted : DashboardPalette::kText)
                      .LineLimit(1)
                      .MaxWidth(ui::kInfinity)
                      .FrameAlignment(Align::kLeading)},
                 p.on_select)
          .MaxWidth(ui::kInfinity);

  ui::Node detail_content = ui::Empty();
  // The site takes the address's place where the caller asks for it, as List does for Favorites,
  // whose rows have no site heading above them. A resource without a site falls to the other
  // branch and shows its address there too.
  if (p.shows_site && item.site) {
    detail_content = ui::Text(*item.site)
                         .Id(id + ".site")
                         .Font(DashboardType::kBody)
                         .Foreground(DashboardPalette::kMuted)
                         .LineLimit(1)
                         .Frame(150, std::nullopt)
                         .FrameAlignment(Align::kLeading);
  } else {
    // The alias goes before the address, and Row picks the text for its copy handler in the same
    // way, so what is copied is what was shown. While the marker is on, the visible text turns to
    // "Copied" but the accessibility label keeps the address.
    const std::string shown = alias ? *alias : item.address;
    detail_content = ui::Button(id + ".copy",
                                {ui::Text(p.copied ? "Copied" : shown)
                                     .Id(id + ".address")
                                     .Font(DashboardType::kBody)
                                     .Foreground(DashboardPalette::kMuted)
                                     .LineLimit(1)
                                     .Frame(150, std::nullopt)
                                     .FrameAlignment(Align::kLeading)},
                                p.on_copy)
                         .Tooltip("Click to copy")
                         .AccessibilityLabel("Copy address, " + shown);
  }
  ui::Node detail = std::move(detail_content);

  // The status column: the first case that applies.
  const bool ready = p.status.Indicator() == ResourceRowIndicator::kReady;
  const auto note = p.status.GetNote();
  ui::Node trailing = ui::Empty();
  // The order of these cases matters. Waiting for the browser comes first, so Cancel is offered
  // even when the row isn't selected; the action and browser buttons need the selection; the plain
  // texts come last. A selected row with both an action and a note shows the button, and the note
  // comes back when the selection moves on.
  if (p.authenticating && action && action->IsAuthentication()) {
    trailing = ui::HStack({ui::Text("Waiting for your browser…")
                               .Id(id + ".waiting")
                               .Foreground(DashboardPalette::kMuted)
                               .LineLimit(1),
                           views::PillButton(id + ".cancel", "Cancel", p.on_cancel,
                                             views::PillButtonStyle::Ghost())})
                   .Spacing(8);
  } else if (p.highlighted && action) {
    const bool ghost =
        action->kind == ResourceRowAction::Kind::kRequest && p.request_goes_to_console;
    trailing =
        views::PillButton(id + ".action", action_title, p.on_primary_action,
                          ghost ? views::PillButtonStyle::Ghost() : views::PillButtonStyle::Pill());
  } else if (p.highlighted && !p.site_offline && ready && display::BrowserOpenURL(item)) {
    trailing = views::PillButton(id + ".open", "Open in Browser", p.on_open_in_browser,
                                 views::PillButtonStyle::Ghost());
  } else if (p.ungrouped && p.site_offline) {
    // Only a row outside a site group says this itself, since a group's heading already carries
    // the word for its rows.
    trailing = ui::Text("Offline")
                   .Id(id + ".note")
                   .Font(DashboardType::kBodyEmphasis)
                   .Foreground(DashboardPalette::kRed)
                   .LineLimit(1);
  } else if (note) {
    trailing = ui::Text(note->text)
                   .Id(id + ".note")
                   .Font(note->urgent ? DashboardType::kBodyEmphasis : DashboardType::kBody)
                   .Foreground(note->urgent ? DashboardPalette::kAmber : DashboardPalette::kMuted)
                   .LineLimit(1);
  }
  // Without a usable connection the column is made transparent, disabled and hidden from
  // accessibility instead of being left out, so it keeps its width and the detail column beside it
  // stays where it was.
  ui::Node status = ui::HStack({ui::Spacer(), std::move(trailing)})
                        .Id(id + ".status")
                        .MinWidth(150)
                        .MaxWidth(ui::kInfinity)
                        .Opacity(p.connected ? 1 : 0)
                        .Disabled(!p.connected)
                        .AccessibilityHidden(!p.connected);

  // The state as the accessibility label tells it. The first match counts: a row without a
  // connection reads "Not connected" whatever its note says, and "Reachable" is what remains when
  // there is no note and the site isn't offline.
  std::string value;
  if (!p.connected) {
    value = "Not connected";
  } else if (note) {
    value = note->text;
  } else {
    value = p.site_offline ? "Offline" : "Reachable";
  }
  // 312 is the detail's 150, the gap of 12 and the status column's least width of 150. Changing
  // one of them means changing the total, or the two columns no longer fit it.
  ui::Node right =
      ui::HStack({std::move(detail), std::move(status)}).Spacing(12).Frame(312, std::nullopt);
  return views::DashboardRow(ui::HStack({std::move(name), std::move(right)}).Spacing(12), 36)
      .Id(id)
      .AccessibilityLabel(item.name + ", " + value);
}

// ---- The content ----

ResourcesContent ResourcesContent::Evaluate(const std::vector<daemon::ResourceItem>& resources,
                                            const std::string& search, TimePoint now,
                                            const std::set<std::string>& pending,
                                            std::optional<bool> mfa_enrolled,
                                            const std::set<std::string>& favorites) {
  ResourcesContent c;
  for (const auto& r : resources) {
    // Dropped before the search and before filtered is built, so a list holding nothing but
    // unknown access states counts as empty for Render.
    if (r.access.state == daemon::ResourceAccessState::kUnknown) continue;
    if (!search.empty() && !display::Matches(r, search)) continue;
    c.filtered.push_back(r);
  }
  std::vector<daemon::ResourceItem> shown;
  for (const auto& r : c.filtered) {
    auto status = display::RowStatus(r, now, pending.contains(r.id), mfa_enrolled);
    // No status means no row, although the resource is already in filtered. Render chooses between
    // the list and the empty state by filtered, not by the number of rows drawn.
    if (!status) continue;
    // A second resource with the same id keeps the first one's status.
    c.statuses.emplace(r.id, *status);
    shown.push_back(r);
  }
  c.sections = ResourceDisplay::GetSections(shown, favorites);
  // Repeats the order in which List draws: favourites, site groups, background. HandleKey steps
  // through ordered, so a section moved in one place has to move in the other, or the arrow keys
  // would jump about on the screen.
  c.ordered = c.sections.favorites;
  for (const auto& g : c.sections.groups) {
    c.ordered.insert(c.ordered.end(), g.items.begin(), g.items.end());
  }
  c.ordered.insert(c.ordered.end(), c.sections.background.begin(), c.sections.background.end());
  return c;
}

// ---- The page ----

ResourcesView::ResourcesView(DashboardPageContext context)
    : c_(std::move(context)), alive_(std::make_shared<ResourcesView*>(this)) {
  auto state = c_.state;
  // Set before the first render, because Content passes this value on as the current time.
  minute_.Set(StartOfMinute(state->WallNow()));
  std::weak_ptr<ResourcesView*> weak = alive_;
  // Each tick stores the new minute in minute_, which Content reads with Get, so statuses that
  // depend on time are worked out again without news from the daemon. The callback holds the state
  // strongly but the page weakly, and answers false once the page is gone.
  minute_task_ = StartMinuteTicks(
      c_.env->executor, c_.env->clocks.boot, [state] { return state->WallNow(); },
      [weak, state] {
        auto self = weak.lock();
        if (!self) return false;
        (*self)->minute_.Set(StartOfMinute(state->WallNow()));
        return true;
      });
}

ResourcesView::~ResourcesView() {
  // Done in the body, before the page's members are destroyed, so the sheet goes while what it may
  // call back into still stands.
  sheet_.reset();
  if (minute_task_) minute_task_.Cancel();
}

// Wraps a page operation as a handler for the tree, which may still be held after the page is
// gone; it then does nothing. The lock keeps alive only the cell with the page's address, not the
// page itself, so f must not use the page after a step that could destroy it.
std::function<void()> ResourcesView::Guard(std::function<void(ResourcesView&)> f) {
  std::weak_ptr<ResourcesView*> weak = alive_;
  return [weak, f = std::move(f)] {
    if (auto self = weak.lock()) f(**self);
  };
}

// The gate for using a resource: connected, and no account switch under way. It is asked while
// rendering and again when a handler runs, because a button drawn while connected may be pressed
// after the connection has dropped.
bool ResourcesView::CanUseResources() const {
  auto& s = *c_.state;
  return s.connection.Get().IsConnected() && !s.account_switch.Get().has_value();
}

// Reading the inputs with Get makes a render depend on them, so a new list, a typed letter, the
// next minute or a changed favourite rebuilds the rows.
ResourcesContent ResourcesView::Content() const {
  auto& s = *c_.state;
  return ResourcesContent::Evaluate(s.resources.Get(), c_.search_text.Get(), minute_.Get(),
                                    s.pending_resource_requests.Get(), s.mfa_enrolled.Get(),
                                    s.favorite_resource_ids.Get());
}

void ResourcesView::Open(const std::string& url) {
  // The opener's result is dropped, so an address that doesn't open brings no message here;
  // without an opener the call does nothing.
  if (c_.env->url_opener) static_cast<void>(c_.env->url_opener->Open(url));
}

void ResourcesView::OpenConsole() {
  if (c_.auth_config) Open(c_.auth_config->ConsoleURL());
}

// The sheet is made before requesting_ is set, because requesting_ is the tracked value that
// brings on a render, and Render draws the sheet only when both are there. The dismiss action
// takes them away in the same order.
void ResourcesView::OpenRequest(const Item& item) {
  std::weak_ptr<ResourcesView*> weak = alive_;
  sheet_ = std::make_unique<AccessRequestSheet>(*c_.env, c_.state, item, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Destroyed on a later turn: this runs inside one of the sheet's own handlers.
    auto sheet = std::shared_ptr<AccessRequestSheet>(std::move((*self)->sheet_));
    // The posted function is empty: its purpose is to hold the last copy of the pointer. The local
    // copy goes when this action returns, and the sheet is destroyed with the posted function,
    // after its own handler has unwound.
    boost::asio::post((*self)->c_.env->executor, [sheet] {});
    (*self)->requesting_.Set(std::nullopt);
  });
  requesting_.Set(item);
}

void ResourcesView::Perform(const std::optional<ResourceRowAction>& action, const Item& item) {
  // An empty action is accepted and does nothing, so Row can bind this without first asking
  // whether the status offers one.
  if (!CanUseResources() || !action) return;
  if (action->kind == ResourceRowAction::Kind::kRequest) {
    if (c_.state->ShowsAdminConsole()) {
      OpenConsole();
    } else {
      OpenRequest(item);
    }
    return;
  }
  // Progress comes back through the state: Row compares reauthenticating_resource_id with its own
  // id to show the waiting text and Cancel.
  c_.state->StartResourceReauthentication(item.id, action->reauthentication);
}

std::optional<std::string> ResourcesView::BrowserURL(const Item& item, const Status& status) const {
  // Stricter than BrowserOpenURL alone: there is an address only with a usable connection, a ready
  // status and a site that isn't offline. The menu entry and Return both go by this, so they offer
  // the browser under the same conditions.
  if (!CanUseResources() || status.Indicator() != ResourceRowIndicator::kReady ||
      display::IsSiteOffline(item)) {
    return std::nullopt;
  }
  return display::BrowserOpenURL(item);
}

// The text is what gets copied; the id is for the marker, which Row compares with its own
// resource. Both copy entries in the menu pass the resource's id, not one of their own, so they
// mark the same row as a click on the address.
void ResourcesView::Copy(const std::string& text, const std::string& id) {
  std::weak_ptr<ResourcesView*> weak = alive_;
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
  views::PasteboardCopy::Copy(*c_.env, text, id, std::move(binding));
}

void ResourcesView::ToggleFavorite(const Item& item) {
  c_.state->ToggleFavoriteResource(item.id);
}

// The coroutine has its own client pointer and copies of the id and name, and touches the page
// only in its last step. If the page has closed by then, the result is still logged and the notice
// is dropped.
void ResourcesView::SyncKubeconfig(const Item& item) {
  auto client = c_.state->SharedDaemonClient();
  if (!client) return;
  std::weak_ptr<ResourcesView*> weak = alive_;
  Logger log = c_.env->Log("Resources");
  MainTask::Start(
      c_.env->executor,
      [client, weak, log, id = item.id, name = item.name]() -> boost::asio::awaitable<void> {
        using display::KubeconfigSync;
        const std::string path = KubeconfigSync::DefaultPath();
        KubeconfigSync::Notice notice;
        try {
          notice = KubeconfigSync::NoticeFor(co_await client->SyncKubeconfig(id, path), name);
        } catch (const daemon::HTTPStatusError& e) {
          // Only an error reply from the daemon has a code to build the notice from; the failures
          // below pass none and get a notice without it.
          notice = KubeconfigSync::NoticeForFailure(e.code, path, name);
        } catch (const boost::system::system_error& e) {
          // A cancelled call ends here with neither a log line nor a notice, so it has to be told
          // apart from other system errors. The std::exception handler comes last because
          // system_error is one too and would be caught there first.
          if (e.code() == boost::asio::error::operation_aborted) throw;
          notice = KubeconfigSync::NoticeForFailure(std::nullopt, path, name);
        } catch (const std::exception&) {
          notice = KubeconfigSync::NoticeForFailure(std::nullopt, path, name);
        }
        log.Info("resources.kubeconfig.sync.finished", {{"problem", notice.is_problem}});
        if (auto self = weak.lock()) (*self)->kube_notice_.Set(std::move(notice));
      });
}

std::vector<ui::MenuItem> ResourcesView::ContextMenu(const Item& item, const Status& status,
                                                     const std::string& row_id) {
  auto& s = *c_.state;
  std::vector<ui::MenuItem> menu;
  // Returns a pointer into menu that is good only until the next push, since a growing vector may
  // move its entries. The one use of it below, setting enabled, comes before anything else is
  // added.
  auto add = [&](std::string suffix, std::string title, std::function<void()> action) {
    ui::MenuItem m;
    m.id = row_id + "." + suffix;
    m.title = std::move(title);
    m.action = std::move(action);
    menu.push_back(std::move(m));
    return &menu.back();
  };
  add("copyAddress", "Copy Address",
      Guard([a = item.address, id = item.id](ResourcesView& v) { v.Copy(a, id); }));
  if (item.alias && !item.alias->empty()) {
    add("copyDNSName", "Copy DNS Name",
        Guard([a = *item.alias, id = item.id](ResourcesView& v) { v.Copy(a, id); }));
  }
  // The address is worked out while the menu is built and kept by the handler, so the entry opens
  // the one it was offered for.
  if (auto url = BrowserURL(item, status)) {
    add("openInBrowser", "Open in Browser", Guard([u = *url](ResourcesView& v) { v.Open(u); }));
  }
  if (display::SyncsKubeconfig(item)) {
    add("syncKubeconfig", "Sync Kubernetes Configuration",
        Guard([item](ResourcesView& v) { v.SyncKubeconfig(item); }));
  }
  menu.push_back(ui::MenuItem::Separator());
  add("favorite",
      s.favorite_resource_ids.Get().contains(item.id) ? "Remove from Favorites"
                                                      : "Add to Favorites",
      Guard([item](ResourcesView& v) { v.ToggleFavorite(item); }));
  if (const auto action = status.PrimaryAction()) {
    const bool can_use = CanUseResources();
    // While a reauthentication is under way, rows that need one lose their entry for it, and only
    // the row it belongs to gets Cancel instead. Access requests aren't held back, because the
    // condition asks for an authentication action first.
    if (action->IsAuthentication() && s.resource_reauthentication_in_flight.Get()) {
      if (s.reauthenticating_resource_id.Get() == item.id) {
        menu.push_back(ui::MenuItem::Separator());
        add("cancel", "Cancel", [state = c_.state] { state->CancelResourceReauthentication(); });
      }
    } else {
      menu.push_back(ui::MenuItem::Separator());
      auto* m = add("primary",
                    action->IsAuthentication()
                        ? std::string(display::ReauthenticationTitle(action->reauthentication))
                        : "Request Access",
                    Guard([action, item](ResourcesView& v) { v.Perform(action, item); }));
      // Disabled instead of left out, so without a connection the menu still tells what the
      // resource needs.
      m->enabled = can_use;
    }
  }
  if (s.ShowsAdminConsole()) {
    menu.push_back(ui::MenuItem::Separator());
    add("adminConsole", "Open Admin Console", Guard([](ResourcesView& v) { v.OpenConsole(); }));
  }
  return menu;
}

// ---- Keys ----

bool ResourcesView::HandleKey(ui::Key key) {
  // With the request sheet open the list acts on no key and reports it as not handled.
  if (requesting_.Peek()) return false;
  // Evaluated now instead of kept from the last render, so the step is taken in the list as it
  // currently stands.
  const auto content = Content();
  const auto& list = content.ordered;
  const auto selected = selected_id_.Peek();
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const Item& i) { return selected && i.id == *selected; });
  switch (key) {
    case ui::Key::kUp:
    case ui::Key::kDown: {
      // Has to come before the next line, where size() - 1 would wrap round for an empty list. The
      // key still counts as handled.
      if (list.empty()) return true;
      // With nothing selected, or the selected row filtered out, Down starts at the top and Up at
      // the bottom. Otherwise the step stops at the ends: in a list of three, Down from index 2
      // gives min(3, 2) = 2, and Up from 0 stays at 0, which also keeps the unsigned index from
      // going below zero.
      std::size_t target = key == ui::Key::kDown ? 0 : list.size() - 1;
      if (at != list.end()) {
        const auto i = static_cast<std::size_t>(at - list.begin());
        target = key == ui::Key::kDown ? std::min(i + 1, list.size() - 1) : (i == 0 ? 0 : i - 1);
      }
      selected_id_.Set(list[target].id);
      return true;
    }
    case ui::Key::kLeft:
    case ui::Key::kRight:
      return true;
    case ui::Key::kReturn:
      return ActivateSelection(content);
    default:
      return false;
  }
}

// What Return does. The status's own action goes first and the browser is tried only when there is
// none, so a resource that still needs a sign-in isn't opened straight away. False means that
// nothing was done and the key is left unhandled.
bool ResourcesView::ActivateSelection(const ResourcesContent& content) {
  const auto selected = selected_id_.Peek();
  if (!CanUseResources() || !selected) return false;
  auto at = std::find_if(content.ordered.begin(), content.ordered.end(),
                         [&](const Item& i) { return i.id == *selected; });
  if (at == content.ordered.end()) return false;
  auto status = content.statuses.find(at->id);
  if (status == content.statuses.end()) return false;
  if (const auto action = status->second.PrimaryAction()) {
    Perform(action, *at);
    return true;
  }
  if (auto url = BrowserURL(*at, status->second)) {
    Open(*url);
    return true;
  }
  return false;
}

// ---- Layout ----

ui::Node ResourcesView::Row(const Item& item, const Status& status, bool site_offline,
                            bool ungrouped, bool shows_site, bool first) {
  auto& s = *c_.state;
  const std::string id = RowId(item);
  const auto current = selected_id_.Get();
  const bool selected = current == item.id;
  ResourceRowProps p;
  // Lent to ResourceRow for the call below only. The handlers run later, when the evaluated
  // content is gone, so they capture copies of the item or of the fields they need.
  p.item = &item;
  p.status = status;
  p.site_offline = site_offline;
  p.copied = copied_id_.Get() == item.id;
  p.authenticating = s.reauthenticating_resource_id.Get() == item.id;
  p.request_goes_to_console = s.ShowsAdminConsole();
  p.ungrouped = ungrouped;
  p.shows_site = shows_site;
  // Pointer hover is the renderer's; the status column's buttons follow the selection, which
  // a click on the row also sets.
  p.highlighted = selected;
  p.connected = CanUseResources();
  p.on_cancel = [state = c_.state] { state->CancelResourceReauthentication(); };
  // Goes to BrowserOpenURL without the checks in BrowserURL, because ResourceRow draws this button
  // only for a ready row whose site isn't offline, and disables the column while there is no
  // usable connection.
  p.on_open_in_browser = Guard([item](ResourcesView& v) {
    if (auto url = display::BrowserOpenURL(item)) v.Open(*url);
  });
  const auto alias = display::DetailAlias(item);
  p.on_copy = Guard(
      [text = alias ? *alias : item.address, id = item.id](ResourcesView& v) { v.Copy(text, id); });
  p.on_primary_action =
      Guard([action = status.PrimaryAction(), item](ResourcesView& v) { v.Perform(action, item); });
  // Selecting also claims the focus for the list, so the arrow keys and Return carry on from the
  // row that was clicked.
  p.on_select = Guard([rid = item.id](ResourcesView& v) {
    v.selected_id_.Set(rid);
    v.list_focused_.Set(true);
  });
  ui::Node row = ResourceRow(p).Selected(selected).ContextMenu(ContextMenu(item, status, id));
  if (selected) row.decoration.fill = ui::Color(ui::RowFill(false, false, true));
  return views::RowSeparator(std::move(row), !first, 12);
}

ui::Node ResourcesView::Group(const std::string& id, const std::string& title, bool offline,
                              const std::vector<Item>& items, const ResourcesContent& content,
                              bool ungrouped, bool shows_site,
                              std::function<bool(const Item&)> site_offline) {
  std::vector<ui::Node> rows;
  for (const auto& item : items) {
    auto status = content.statuses.find(item.id);
    if (status == content.statuses.end()) continue;
    // rows.empty() is evaluated before the push, so it is true for the first row actually drawn,
    // even if items before it were skipped. That row is the one Row asks no separator for.
    rows.push_back(
        Row(item, status->second, site_offline(item), ungrouped, shows_site, rows.empty()));
  }
  // Without rows the whole section goes, heading included, so List can ask for a section without
  // checking whether it has items.
  if (rows.empty()) return ui::Empty();
  std::vector<ui::Node> trailing;
  if (offline) {
    trailing.push_back(ui::Text("Offline")
                           .Id(id + ".offline")
                           .Font(DashboardType::kBodyEmphasis)
                           .Foreground(DashboardPalette::kRed));
  }
  return ui::VStack(
             {views::SectionHeader(title, std::move(trailing)).Id(id + ".header"),
              views::ContentGroup(ui::VStack(std::move(rows)).Spacing(0).MaxWidth(ui::kInfinity))})
      .Id(id)
      .Alignment(Align::kLeading)
      .Spacing(8)
      .MaxWidth(ui::kInfinity);
}

ui::Node ResourcesView::List(const ResourcesContent& content) {
  const auto& sections = content.sections;
  // Favorites and Background may mix sites, so each row is asked about its own. The function
  // refers to the caller's content and is used only while List runs.
  auto by_sections = [&sections](const Item& i) { return sections.IsSiteOffline(i); };
  std::vector<ui::Node> parts;
  parts.push_back(Group("resources.favorites", "Favorites", false, sections.favorites, content,
                        true, true, by_sections));
  for (std::size_t g = 0; g < sections.groups.size(); ++g) {
    const auto& group = sections.groups[g];
    // One answer serves the whole group: the heading says "Offline", and the rows, which get false
    // for ungrouped, are dimmed without repeating it. A group with no site isn't marked offline,
    // whatever its online value.
    const bool offline = group.site.has_value() && !group.online;
    parts.push_back(Group("resources.group." + std::to_string(g),
                          group.site ? *group.site : "No site", offline, group.items, content,
                          false, false, [offline](const Item&) { return offline; }));
  }
  parts.push_back(Group("resources.background", "Background", false, sections.background, content,
                        true, false, by_sections));
  parts.push_back(ui::Text(c_.state->ShowsAdminConsole()
                               ? "Only resources shared with you appear here. Share more in the "
                                 "Admin Console."
                               : "Only resources shared with you appear here. Ask an admin if "
                                 "something is missing.")
                      .Id("resources.footer")
                      .Font(DashboardType::kCaption)
                      .Foreground(DashboardPalette::kMuted));
  // The focus asked for in list_focused_ gives way to an open request sheet and to a focused
  // search field.
  const bool focused = list_focused_.Get() && !requesting_.Get() &&
                       !(c_.search_state && c_.search_state->focused.Get());
  std::weak_ptr<ResourcesView*> weak = alive_;
  ui::Node scroll = ui::Scroll("resources.list", ui::VStack(std::move(parts))
                                                     .Alignment(Align::kLeading)
                                                     .Spacing(20)
                                                     .Padding({0, 20, 20, 20})
                                                     .MaxWidth(ui::kInfinity)
                                                     .Background(DashboardPalette::kPage))
                        .Focused(focused)
                        .OnKey([weak](ui::Key k) {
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

ui::Node ResourcesView::EmptyState() {
  const std::string search = c_.search_text.Get();
  ui::Node empty = ui::Empty();
  // A search text decides first, whatever the console setting, since clearing it may bring rows
  // back. The handler copies the binding and not the page, so it needs no Guard.
  if (!search.empty()) {
    empty = views::EmptyStateView(
        "magnifyingglass", "No resources match \u201c" + search + "\u201d", std::nullopt,
        "Clear Search", [b = c_.search_text] { b.Set(""); }, false, "resources.empty");
  } else if (c_.state->ShowsAdminConsole()) {
    empty = views::EmptyStateView(
        "rectangle.stack", "No resources shared with you yet",
        "Add resources and grant them to groups in the Admin Console.", "Open Admin Console",
        Guard([](ResourcesView& v) { v.OpenConsole(); }), false, "resources.empty");
  } else {
    empty = views::EmptyStateView("rectangle.stack", "No resources shared with you yet",
                                  "Ask an admin if something is missing.", std::nullopt, nullptr,
                                  false, "resources.empty");
  }
  return std::move(empty).MaxWidth(ui::kInfinity).MaxHeight(ui::kInfinity);
}

// The notice stays until Dismiss clears it or a later sync puts its own in its place; no timer
// takes it away.
ui::Node ResourcesView::NoticeBar(const display::KubeconfigSync::Notice& notice) {
  return ui::HStack({ui::Symbol(notice.is_problem ? "exclamationmark.triangle" : "checkmark.circle")
                         .Font(ui::Font::System(14))
                         .Foreground(notice.is_problem ? DashboardPalette::kAmber
                                                       : DashboardPalette::kMuted)
                         .AccessibilityHidden(),
                     ui::Text(notice.message)
                         .Id("resources.notice.message")
                         .Font(DashboardType::kBody)
                         .Foreground(DashboardPalette::kText)
                         .MaxWidth(ui::kInfinity)
                         .FrameAlignment(Align::kLeading),
                     ui::Button("resources.notice.dismiss",
                                {ui::Symbol("xmark").Foreground(DashboardPalette::kMuted)},
                                Guard([](ResourcesView& v) { v.kube_notice_.Set(std::nullopt); }))
                         .AccessibilityLabel("Dismiss")
                         .Tooltip("Dismiss")})
      .Id("resources.notice")
      .Alignment(Align::kTop)
      .Spacing(8)
      .Padding(Edges::Symmetric(12, 8))
      .Background(DashboardPalette::kSurface, ui::Shape::kRounded, 10)
      .Border(DashboardPalette::kLine, 1, ui::Shape::kRounded, 10)
      .MaxWidth(ui::kInfinity)
      .Padding({0, 20, 16, 20});
}

ui::Node ResourcesView::Render() {
  auto& s = *c_.state;
  const std::string search = c_.search_text.Get();
  const auto content = Content();
  ui::Node body = ui::Empty();
  // Anything to list goes before the load flags, so resources already there stay on the page when
  // a later load fails. Only with nothing to list do loaded, still loading and failed decide, in
  // that order.
  if (!content.filtered.empty()) {
    // Happens once in the page's life, at the first render that has a list, so later renders don't
    // take the focus back from elsewhere. It is set before List reads it, so this same render
    // already counts the list as focused.
    if (!took_initial_focus_) {
      took_initial_focus_ = true;
      list_focused_.Set(true);
    }
    body = List(content);
  } else if (s.resources_loaded.Get()) {
    body = EmptyState();
  } else if (!s.resources_load_failed.Get()) {
    body = search.empty() ? views::LoadingStateView("Loading resources…").MaxHeight(ui::kInfinity)
                          : EmptyState();
  } else {
    // The retry captures the executor and the client but not the page, so it doesn't depend on the
    // page staying open. Nothing is taken from the call here: this page sees a new list only
    // through the state's tracked values.
    body = views::ErrorStateView(
               "Couldn't load your resources", false,
               [ex = c_.env->executor, client = s.SharedDaemonClient()] {
                 if (!client) return;
                 MainTask::Start(ex, [client]() -> boost::asio::awaitable<void> {
                   co_await client->RefreshLists();
                 });
               },
               "resources.error")
               .MaxHeight(ui::kInfinity);
  }
  std::vector<ui::Node> parts;
  parts.push_back(ui::VStack({std::move(body)}).MaxWidth(ui::kInfinity).MaxHeight(ui::kInfinity));
  if (const auto& notice = kube_notice_.Get()) parts.push_back(NoticeBar(*notice));
  if (requesting_.Get() && sheet_) parts.push_back(sheet_->Render());
  ui::Node page = views::PageContentWidth(ui::VStack(std::move(parts))
                                              .Spacing(0)
                                              .Padding(Edges::Top(4))
                                              .MaxWidth(ui::kInfinity)
                                              .MaxHeight(ui::kInfinity));
  std::vector<ui::Node> trailing;
  trailing.push_back(views::InlineSearchField("page.search", "Search resources", c_.search_text,
                                              *c_.search_state));
  return views::PageHeader("Resources", std::move(page), std::move(trailing),
                           menubar::ResourceAuthenticationBanner(s))
      .Id("page.resources")
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::dashboard
