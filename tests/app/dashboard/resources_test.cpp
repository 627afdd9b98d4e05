// The Resources page on the headless renderer over the state on stand-in services: what the
// content keeps and in which order, the rows' status column, the keys, the menus and the
// page's states.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/dashboard/access_request_sheet.h"
#include "app/dashboard/dashboard_view.h"
#include "app/dashboard/resources_view.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/menubar/resource_rows.h"
#include "app/state/app_state.h"
#include "app/view_host.h"
#include "ui/headless.h"

namespace corvane::app::dashboard {
namespace {

using namespace std::chrono_literals;
using daemon::ResourceAccessState;
using daemon::ResourceItem;
using models::DashboardTab;
using state::AppState;

// A fixed instant, midnight UTC on 1 January 2030. The fixture's wall clock returns it and the
// direct calls pass it as the time, so an expiry written as kNow plus some seconds is exact and
// the limits can be tested to the second.
const TimePoint kNow = std::chrono::time_point_cast<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});

// Builds a web app whose address comes from the id, not the name: id "db" gives "db.acme.test". A
// missing site (nullopt) and an empty one ("") are different inputs, and the content test uses
// both.
ResourceItem Item(std::string id, std::string name, ResourceAccessState state,
                  std::optional<std::string> site = std::nullopt, bool online = true) {
  ResourceItem r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.type = "web_app";
  r.address = r.id + ".acme.test";
  r.site = std::move(site);
  r.site_online = online;
  r.access.state = state;
  return r;
}

// Keeps order and duplicates, so one comparison checks which items are there, their order and how
// often each occurs.
std::vector<std::string> Ids(const std::vector<ResourceItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(ResourcesContentTest, FilterSectionsAndOrder) {
  // Hidden and, through the id set passed to Evaluate, a favourite: the favourite wins and it
  // stays out of the background section. "bg" is hidden without being a favourite and goes there.
  auto hidden_fav = Item("h", "Hidden fav", ResourceAccessState::kGranted, "Zürich");
  hidden_fav.hidden = true;
  auto bg = Item("bg", "Backup", ResourceAccessState::kGranted, "Zürich");
  bg.hidden = true;
  auto aliased = Item("al", "Grafana", ResourceAccessState::kGranted);
  aliased.alias = "metrics.corp";
  const std::vector<ResourceItem> all = {
      Item("w", "Wiki", ResourceAccessState::kGranted, "Zürich"),
      Item("u", "Unknown", ResourceAccessState::kUnknown),
      Item("db", "Database", ResourceAccessState::kLocked, "Berlin", false),
      hidden_fav,
      bg,
      aliased,
      Item("e", "Empty site", ResourceAccessState::kGranted, ""),
      // The same id twice: the page still renders (the first one's status stands).
      Item("w", "Wiki again", ResourceAccessState::kRequestable, "Zürich"),
  };
  // Eight items go in and seven come out, still in input order: "u" is dropped because its access
  // is unknown. Hidden items stay in the filtered list; hiding only changes their section.
  auto c = ResourcesContent::Evaluate(all, "", kNow, {}, std::nullopt, {"h"});
  EXPECT_EQ(Ids(c.filtered), (std::vector<std::string>{"w", "db", "h", "bg", "al", "e", "w"}));
  // Statuses are keyed by id, so the two "w" rows share one entry: seven rows, six statuses.
  EXPECT_EQ(c.statuses.size(), 6u);
  // The first "w" is granted and the second requestable; a reachable status shows that the later
  // duplicate did not overwrite the first.
  EXPECT_EQ(c.statuses.at("w").kind, display::ResourceRowStatus::Kind::kReachable);
  // Favourites (a hidden favourite among them), the sites by name, no site, background.
  EXPECT_EQ(Ids(c.sections.favorites), std::vector<std::string>{"h"});
  // Three groups from four kinds of input: the empty site "" joins the items without a site
  // instead of forming a group with a blank name.
  ASSERT_EQ(c.sections.groups.size(), 3u);
  EXPECT_EQ(c.sections.groups[0].site, "Berlin");
  EXPECT_FALSE(c.sections.groups[0].online);
  EXPECT_EQ(c.sections.groups[1].site, "Zürich");
  EXPECT_EQ(c.sections.groups[2].site, std::nullopt);
  EXPECT_EQ(Ids(c.sections.background), std::vector<std::string>{"bg"});
  // The sections joined in page order: h, then Berlin (db), Zürich (w, w), no site (e, al), then
  // bg. Inside a group the names decide, so "Empty site" comes before "Grafana" although it stands
  // later in the input.
  EXPECT_EQ(Ids(c.ordered), (std::vector<std::string>{"h", "db", "w", "w", "e", "al", "bg"}));

  // The search: name, address, alias or site, ignoring case and diacritics.
  struct Case {
    const char* search;
    std::vector<std::string> ids;
  };
  // "zurich" finds "Zürich", "METRICS" finds the alias metrics.corp, and "db.acme" occurs only in
  // an address. "unknown" would match the name of "u", but unknown access removes that item
  // whatever the search says.
  const Case cases[] = {
      {"zurich", {"w", "h", "bg", "w"}},
      {"METRICS", {"al"}},
      {"db.acme", {"db"}},
      {"unknown", {}},
      {"nothing", {}},
  };
  for (const Case& k : cases) {
    // No favourites are passed here and "h" is still found, so the filter does not depend on them.
    EXPECT_EQ(Ids(ResourcesContent::Evaluate(all, k.search, kNow, {}, std::nullopt, {}).filtered),
              k.ids)
        << k.search;
  }
}

// Runs the whole dashboard on the Resources tab, signed in and connected, with five resources.
// Tests change the state or press nodes, then call Render() before they read the tree, since a
// change reaches the tree only through the event loop and a new render.
class ResourcesPageTest : public ::testing::Test {
 protected:
  ResourcesPageTest() {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = fake_.env().clocks;
    o.defaults = &fake_.preferences;
    o.services = state::FakeServices(std::make_shared<state::CallLog>());
    o.inert = true;
    o.wall_clock = [] { return std::chrono::system_clock::time_point(kNow); };
    state_ = AppState::Create(std::move(o));
    state_->onboarding_page.Set(std::nullopt);
    view_ = std::make_unique<DashboardView>(
        DashboardDeps{.env = &fake_.env(), .state = state_, .auth_config = &config_}, AppPages());
    // The callback uses view_ at render time, so the view has to exist before the first
    // RenderNow().
    host_ = std::make_unique<ViewHost>(io_.get_executor(), renderer_,
                                       [this] { return view_->Render(); });
    models::UserInfo u;
    u.subject = "a";
    u.email = "a@acme.test";
    state_->account.Set(models::AccountState::SignedIn(u));
    // Daemon running, reachable and connected: the status column, the Return key and the primary
    // menu items depend on the connection, as the disconnected part of the first test shows.
    state_->daemon.Set(state::DaemonState::kRunning);
    state_->daemon_reachable_for_display.Set(true);
    state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
    auto web = Item("web", "Web", ResourceAccessState::kGranted, "Site");
    web.browser_url = "https://web.acme.test/";
    auto ftp = Item("ftp", "Files", ResourceAccessState::kGranted, "Site");
    ftp.browser_url = "ftp://files.acme.test/";
    auto kube = Item("k8s", "Cluster", ResourceAccessState::kGranted);
    kube.type = "kubernetes";
    auto mfa = Item("mfa", "Vault", ResourceAccessState::kLocked);
    mfa.access.reason = "mfa_required";
    // Tests pick from this vector by position (0 is "web", 3 is "req"), so add new resources at
    // the end. The page shows another order: ftp, web, req, k8s, mfa.
    resources_ = {web, ftp, kube, Item("req", "CI", ResourceAccessState::kRequestable), mfa};
    state_->resources.Set(resources_);
    state_->mfa_enrolled.Set(true);
    state_->resources_loaded.Set(true);
    view_->Select(DashboardTab::kResources);
    // The first render is forced; the Render() after it lets the work queued by that render finish
    // and draws again if something asked for it.
    host_->RenderNow();
    Render();
  }
  // Runs the queued handlers first, because they are what may schedule a render, and draws only if
  // one is scheduled. A change that schedules nothing therefore leaves the old tree in place, and
  // the test sees it.
  void Render() {
    RunUntilIdle(io_);
    if (host_->Scheduled()) host_->RenderNow();
  }
  // The pointer leads into the renderer's current tree, so look the node up again after a render.
  // Null means that the id is not on the page.
  const ui::Node* Find(std::string_view id) const { return ui::Find(renderer_.tree(), id); }
  // Goes through resources_, not the page, so a row added to the state by a test alone is not seen
  // here. Rows that are not rendered are skipped; nullopt means that none of the known rows is
  // selected.
  std::optional<std::string> Selected() const {
    for (const auto& r : resources_) {
      const ui::Node* row = Find("page.row." + r.id);
      if (row != nullptr && row->selected) return r.id;
    }
    return std::nullopt;
  }
  // Separators become "-", so the expected lists also fix where the menu's groups are divided. The
  // row must be on the page.
  std::vector<std::string> MenuTitles(std::string_view row) const {
    std::vector<std::string> out;
    for (const auto& item : Find(row)->context_menu)
      out.push_back(item.separator ? "-" : item.title);
    return out;
  }
  // Joins the texts below the status node with spaces, in reading order, and gives "" for a column
  // without text. The node itself must exist.
  std::string StatusText(const std::string& id) const {
    std::string out;
    std::vector<const ui::Node*> stack = {Find("page.row." + id + ".status")};
    while (!stack.empty()) {
      const ui::Node* n = stack.back();
      stack.pop_back();
      if (n->kind == ui::Kind::kText) out += (out.empty() ? "" : " ") + n->text;
      // The stack gives back the last node pushed, so the children go on in reverse and the
      // leftmost one is read first.
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
    }
    return out;
  }
  // The parameter is written ui::Key because inside this class plain Key is this method. An ASSERT
  // that fails here ends the helper, not the test that called it.
  void Key(ui::Key k) {
    ASSERT_TRUE(renderer_.SendKey(k).ok());
    Render();
  }

  // Order matters: fake_ is built from io_, and members are destroyed from the bottom up, so
  // host_, whose callback uses view_, goes before the view, and the loop goes last.
  boost::asio::io_context io_;
  FakeEnv fake_{io_};
  std::shared_ptr<AppState> state_;
  auth::AuthConfig config_ = auth::AuthConfig::Built();
  ui::HeadlessRenderer renderer_;
  std::unique_ptr<DashboardView> view_;
  std::unique_ptr<ViewHost> host_;
  std::vector<ResourceItem> resources_;
};

TEST_F(ResourcesPageTest, KeysStatusColumnAndMenus) {
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(renderer_.Problems().empty()) << renderer_.Problems().front();
  // Order: Site (Files, Web), then no site (CI, Cluster, Vault).
  EXPECT_TRUE(Find("resources.list")->focused);
  // Nothing is selected yet, and Up then starts from the bottom of the list: "mfa" is the last
  // row.
  Key(ui::Key::kUp);
  EXPECT_EQ(Selected(), "mfa");
  // Only the selected row shows its action.
  EXPECT_EQ(StatusText("mfa"), "Verify with MFA");
  // This row is not selected, so the text is the note that a requestable resource shows without a
  // selection.
  EXPECT_EQ(StatusText("req"), "Request access");
  Key(ui::Key::kDown);
  EXPECT_EQ(Selected(), "mfa");
  // Four steps lead from the last of five rows to the first; the other two check that Up stops
  // there and does not wrap round.
  for (int i = 0; i < 6; ++i) Key(ui::Key::kUp);
  EXPECT_EQ(Selected(), "ftp");
  // An ftp address is never offered; Return passes on and opens nothing.
  EXPECT_EQ(StatusText("ftp"), "");
  EXPECT_EQ(MenuTitles("page.row.ftp"),
            (std::vector<std::string>{"Copy Address", "-", "Add to Favorites", "-",
                                      "Open Admin Console"}));
  Key(ui::Key::kReturn);
  EXPECT_TRUE(fake_.url_opener.opened.empty());
  Key(ui::Key::kDown);
  EXPECT_EQ(StatusText("web"), "Open in Browser");
  Key(ui::Key::kReturn);
  EXPECT_EQ(fake_.url_opener.opened, std::vector<std::string>{"https://web.acme.test/"});
  // Kubeconfig sync only on a granted cluster.
  EXPECT_EQ(MenuTitles("page.row.k8s"),
            (std::vector<std::string>{"Copy Address", "Sync Kubernetes Configuration", "-",
                                      "Add to Favorites", "-", "Open Admin Console"}));
  // Request Access with no tenant context goes to the Admin Console.
  ASSERT_TRUE(renderer_.Press("page.row.req.primary").ok());
  Render();
  EXPECT_EQ(fake_.url_opener.opened.back(), config_.ConsoleURL());

  // Not connected: the status column is invisible, Return passes on, the menu's primary item
  // is disabled, copying still works.
  state_->connection.Set(models::ConnectionState::Disconnected());
  Render();
  // The node stays in the tree and is made transparent, so the test checks its opacity and not its
  // absence.
  EXPECT_EQ(Find("page.row.web.status")->opacity, 0);
  EXPECT_EQ(Find("page.row.web")->a11y_label, "Web, Not connected");
  EXPECT_EQ(Find("page.row.web.title")->foreground, ui::Color(ui::DashboardPalette::kMuted));
  Key(ui::Key::kReturn);
  // Still the two addresses from before, the web app and the console: Return on the selected "web"
  // row added none.
  EXPECT_EQ(fake_.url_opener.opened.size(), 2u);
  EXPECT_FALSE(ui::FindItem(Find("page.row.req")->context_menu, "page.row.req.primary")->enabled);
  ASSERT_TRUE(renderer_.Press("page.row.web.copy").ok());
  Render();
  EXPECT_EQ(fake_.clipboard.Text(), "web.acme.test");
  EXPECT_EQ(Find("page.row.web.address")->text, "Copied");
  // The "Copied" note runs on the fake boot clock, so moving it 1.6 seconds ends the note without
  // a real wait.
  fake_.boot.Advance(1600ms);
  Render();
  EXPECT_EQ(Find("page.row.web.address")->text, "web.acme.test");
}

TEST_F(ResourcesPageTest, ContentStates) {
  // Nothing matches: the search's empty state, which clears it.
  view_->search_text.Set("zzz");
  Render();
  EXPECT_EQ(Find("resources.list"), nullptr);
  ASSERT_TRUE(renderer_.Press("resources.empty.action").ok());
  Render();
  EXPECT_EQ(view_->search_text.Peek(), "");
  // Only unknown access: as if there were none.
  auto unknown = Item("u", "U", ResourceAccessState::kUnknown);
  state_->resources.Set({unknown});
  Render();
  // The resources still count as loaded here, which is why a list with nothing to show gives the
  // empty state and not the loading one.
  EXPECT_NE(Find("resources.empty"), nullptr);
  // Never loaded: loading; then a failed load: the error; once loaded, the empty state.
  state_->resources.Set({});
  state_->resources_loaded.Set(false);
  Render();
  EXPECT_EQ(Find("resources.empty"), nullptr);
  EXPECT_EQ(Find("resources.error"), nullptr);
  state_->resources_load_failed.Set(true);
  Render();
  EXPECT_NE(Find("resources.error.action"), nullptr);
  // The failure flag is still set, so this also checks that a completed load outranks an earlier
  // failure.
  state_->resources_loaded.Set(true);
  Render();
  EXPECT_NE(Find("resources.empty"), nullptr);
}

// Collects the text nodes depth first, a node before its children, as separate entries. Hints,
// tooltips and accessibility labels are not included, so tests check those on the node.
std::vector<std::string> Texts(const ui::Node& n) {
  std::vector<std::string> out;
  if (n.kind == ui::Kind::kText) out.push_back(n.text);
  for (const auto& c : n.children) {
    auto more = Texts(c);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

TEST_F(ResourcesPageTest, AttentionRowsBannerAndFavourites) {
  // No challenge, nothing ending: nothing at all.
  EXPECT_TRUE(menubar::ResourceAttentionRows(*state_, kNow, true, nullptr).empty());
  EXPECT_EQ(Find("banner"), nullptr);
  // The challenge for MFA that is not set up; two accesses ending (900 s is in, 901 s not).
  auto ending = [](std::string id, std::string name, std::chrono::seconds in) {
    auto r = Item(std::move(id), std::move(name), ResourceAccessState::kGranted);
    r.access.expires_at = kNow + in;
    return r;
  };
  auto list = resources_;
  // Added in the reverse of the expected order, so the result shows that the rows are sorted by
  // their end: "a" at 120 s, then "b" at 900 s.
  list.push_back(ending("late", "Late", 901s));
  list.push_back(ending("b", "Build", 900s));
  list.push_back(ending("a", "Admin", 120s));
  state_->resources.Set(list);
  // Three values matter: false asks to set up MFA first, while nullopt, used further down, leads
  // to "Verify with MFA" just as an enrolled user would see.
  state_->mfa_enrolled.Set(false);
  state_->resource_authentication_challenge.Set(
      daemon::ResourceAuthenticationChallenge{"mfa", "Vault", "mfa_required"});
  Render();
  EXPECT_EQ(Texts(*Find("banner")),
            (std::vector<std::string>{"\u201cVault\u201d needs re-authentication",
                                      "Set up an authenticator in your browser, then verify once. "
                                      "Nothing else is affected.",
                                      "Set up MFA"}));
  int opened = 0;
  // The third argument chooses the form: true gives the panel's short texts and ids starting with
  // "panel.", false the dashboard's longer sentences and plain ids.
  auto panel = menubar::ResourceAttentionRows(*state_, kNow, true, [&] { ++opened; });
  ASSERT_EQ(panel.size(), 3u);
  EXPECT_EQ(Texts(panel[0]), (std::vector<std::string>{"Vault", "MFA not set up", "Set up MFA"}));
  EXPECT_EQ(Texts(panel[1]), (std::vector<std::string>{"Admin", "Access ends in 2m", "Details"}));
  EXPECT_EQ(panel[2].id, "panel.attention.expiring.b");
  auto dash = menubar::ResourceAttentionRows(*state_, kNow, false, [&] { ++opened; });
  ASSERT_EQ(dash.size(), 3u);
  // On the dashboard each expiring row has a rule above it (the challenge row stands first).
  EXPECT_EQ(dash[0].id, "attention.challenge");
  EXPECT_EQ(dash[1].kind, ui::Kind::kZStack);
  EXPECT_EQ(Texts(dash[1]), (std::vector<std::string>{
                                "Access to \u201cAdmin\u201d ends in 2m",
                                "Request access again after it ends, or ask an admin to extend it.",
                                "Show Resources"}));
  EXPECT_EQ(dash[2].kind, ui::Kind::kZStack);
  // Without the challenge only the second expiring row has one.
  state_->resource_authentication_challenge.Set(std::nullopt);
  dash = menubar::ResourceAttentionRows(*state_, kNow, false, nullptr);
  ASSERT_EQ(dash.size(), 2u);
  EXPECT_EQ(dash[0].id, "attention.expiring.a");
  EXPECT_EQ(dash[1].kind, ui::Kind::kZStack);
  // Verify with MFA when enrolled, Sign In for any other reason; while the sign-in runs only
  // Cancel.
  state_->mfa_enrolled.Set(std::nullopt);
  state_->resource_authentication_challenge.Set(
      daemon::ResourceAuthenticationChallenge{"mfa", "Vault", "mfa_required"});
  Render();
  EXPECT_EQ(Texts(*Find("banner")).back(), "Verify with MFA");
  state_->resource_authentication_challenge.Set(
      daemon::ResourceAuthenticationChallenge{"mfa", "Vault", "session_expired"});
  // While this flag is set, the banner's detail and action give way to the waiting text and
  // Cancel; clearing it brings back the action for the reason, here "Sign In".
  state_->resource_reauthentication_in_flight.Set(true);
  Render();
  EXPECT_EQ(Texts(*Find("banner")),
            (std::vector<std::string>{"\u201cVault\u201d needs re-authentication",
                                      "Waiting for your browser…", "Cancel"}));
  EXPECT_NE(Find("banner.cancel"), nullptr);
  state_->resource_reauthentication_in_flight.Set(false);
  Render();
  EXPECT_EQ(Texts(*Find("banner")).back(), "Sign In");

  // A favourite: a reachable web resource opens in the browser, another shows the resource;
  // offline sites say so; not connected, nothing is shown and the row takes no click.
  auto web = resources_[0];
  int shown = 0;
  // A renderer of its own, so the page's tree stays untouched. The row is the root of what it
  // draws, which lets the checks read the hint and tooltip from r.tree() directly. It does not
  // follow the state: call row() again after a change.
  ui::HeadlessRenderer r;
  auto row = [&](const ResourceItem& item, bool panel_form) {
    r.Render(menubar::FavoriteResourceRow(
        item, *state_, kNow, panel_form, [&] { ++shown; }, &fake_.url_opener));
  };
  row(web, false);
  EXPECT_EQ(r.tree().a11y_hint, "Opens in browser");
  EXPECT_EQ(r.tree().tooltip, "Site");
  // The result of Press converts to true on an error, so ASSERT_FALSE means that the press worked,
  // the same as checking ok(). The last line of this test expects true: the press is refused.
  ASSERT_FALSE(r.Press("favorite.web"));
  EXPECT_EQ(fake_.url_opener.opened.back(), "https://web.acme.test/");
  auto offline = web;
  offline.site_online = false;
  row(offline, true);
  EXPECT_EQ(Texts(r.tree()), (std::vector<std::string>{"Web", "Offline"}));
  ASSERT_FALSE(r.Press("panel.favorite.web"));
  // The offline item still has its browser address, yet the click goes to the callback. A count of
  // one also shows that the earlier click on the reachable row did not call it.
  EXPECT_EQ(shown, 1);
  row(resources_[3], false);  // requestable: dimmed, its note
  EXPECT_EQ(Texts(r.tree()), (std::vector<std::string>{"CI", "req.acme.test", "Request access"}));
  EXPECT_EQ(ui::Find(r.tree(), "favorite.req.title")->foreground,
            ui::Color(ui::DashboardPalette::kMuted));
  // Its menu removes the favourite.
  state_->favorite_resource_ids.Set({"web"});
  row(web, false);
  ASSERT_FALSE(r.Press("favorite.web.remove"));
  EXPECT_TRUE(state_->favorite_resource_ids.Peek().empty());
  state_->connection.Set(models::ConnectionState::Disconnected());
  row(web, false);
  EXPECT_EQ(Texts(r.tree()), (std::vector<std::string>{"Web", "web.acme.test"}));
  EXPECT_EQ(r.tree().a11y_hint, "");
  EXPECT_TRUE(r.Press("favorite.web"));
}

TEST(AccessRequestSheetTest, TheReasonIsCutToItsLimitInCharacters) {
  const std::string family = "\U0001F469\u200D\U0001F467";  // one character, three code points
  EXPECT_EQ(AccessRequestSheet::Limited(std::string(600, 'a')), std::string(512, 'a'));
  // The limit counts characters as seen: 511 letters and the family make 512, although that is 522
  // bytes, so the emoji stays whole and "b" is cut.
  EXPECT_EQ(AccessRequestSheet::Limited(std::string(511, 'a') + family + "b"),
            std::string(511, 'a') + family);
  // Limiting does not trim; white space at the ends is removed only when the request is sent.
  EXPECT_EQ(AccessRequestSheet::Limited(" x \n"), " x \n");
}

TEST_F(ResourcesPageTest, TheAccessRequestSheet) {
  // The cast holds because the fixture builds the state on FakeServices; through it the test sets
  // the console's answers and reads what was sent.
  auto& console = static_cast<state::FakeConsoleAPI&>(*state_->ConsoleApi());
  state_->account_context.Set(state::TenantContext{"t1", "acme", "Acme", "tenant-member", {}});
  auto list = resources_;
  list[3].access.request_durations = std::vector<std::string>{"1h", "8H"};
  state_->resources.Set(list);
  Render();
  ASSERT_FALSE(renderer_.Press("page.row.req.primary"));
  Render();
  ASSERT_NE(Find("request"), nullptr);
  EXPECT_EQ(Find("request.title")->text, "Request access to CI");
  EXPECT_EQ(Find("request.detail")->text,
            "An admin reviews the request. You'll be notified when it's decided.");
  // The last duration is chosen; the caption names it in lower case.
  auto chosen = [&] {
    for (const auto& item : Find("request.duration")->items) {
      if (item.checked) return item.title;
    }
    return std::string();
  };
  EXPECT_EQ(chosen(), "8H");
  ASSERT_FALSE(renderer_.Press("request.duration.0"));
  Render();
  EXPECT_EQ(chosen(), "1h");
  // The caption stays at 8h whichever duration is chosen. Its lower case is for display: the menu
  // shows "8H" and the request below sends it in that spelling.
  EXPECT_EQ(Find("request.durationLimit")->text, "This resource allows up to 8h.");
  ASSERT_FALSE(renderer_.Press("request.duration.1"));
  Render();
  EXPECT_EQ(Find("request.durationLimit")->text, "This resource allows up to 8h.");
  auto type = [&](const std::string& text) {
    // Calls the editor's handler with the whole new text, not single keys, and looks the node up
    // anew since the last render replaced the tree.
    Find("request.reason")->on_text(text);
    Render();
  };
  auto sendable = [&] { return Find("request.send")->enabled; };
  EXPECT_FALSE(sendable());
  type(" \n  ");
  EXPECT_FALSE(sendable());
  // White space alone counts as empty for the placeholder too, not just for the send button.
  EXPECT_FALSE(Find("request.reason")->placeholder.empty());
  // The counter from 409 characters on, amber at the limit; longer text is cut.
  type(std::string(408, 'x'));
  EXPECT_EQ(Find("request.counter"), nullptr);
  EXPECT_TRUE(Find("request.reason")->placeholder.empty());
  type(std::string(409, 'x'));
  EXPECT_EQ(Find("request.counter")->text, "409 / 512");
  EXPECT_EQ(Find("request.counter")->foreground, ui::Color(ui::DashboardPalette::kMuted));
  type(std::string(600, 'x'));
  // The editor's own text is cut, not just the counter: 88 of the 600 characters are dropped.
  EXPECT_EQ(Find("request.reason")->text, std::string(512, 'x'));
  EXPECT_EQ(Find("request.counter")->text, "512 / 512");
  EXPECT_EQ(Find("request.counter")->foreground, ui::Color(ui::DashboardPalette::kAmber));

  // A failure stays in the sheet, which can send again; the reason is sent trimmed.
  type("  on call tonight \n");
  console.request_failure = std::make_exception_ptr(state::ConsoleFailure::Http(409));
  ASSERT_FALSE(renderer_.Press("request.send"));
  Render();
  EXPECT_EQ(Find("request.failure")->text, "You already have a pending request for this resource.");
  EXPECT_TRUE(sendable());
  EXPECT_EQ(console.last_message, "on call tonight");
  EXPECT_EQ(console.last_duration, "8H");
  // Approved at once: the confirmation, which Return closes.
  console.request_failure = nullptr;
  console.outcome = {"approved", true};
  // Nothing is typed again: the reason has survived the failure, so the same sheet can send it.
  ASSERT_FALSE(renderer_.Press("request.send"));
  Render();
  EXPECT_NE(Find("request.restored"), nullptr);
  Key(ui::Key::kReturn);
  EXPECT_EQ(Find("request"), nullptr);
  // Waiting for an admin: the sheet closes at once, and the row says so.
  ASSERT_FALSE(renderer_.Press("page.row.req.primary"));
  Render();
  type("again");
  console.outcome = {"pending", false};
  ASSERT_FALSE(renderer_.Press("request.send"));
  Render();
  EXPECT_EQ(Find("request"), nullptr);
  // The state keeps the id, so the row can show the pending request after the sheet is gone.
  EXPECT_TRUE(state_->pending_resource_requests.Peek().contains("req"));
  EXPECT_EQ(StatusText("req"), "Pending approval");
  // Escape cancels a new sheet.
  state_->pending_resource_requests.Set({});
  // With the pending id removed, the row offers the request again, which the next press needs.
  Render();
  ASSERT_FALSE(renderer_.Press("page.row.req.primary"));
  Render();
  ASSERT_NE(Find("request"), nullptr);
  Key(ui::Key::kEscape);
  EXPECT_EQ(Find("request"), nullptr);
}

}  // namespace
}  // namespace corvane::app::dashboard
