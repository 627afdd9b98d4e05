// The tray's menus, the avatar, the panel and the status item on the headless renderer, the
// headless window service and tray, and the state on stand-in services: what each shows in
// the state's situations and what choosing each item does.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/https_client.h"
#include "app/fakes/state.h"
#include "app/menubar/account_choices.h"
#include "app/menubar/avatar.h"
#include "app/menubar/menu_bar_view.h"
#include "app/menubar/menus.h"
#include "app/menubar/status_item.h"
#include "app/state/app_state.h"
#include "ui/headless.h"

namespace corvane::app::menubar {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using DisplayState = ExitNetworkStatus::DisplayState;
using state::AppState;

AccountProfile Profile(std::string id, std::string account, bool current, std::string tenant = "") {
  AccountProfile p;
  p.id = id;
  p.account = account;
  p.email = account.empty() ? "" : account + "@acme.test";
  p.tenant_name = tenant;
  p.current = current;
  return p;
}

// id:title:subtitle, with [x] for a check and (off) for a disabled item; "-" for a separator.
std::vector<std::string> Describe(const std::vector<ui::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) {
    // A separator ends its turn here, so its id, title and flags never reach the expected text.
    if (m.separator) {
      out.push_back("-");
      continue;
    }
    // Empty subtitles add no colon, and the check always comes before "(off)", so a checked and
    // disabled row ends in " [x] (off)". Shortcut, symbol, submenu and action are not part of the
    // text; tests that depend on them look at the item itself.
    std::string d = m.id + ":" + m.title;
    if (!m.subtitle.empty()) d += ":" + m.subtitle;
    if (m.checked) d += " [x]";
    if (!m.enabled) d += " (off)";
    out.push_back(d);
  }
  return out;
}

// ---- Account menu ----

TEST(AccountMenuTest, ShortAndFullFormsWithTheirEnabledRules) {
  const auth::AuthConfig config = auth::AuthConfig::Built();
  // The callbacks below capture these lists and counters by reference, so they must stay in scope
  // as long as any menu made from the inputs is used.
  std::vector<std::string> switched, opened;
  int added = 0, signed_out = 0, settings = 0, feedback = 0;
  AccountMenu::Inputs in;
  // The three profiles cover the row's three forms. With a tenant the title is the tenant and the
  // email moves to the subtitle; without one the email is the title and there is no subtitle;
  // without an email the subtitle says how the profile was added and the row is off.
  in.accounts = {Profile("p1", "a", true, "Acme"), Profile("p2", "b", false),
                 Profile("p3", "", false, "Lab")};
  in.on_switch = [&](const AccountProfile& p) { switched.push_back(p.id); };
  in.on_add_account = [&] { ++added; };
  in.on_sign_out = [&] { ++signed_out; };
  in.on_open_settings = [&] { ++settings; };
  in.on_send_feedback = [&] { ++feedback; };
  in.open_url = [&](const std::string& url) { opened.push_back(url); };

  // The panel's form for a member who is not an admin.
  in.panel = true;
  EXPECT_EQ(Describe(AccountMenu::Make(in, config)),
            (std::vector<std::string>{
                "account.profile.p1:Acme:a@acme.test [x]", "account.profile.p2:b@acme.test",
                "account.profile.p3:Lab:Added with an auth key (off)",
                "account.add:Add Another Account…", "-", "account.signOut:Sign Out"}));
  // The menu is kept in a variable because the items found in it are used across several
  // statements.
  auto menu = AccountMenu::Make(in, config);
  ui::FindItem(menu, "account.profile.p1")->action();  // the current one: nothing
  ui::FindItem(menu, "account.profile.p2")->action();
  ui::FindItem(menu, "account.add")->action();
  ui::FindItem(menu, "account.signOut")->action();
  // Only p2 is recorded although p1 was chosen too: choosing the current profile must not start a
  // switch.
  EXPECT_EQ(switched, std::vector<std::string>{"p2"});
  EXPECT_EQ((std::pair{added, signed_out}), (std::pair{1, 1}));

  // While a switch runs only the current profile stays enabled; an admin sees the console.
  in.switching = true;
  in.shows_admin_console = true;
  EXPECT_EQ(Describe(AccountMenu::Make(in, config)),
            (std::vector<std::string>{
                "account.profile.p1:Acme:a@acme.test [x]", "account.profile.p2:b@acme.test (off)",
                "account.profile.p3:Lab:Added with an auth key (off)",
                "account.add:Add Another Account… (off)", "-", "account.adminConsole:Admin Console",
                "account.signOut:Sign Out"}));
  // The menu here is a temporary that lives until the end of the statement, so the item is found
  // and run in one expression and no pointer to it is kept.
  ui::FindItem(AccountMenu::Make(in, config), "account.adminConsole")->action();
  EXPECT_EQ(opened.back(), config.ConsoleURL());

  // The dashboard's form, with and without a billing page.
  in.switching = false;
  in.panel = false;
  // One profile without a tenant keeps the list short, so the expected text is mostly the rows
  // that the panel's form leaves out: settings, downloads, help, feedback and the submenu.
  in.accounts = {Profile("p1", "a", true)};
  const std::vector<std::string> full = {"account.profile.p1:a@acme.test [x]",
                                         "account.add:Add Another Account…",
                                         "-",
                                         "account.settings:Settings…",
                                         "account.adminConsole:Admin Console",
                                         "-",
                                         "account.download:Get Corvane for Other Devices",
                                         "account.help:Help",
                                         "account.feedback:Send Feedback…",
                                         "account.learnMore:Learn More",
                                         "-",
                                         "account.signOut:Sign Out"};
  EXPECT_EQ(Describe(AccountMenu::Make(in, config)), full);
  in.manage_plan_url = "https://acme.example/billing";
  auto with_plan = full;
  // Position 10 in the full list is the separator after "Learn More", so the new row lands at the
  // end of that group and just above the line before "Sign Out". Adding or removing an expected
  // row above it means changing this number.
  with_plan.insert(with_plan.begin() + 10, "account.managePlan:Manage Plan");
  menu = AccountMenu::Make(in, config);
  EXPECT_EQ(Describe(menu), with_plan);
  EXPECT_EQ(ui::FindItem(menu, "account.settings")->shortcut, (ui::Shortcut{",", ui::kCommand}));
  EXPECT_EQ(ui::FindItem(menu, "account.settings")->symbol, "gearshape");
  ui::FindItem(menu, "account.settings")->action();
  ui::FindItem(menu, "account.feedback")->action();
  EXPECT_EQ((std::pair{settings, feedback}), (std::pair{1, 1}));
  // This points into the menu, so the menu must not be assigned again until the last use of it
  // below.
  const auto* learn = ui::FindItem(menu, "account.learnMore");
  // The number in a link's id is its place in the submenu with the separator counted, which is why
  // the ids go from 2 to 4. Moving an entry changes the ids that follow it.
  EXPECT_EQ(Describe(learn->submenu),
            (std::vector<std::string>{
                "account.link.1:Contact Support", "account.link.2:About Corvane", "-",
                "account.link.4:Privacy Policy", "account.link.5:Terms of Service",
                "account.link.6:Your Privacy Choices"}));
  for (const auto& m : learn->submenu) EXPECT_EQ(m.symbol, "");
  // The search starts from the top menu, so this also shows that finding an item by id goes down
  // into submenus.
  ui::FindItem(menu, "account.link.6")->action();
  EXPECT_EQ(opened.back(), config.PrivacyChoicesURL());
}

// ---- Exit-network menu ----

TEST(ExitNetworkMenuTest, CompactRemainingAndSubtitles) {
  // A fixed time is passed in as the current one, so the results do not depend on when the test
  // runs.
  const WallTime now = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1};
  // The time left is cut down to one whole unit and never rounded up: 59.9 s is still under a
  // minute, 90 s is "1m" and 3599 s is "59m". Each unit starts exactly at its boundary, a time
  // already past reads like a very short one, and days are the largest unit, so 400 days stay
  // "400d".
  const std::pair<Duration, std::string> remaining[] = {
      {-30s, "under a minute"},
      {59900ms, "under a minute"},
      {60s, "1m"},
      {90s, "1m"},
      {3599s, "59m"},
      {3600s, "1h"},
      {86399s, "23h"},
      {86400s, "1d"},
      {std::chrono::hours(24 * 400), "400d"},
  };
  for (const auto& [d, text] : remaining) {
    EXPECT_EQ(ExitNetworkMenu::CompactRemaining(now + d, now), text) << d.count();
  }
  // Dates at the ends of the clock's range neither wrap nor fail.
  const WallTime far_future = WallTime::max();
  const WallTime far_past = WallTime::min();
  // The span between the two ends is 2^64 - 1 ticks, more than a signed 64-bit count can hold; a
  // plain subtraction would come out as -1 and read "under a minute". In nanoseconds the span is
  // about 213503.98 days, which is cut to 213503.
  EXPECT_EQ(ExitNetworkMenu::CompactRemaining(far_future, far_past), "213503d");
  EXPECT_EQ(ExitNetworkMenu::CompactRemaining(far_past, far_future), "under a minute");

  // The lease is held as an offset from the fixed time, with nullopt for no lease at all. A
  // nullopt subtitle means the row has none, which is different from an empty one.
  struct Case {
    DisplayState state;
    std::optional<Duration> lease;
    std::optional<std::string> node;
    std::optional<std::string> subtitle;
  };
  // The state is decided first: the inactive and unavailable rows carry a lease and a node, and
  // neither shows. When active, a missing lease means no subtitle even if the node is known. A
  // lease that ends exactly now counts as renewing, and the sentence takes its capital letter only
  // when no node name comes before it.
  const Case cases[] = {
      {DisplayState::kInactive, 90s, "edge-1", "Requested, applying…"},
      {DisplayState::kUnavailable, 90s, "edge-1", "Exit network unavailable"},
      {DisplayState::kActive, std::nullopt, "edge-1", std::nullopt},
      {DisplayState::kActive, 90s, "edge-1", "via edge-1, lease renews in 1m"},
      {DisplayState::kActive, 300s, std::nullopt, "Lease renews in 5m"},
      {DisplayState::kActive, -30s, std::nullopt, "Lease renewing now"},
      {DisplayState::kActive, 0s, "edge-1", "via edge-1, lease renewing now"},
  };
  for (const auto& c : cases) {
    std::optional<WallTime> lease;
    if (c.lease) lease = now + *c.lease;
    EXPECT_EQ(ExitNetworkMenu::Subtitle(c.state, lease, c.node, now), c.subtitle);
  }
  // An unknown reason gets the same title as no reason, so a new value from the daemon still gives
  // a readable note.
  const std::pair<std::optional<std::string>, std::string> notes[] = {
      {"plan_not_included", "Exit networks aren't in your plan"},
      {"none_available", "No exit networks available"},
      {"something_else", "No exit networks yet"},
      {std::nullopt, "No exit networks yet"},
  };
  for (const auto& [reason, title] : notes)
    EXPECT_EQ(ExitNetworkMenu::EmptyNote(reason).first, title);
  EXPECT_EQ(ExitNetworkMenu::EmptyNote("plan_not_included").second,
            "Ask your admin to upgrade to use exit networks.");
}

// Every case compares the whole menu, so a row that appears, vanishes or moves fails the test even
// when its own text is right.
TEST(ExitNetworkMenuTest, ChoicesAndNotesInEachSituation) {
  const WallTime now = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1};
  std::vector<std::string> chosen;
  int retried = 0;
  // Makes the common inputs: an empty requested id stands for Direct, and without an offer the
  // list of networks stays empty. The callbacks refer to the list and counter of the test, not to
  // locals of this helper, so the returned inputs can be copied and changed freely.
  auto inputs = [&](std::string requested, bool offer) {
    ExitNetworkMenu::Inputs in;
    if (offer) in.status.available = {{"net-1", "Office exit"}, {"net-2", "Lab exit"}};
    in.status.requested_network_id = std::move(requested);
    // The node and lease are filled in for every case, even where nothing is requested. The
    // expected menus then prove that the lease subtitle belongs to the requested network's row
    // alone: 300 s gives "lease renews in 5m" on net-2 and nothing on the others.
    in.display_state = DisplayState::kActive;
    in.node_name = "edge-1";
    in.lease_expires_at = now + 300s;
    in.now = now;
    in.on_select = [&](const std::string& id) { chosen.push_back(id); };
    in.on_retry = [&] { ++retried; };
    return in;
  };
  const std::string direct = "exit.direct:Direct:Internet traffic leaves from this computer";
  struct Case {
    std::string name;
    ExitNetworkMenu::Inputs in;
    std::vector<std::string> menu;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"nothing requested",
       inputs("", true),
       {direct + " [x]", "exit.network.net-1:Office exit", "exit.network.net-2:Lab exit"}});
  cases.push_back({"one requested",
                   inputs("net-2", true),
                   {direct, "exit.network.net-1:Office exit",
                    "exit.network.net-2:Lab exit:via edge-1, lease renews in 5m [x]"}});
  // A requested network that is not in the list leaves every row without a check. Direct must not
  // be checked in its place, since that would claim the traffic leaves from this computer.
  cases.push_back({"requested but not listed",
                   inputs("net-9", true),
                   {direct, "exit.network.net-1:Office exit", "exit.network.net-2:Lab exit"}});
  // A failed load with networks already listed keeps them selectable and adds only a note. The
  // same failure with an empty list, further down, gives a different note and a retry item.
  auto refresh_failed = inputs("", true);
  refresh_failed.load_failed = true;
  cases.push_back(
      {"refresh failed",
       refresh_failed,
       {direct + " [x]", "exit.network.net-1:Office exit", "exit.network.net-2:Lab exit", "-",
        "exit.note.refreshFailed:Couldn't refresh exit networks.:Showing the last "
        "known list. (off)"}});
  auto switching = inputs("", true);
  switching.switching = true;
  cases.push_back({"switching",
                   switching,
                   {direct + " [x] (off)", "exit.network.net-1:Office exit (off)",
                    "exit.network.net-2:Lab exit (off)"}});
  // With nothing listed, loading turns Direct off as well, while a failed load leaves it on.
  auto loading = inputs("", false);
  loading.loading = true;
  cases.push_back({"loading, nothing listed",
                   loading,
                   {direct + " [x] (off)", "-", "exit.note.loading:Loading exit networks… (off)"}});
  auto failed = inputs("", false);
  failed.load_failed = true;
  cases.push_back({"load failed, nothing listed",
                   failed,
                   {direct + " [x]", "-", "exit.note.loadFailed:Couldn't load exit networks (off)",
                    "exit.retry:Try Again"}});
  // The retry item follows the switch too, so a new load cannot be asked for from the menu while a
  // selection is being applied.
  auto failed_switching = failed;
  failed_switching.switching = true;
  cases.push_back(
      {"load failed while switching",
       failed_switching,
       {direct + " [x] (off)", "-", "exit.note.loadFailed:Couldn't load exit networks (off)",
        "exit.retry:Try Again (off)"}});
  // Neither loading nor failed, so an empty list is taken as the daemon's real answer and the note
  // comes from its reason.
  auto empty = inputs("", false);
  empty.status.unavailable_reason = "none_available";
  cases.push_back({"none available",
                   empty,
                   {direct + " [x]", "-",
                    "exit.note.empty:No exit networks available:Ask your admin for access to an "
                    "exit network. (off)"}});
  for (const auto& c : cases) EXPECT_EQ(Describe(ExitNetworkMenu::Make(c.in)), c.menu) << c.name;

  // Choosing sends the id ("" for Direct); the one already requested is not asked again.
  auto menu = ExitNetworkMenu::Make(inputs("net-2", true));
  // The inputs name net-2 as requested, so this choice adds nothing and the list below starts with
  // "net-1".
  ui::FindItem(menu, "exit.network.net-2")->action();
  ui::FindItem(menu, "exit.network.net-1")->action();
  ui::FindItem(menu, "exit.direct")->action();
  EXPECT_EQ(chosen, (std::vector<std::string>{"net-1", ""}));
  ui::FindItem(ExitNetworkMenu::Make(failed), "exit.retry")->action();
  EXPECT_EQ(retried, 1);
}

// ---- Avatar ----

std::string Png(std::uint32_t w, std::uint32_t h) {
  // The length is given because the text contains zero bytes; without it the string would end at
  // the first one, before the IHDR name.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // PNG stores sizes with the high byte first: 5000 is 0x1388 and becomes the bytes 00 00 13 88.
  for (std::uint32_t v : {w, h}) {
    for (int shift : {24, 16, 8, 0}) b.push_back(char((v >> shift) & 0xff));
  }
  // The result is 16 + 8 + 5 = 29 bytes, a header with no checksum and no pixels. That is enough
  // for reading the declared size but is not a picture a decoder could draw.
  return b + std::string("\x08\x06\0\0\0", 5);
}

TEST(AvatarTest, AddressesAndPictureHeaders) {
  // An address passes only with the http or https scheme, in any letter case, and a host that is
  // not empty. A space or a line break anywhere rejects it.
  const std::pair<std::string, bool> addresses[] = {
      {"https://id.example/a.png", true},
      {"HTTP://id.example:8080/a", true},
      {"http://127.0.0.1:9/p", true},
      {"file:///etc/passwd", false},
      {"data:image/png;base64,AA", false},
      {"ftp://id.example/a.png", false},
      {"https://", false},
      {"https:///a.png", false},
      {"https://id.example/a b", false},
      {"https://id.example/\n", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, ok] : addresses) EXPECT_EQ(IsFetchablePictureAddress(url), ok) << url;

  EXPECT_EQ(DeclaredPictureSize(Png(64, 48)), (PictureSize{64, 48}));
  // GIF stores sizes with the low byte first, so 20 00 is 32 and 10 00 is 16. The length is given
  // because of the zero bytes.
  EXPECT_EQ(DeclaredPictureSize(std::string("GIF89a\x20\x00\x10\x00", 10)), (PictureSize{32, 16}));
  // A JPEG with an APP0 segment before its frame header.
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc0\x00\x11\x08\x00\x30\x00\x40",
                         17);
  // The reader has to step over the first segment by its length of 4 to reach the frame header.
  // There the height comes first: 00 30 is 48 and 00 40 is 64, so swapping the two would give 48
  // by 64.
  EXPECT_EQ(DeclaredPictureSize(jpeg), (PictureSize{64, 48}));
  EXPECT_EQ(DeclaredPictureSize("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::nullopt);
  // A zero side counts as no size at all, not as an empty picture.
  EXPECT_EQ(DeclaredPictureSize(Png(0, 10)), std::nullopt);
  // The data stops right after the frame marker, so the reader must notice the end before it reads
  // a length or a size.
  EXPECT_EQ(DeclaredPictureSize(std::string("\xff\xd8\xff\xc0", 4)), std::nullopt);
  EXPECT_EQ(DeclaredPictureSize(""), std::nullopt);
}

class AvatarLoading : public ::testing::Test {
 protected:
  AvatarLoading() {
    http_->respond = [this](const https::Request& r) -> asio::awaitable<https::Response> {
      if (r.url.ends_with("/missing")) co_return https::Response{404, "no", r.url, {}};
      // The body is only a small header; what has to be refused is the declared width of 5000,
      // before anything tries to decode it.
      if (r.url.ends_with("/huge")) co_return https::Response{200, Png(5000, 10), r.url, {}};
      if (r.url.ends_with("/broken")) throw https::Error(https::Error::Kind::kTooLarge, "big");
      co_return https::Response{200, Png(64, 64), r.url, {}};
    };
  }
  // The avatar as rendered now: the image's source, or the initials ("" for the symbol).
  std::string Shown(const std::optional<std::string>& url, std::string initials = "AB") {
    ui::Node n = AvatarIconView(url, initials, 22, &pictures_);
    EXPECT_EQ(n.width, 26);
    // Searches depth first and returns the first image, text or symbol that has something to show.
    // An empty result means "keep looking", so a blank text node does not hide a later sibling.
    std::function<std::string(const ui::Node&)> walk = [&](const ui::Node& x) -> std::string {
      if (x.kind == ui::Kind::kImage) return "image " + x.text;
      if (x.kind == ui::Kind::kText) return x.text;
      if (x.kind == ui::Kind::kSymbol) return "symbol " + x.text;
      for (const auto& c : x.children) {
        if (auto s = walk(c); !s.empty()) return s;
      }
      return "";
    };
    return walk(n);
  }
  // Members are built in this order and destroyed in reverse: the picture store takes the executor
  // and the client, so both must be declared before it.
  asio::io_context io_;
  std::shared_ptr<https::FakeClient> http_ = std::make_shared<https::FakeClient>();
  AvatarPictures pictures_{io_.get_executor(), http_, Logger()};
};

TEST_F(AvatarLoading, ThePictureOnceLoadedElseTheInitials) {
  EXPECT_EQ(Shown(std::nullopt), "AB");
  EXPECT_EQ(Shown(std::nullopt, ""), "symbol person.fill");
  const std::string good = "http://127.0.0.1:9/me.png";
  // Initials while it loads, the picture once it has, fetched once.
  EXPECT_EQ(Shown(good), "AB");
  int changes = 0;
  // Rendering inside the tracker ties the callback to the picture state the avatar reads. Without
  // that link a finished load would not cause the panel to draw again.
  Track([&] { return Shown(good); }, [&] { ++changes; });
  RunUntilIdle(io_);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Shown(good), "image " + good);
  EXPECT_EQ(Shown(good), "image " + good);
  // Rendering the same address several times, before and after loading, made one request.
  ASSERT_EQ(http_->requests.size(), 1u);
  EXPECT_EQ(http_->requests[0].max_body, kMaxPictureBytes);
  EXPECT_EQ(http_->requests[0].method, "GET");
  // Every failure shows the initials and is not tried again.
  for (const std::string url : {"http://127.0.0.1:9/missing", "http://127.0.0.1:9/huge",
                                "http://127.0.0.1:9/broken", "file:///home/a/me.png"}) {
    // The second look comes after the load has ended and must neither show a picture nor start a
    // request; the total at the end would be higher if a failure were tried again.
    EXPECT_EQ(Shown(url), "AB") << url;
    RunUntilIdle(io_);
    EXPECT_EQ(Shown(url), "AB") << url;
  }
  // One for the good picture and one each for the missing, huge and broken ones.
  EXPECT_EQ(http_->requests.size(), 4u);  // file: was never asked for
  EXPECT_EQ(pictures_.Fetches(), 4);
}

// ---- Panel and status item ----

class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    AppState::Options o;
    o.executor = io_.get_executor();
    // The clocks come from the fake environment, so moving its boot clock is what makes timed
    // changes, such as the "Copied" label, run out.
    o.clocks = fake_.env().clocks;
    o.defaults = &fake_.preferences;
    o.services = state::FakeServices(calls_);
    o.inert = true;
    o.wall_clock = [this] { return wall_; };
    state_ = AppState::Create(std::move(o));
  }
  // Sets the state's values directly, with no real sign-in, then runs the pending work so that
  // whatever reacts to them has finished. It acts on the state held at that moment, so a test that
  // replaces the state has to call it again.
  void SignIn() {
    models::UserInfo u;
    u.subject = "a";
    u.email = "ann@acme.test";
    u.name = "Ann Bee";
    state_->account.Set(models::AccountState::SignedIn(u));
    state_->daemon.Set(state::DaemonState::kRunning);
    state_->daemon_reachable_for_display.Set(true);
    RunUntilIdle(io_);
  }
  // Builds a new view and host over the current state, replacing any earlier ones, and draws at
  // once so the tree can be read without another turn. The returned reference is valid until the
  // next call.
  MenuBarView& Open() {
    MenuBarDeps deps;
    deps.env = &fake_.env();
    deps.state = state_;
    deps.pictures = &pictures_;
    deps.auth_config = &config_;
    // Each request is stored as the tab, followed by a space and the search text if there is one,
    // for example "resources res 2".
    deps.actions.open_dashboard = [this](std::string_view tab, std::optional<std::string> search) {
      opened_.push_back(std::string(tab) + (search ? " " + *search : ""));
    };
    view_ = std::make_unique<MenuBarView>(std::move(deps));
    // The view is looked up through the fixture on each draw, not captured, so the host draws
    // whichever view is held at that time.
    host_ = std::make_unique<ViewHost>(io_.get_executor(), renderer_,
                                       [this] { return view_->Render(); });
    host_->RenderNow();
    return *view_;
  }
  // Draws only if a change asked for it. A view that fails to notice a state change therefore
  // keeps its old tree, and the checks after this call fail, which a forced draw would hide.
  void Render() {
    RunUntilIdle(io_);
    if (host_->Scheduled()) host_->RenderNow();
  }
  const ui::Node* Find(std::string_view id) const { return ui::Find(renderer_.tree(), id); }
  // The row ids of a block, in order.
  std::vector<std::string> Rows(std::string_view block, std::string_view prefix) const {
    // Collects buttons only, in tree order, and keeps descending below a match. A block that is
    // absent gives an empty list, the same as a block without matching rows.
    std::vector<std::string> out;
    std::function<void(const ui::Node&)> walk = [&](const ui::Node& n) {
      if (n.kind == ui::Kind::kButton && n.id.starts_with(prefix)) out.push_back(n.id);
      for (const auto& c : n.children) walk(c);
    };
    if (const ui::Node* b = Find(block)) walk(*b);
    return out;
  }
  static models::DeviceNode Device(std::string id, bool online, bool local = false) {
    models::DeviceNode d;
    d.node_id = id;
    d.hostname = id + ".local";
    // The last part of the address is the length of the id: "self" ends in 4, and "p1" to "p6" all
    // end in 2.
    d.ip_address = "100.64.0." + std::to_string(id.size());
    d.is_online = online;
    d.is_local_device = local;
    return d;
  }

  // The view and host come last so that they are destroyed first, while the state, pictures and
  // renderer they use still exist.
  asio::io_context io_;
  FakeEnv fake_{io_};
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  std::chrono::system_clock::time_point wall_{
      std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}};
  std::shared_ptr<AppState> state_;
  auth::AuthConfig config_ = auth::AuthConfig::Built();
  AvatarPictures pictures_{io_.get_executor(), nullptr, Logger()};
  ui::HeadlessRenderer renderer_;
  std::unique_ptr<MenuBarView> view_;
  std::unique_ptr<ViewHost> host_;
  std::vector<std::string> opened_;
};

// The steps share one state and each starts from what the one before left behind; the favourites,
// for instance, are first checked while the connection is still in error. Reordering the steps
// changes what they test.
TEST_F(PanelTest, BlocksFollowTheStatesSituations) {
  SignIn();
  Open();
  // The message after the check is evaluated only when the check fails, so the first problem is
  // never read from an empty list.
  EXPECT_TRUE(renderer_.Problems().empty()) << renderer_.Problems().front();
  EXPECT_EQ(Find("panel")->width, kPanelWidth);
  EXPECT_EQ(Find("panel.networkName")->text, "Corvane");
  EXPECT_NE(Find("panel.account"), nullptr);
  EXPECT_NE(Find("panel.facts"), nullptr);
  EXPECT_EQ(Find("panel.address")->text, "—");
  EXPECT_FALSE(Find("panel.copyAddress")->enabled);
  EXPECT_EQ(Find("panel.exitNetwork.text")->text, "Direct");
  EXPECT_EQ(Rows("panel.footer", "panel."),
            (std::vector<std::string>{"panel.open", "panel.settings", "panel.quit"}));
  EXPECT_EQ(Find("panel.activeNow"), nullptr);

  // Connected with five peers online, one offline and this computer: three rows, in order.
  state_->device_nodes.Set({Device("self", true, true), Device("p1", true), Device("p2", false),
                            Device("p3", true), Device("p4", true), Device("p5", true),
                            Device("p6", true)});
  state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
  Render();
  // Online peers are p1, p3, p4, p5 and p6; the first three in the daemon's order are shown, with
  // the offline p2 and this computer skipped.
  EXPECT_EQ(Rows("panel.activeNow", "panel.device."),
            (std::vector<std::string>{"panel.device.p1", "panel.device.p3", "panel.device.p4"}));
  EXPECT_EQ(Find("panel.address")->text, "100.64.0.4");
  // A click copies the address and the row reads "Copied" for 1.5 s.
  ASSERT_FALSE(renderer_.Press("panel.device.p3"));
  Render();
  EXPECT_EQ(fake_.clipboard.Text(), "100.64.0.2");
  // Finds the row again on each call, because a new draw can replace the tree and leave an older
  // node pointer invalid.
  auto trailing = [&](std::string_view id) {
    const ui::Node& row = Find(id)->children.at(0);
    return row.children.back().text;
  };
  EXPECT_EQ(trailing("panel.device.p3"), "Copied");
  // The clock moves by exactly 1.5 s, so the label must be gone at the limit itself and not only
  // after it.
  fake_.boot.Advance(1500ms);
  Render();
  EXPECT_NE(trailing("panel.device.p3"), "Copied");

  // A connection error: the header with its padding and no facts, and no devices.
  state_->connection.Set(models::ConnectionState::Error("The tunnel failed"));
  Render();
  EXPECT_EQ(Find("panel.facts"), nullptr);
  EXPECT_EQ(Find("panel.activeNow"), nullptr);
  EXPECT_NE(Find("panel.statusTitle"), nullptr);

  // Favourites: at most six, and a favourite the daemon knows nothing of is left out.
  std::vector<daemon::ResourceItem> resources;
  std::set<std::string> favorites;
  // Of eight favourites seven are known, so the limit of six really cuts one off. The eighth, with
  // an unknown state, is tested alone further down.
  for (int i = 0; i < 8; ++i) {
    daemon::ResourceItem r;
    r.id = "r" + std::to_string(i);
    r.name = "res " + std::to_string(i);
    r.access.state =
        i == 7 ? daemon::ResourceAccessState::kUnknown : daemon::ResourceAccessState::kGranted;
    resources.push_back(r);
    favorites.insert(r.id);
  }
  state_->resources.Set(resources);
  state_->favorite_resource_ids.Set(favorites);
  Render();
  EXPECT_EQ(Rows("panel.resourcesBlock", "panel.favorite.").size(), 6u);
  // Not connected: a favourite cannot be used, so its row takes no click.
  EXPECT_TRUE(renderer_.Press("panel.favorite.r2"));
  // Keeps the error state so it can be put back after the connected check, leaving the later steps
  // in the situation they started from.
  const auto connection = state_->connection.Peek();
  state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
  Render();
  // The result of a press is empty when the click was taken and set when the row refused it, so
  // the same row gives the opposite result once connected.
  ASSERT_FALSE(renderer_.Press("panel.favorite.r2"));
  EXPECT_EQ(opened_.back(), "resources res 2");
  state_->connection.Set(connection);
  Render();
  state_->favorite_resource_ids.Set({"r7"});
  Render();
  EXPECT_EQ(Rows("panel.resourcesBlock", "panel."), std::vector<std::string>{"panel.resources"});
  // The count covers all eight resources, including the one with the unknown state that has no
  // favourite row.
  EXPECT_EQ(Find("panel.resources")->children[0].children.back().text, "8");
  state_->resources_endpoint_available.Set(false);
  Render();
  EXPECT_EQ(Find("panel.resourcesBlock"), nullptr);

  // Signed out with saved accounts: the summary row alone, then the choices.
  state_->profiles.Set({Profile("p1", "a", true, "Acme"), Profile("p2", "", false, "Lab")});
  state_->account.Set(models::AccountState::SignedOut());
  Render();
  EXPECT_EQ(Find("panel.networkName"), nullptr);
  EXPECT_EQ(Find("panel.facts"), nullptr);
  EXPECT_EQ(
      Rows("panel.accountChoices", "panel."),
      (std::vector<std::string>{"panel.choice.p1", "panel.choice.p2", "panel.signInAnother"}));
  // The second profile has no email, so it is listed but cannot be chosen, as in the account menu.
  EXPECT_FALSE(Find("panel.choice.p2")->enabled);
  // The switch reads off, greyed; with no account to choose, the pill asks to sign in.
  ASSERT_NE(Find("panel.connect"), nullptr);
  EXPECT_FALSE(Find("panel.connect")->value);
  EXPECT_FALSE(Find("panel.connect")->enabled);
  EXPECT_EQ(Find("panel.connect")->opacity, 0.35);
  state_->profiles.Set({});
  Render();
  EXPECT_EQ(Find("panel.accountChoices"), nullptr);
  EXPECT_NE(Find("panel.signIn"), nullptr);
  EXPECT_NE(Find("panel.footer"), nullptr);
  EXPECT_TRUE(renderer_.Problems().empty());
}

TEST_F(PanelTest, TheExitNetworkMenuAndRefresh) {
  SignIn();
  auto exits = std::make_shared<ExitNetworkStatus>();
  exits->available = {{"net-1", "Office exit"}, {"net-2", "Lab exit"}};
  exits->status = "direct";
  // The daemon's stand-in answers at once.
  struct Daemon final : state::ExitNetworkDaemon {
    std::shared_ptr<ExitNetworkStatus> status;
    std::vector<std::string> selected;
    int fetches = 0;
    asio::awaitable<ExitNetworkStatus> FetchExitNetworks() override {
      ++fetches;
      co_return *status;
    }
    asio::awaitable<void> SelectExitNetwork(std::string id) override {
      selected.push_back(id);
      // Recording the request here is what lets the fetch after a selection report net-2, and the
      // panel then shows "Lab exit".
      status->requested_network_id = id;
      status->status = "active";
      co_return;
    }
  };
  auto daemon = std::make_shared<Daemon>();
  daemon->status = exits;
  // The fixture's state was made without an exit-network daemon, so a second one is created with
  // the same options plus the daemon, and signed in again below.
  AppState::Options o;
  o.executor = io_.get_executor();
  o.clocks = fake_.env().clocks;
  o.defaults = &fake_.preferences;
  o.services = state::FakeServices(calls_);
  o.inert = true;
  o.exit_networks = daemon;
  o.wall_clock = [this] { return wall_; };
  state_ = AppState::Create(std::move(o));
  SignIn();
  // Opening the panel refreshes the list once.
  Open().Appear();
  Render();
  EXPECT_EQ(daemon->fetches, 1);
  // This refers into the drawn tree, so it is read before the press and the draw that follow.
  const auto& items = Find("panel.exitNetwork")->items;
  EXPECT_EQ(
      Describe(items),
      (std::vector<std::string>{"exit.direct:Direct:Internet traffic leaves from this computer [x]",
                                "exit.network.net-1:Office exit", "exit.network.net-2:Lab exit"}));
  ASSERT_FALSE(renderer_.Press("exit.network.net-2"));
  Render();
  EXPECT_EQ(daemon->selected, std::vector<std::string>{"net-2"});
  EXPECT_EQ(Find("panel.exitNetwork.text")->text, "Lab exit");
  // While a terminal state applies, opening asks nothing.
  view_->Disappear();
  state_->account.Set(models::AccountState::SignedOut());
  Open().Appear();
  Render();
  // One fetch came from the first opening and one followed the selection. Opening while signed out
  // added none.
  EXPECT_EQ(daemon->fetches, 2);  // the one after the selection
}

TEST_F(PanelTest, StatusItemIconTooltipAndPopup) {
  // Declared before the controller, which holds a pointer to it and still uses it while being
  // destroyed.
  ui::HeadlessTray tray;
  StatusItemDeps deps;
  deps.env = &fake_.env();
  deps.state = state_;
  deps.tray = &tray;
  deps.auth_config = &config_;
  auto item = std::make_unique<StatusItemController>(std::move(deps));
  EXPECT_TRUE(tray.visible());
  EXPECT_FALSE(tray.icon().connected);
  EXPECT_EQ(tray.tooltip(), state_->GetStatusSummary().title);
  // The starting count is kept so that the check below measures only the updates caused by the
  // state changes.
  const int updates = tray.IconUpdates();

  // The icon and tooltip follow the state, on a later turn, and only when they change.
  SignIn();
  state_->connection.Set(models::ConnectionState::Connecting(models::ConnectMode::kP2p));
  RunUntilIdle(io_);
  // The icon already counts as connected while connecting. The later step to connected changes the
  // tooltip alone, which is why the total grows by one and not two.
  EXPECT_TRUE(tray.icon().connected);
  EXPECT_EQ(tray.tooltip(), state_->GetStatusSummary().title);
  state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
  RunUntilIdle(io_);
  EXPECT_TRUE(tray.icon().connected);
  EXPECT_EQ(tray.tooltip(), "Connected");
  EXPECT_EQ(tray.IconUpdates(), updates + 1);
  item->AppearanceChanged(ui::Appearance::Dark());
  EXPECT_EQ(tray.icon().tint, ui::Rgba::Hex(0xffffff));

  // Activating opens the popup 320 wide at the icon; again closes it.
  auto& windows = fake_.windows;
  // The position is set before activating because the popup is anchored to the icon's place at
  // that moment.
  tray.SetGeometry(ui::Rect{600, 0, 24, 24});
  tray.Activate();
  EXPECT_TRUE(item->PanelOpen());
  EXPECT_TRUE(windows.IsVisible(kPanelWindow));
  EXPECT_EQ(windows.Options(kPanelWindow)->width, 320);
  EXPECT_EQ(windows.Options(kPanelWindow)->kind, ui::WindowKind::kPopup);
  EXPECT_EQ(windows.Anchor(kPanelWindow), (ui::Rect{600, 0, 24, 24}));
  EXPECT_NE(ui::Find(windows.Find(kPanelWindow)->tree(), "panel.footer"), nullptr);
  tray.Activate();
  EXPECT_FALSE(item->PanelOpen());
  EXPECT_FALSE(windows.IsVisible(kPanelWindow));

  // Escape (or a click elsewhere) closes it and drops its views; the click that closed it does
  // not open it again when the tray passes it on to the icon.
  windows.SetOnHidden([&](std::string_view name) { item->WindowHidden(name); });
  tray.Activate();
  // Closing from the user's side reaches the controller only through the hidden callback set
  // above; this is how it learns that the panel is no longer open.
  windows.UserClose(kPanelWindow);
  EXPECT_FALSE(item->PanelOpen());
  EXPECT_EQ(ui::Find(windows.Find(kPanelWindow)->tree(), "panel"), nullptr);
  tray.Activate();
  EXPECT_FALSE(item->PanelOpen());
  // The clock had not moved since the popup closed, so the previous activation was taken as part
  // of the same click. A second later it counts as a new one and opens the panel.
  fake_.boot.Advance(1s);
  tray.Activate();
  EXPECT_TRUE(item->PanelOpen());
  // Destroying the controller must take the icon out of the tray, even with the panel open.
  item.reset();
  EXPECT_FALSE(tray.visible());
}

TEST(AccountChoiceListTest, RowsDisabledWhileSwitchingAndForAuthKeyProfiles) {
  std::vector<std::string> chosen;
  const std::vector<AccountProfile> profiles = {Profile("p1", "a", false, "Acme"),
                                                Profile("p2", "b", false, "Acme"),
                                                Profile("p3", "", false, "Lab")};
  ui::HeadlessRenderer r;
  r.Render(AccountChoiceList(profiles, std::nullopt,
                             [&](const AccountProfile& p) { chosen.push_back(p.id); }));
  EXPECT_TRUE(r.Problems().empty());
  ASSERT_FALSE(r.Press("accountChoice.p2"));
  EXPECT_TRUE(r.Press("accountChoice.p3"));  // added with an auth key
  EXPECT_EQ(chosen, std::vector<std::string>{"p2"});
  EXPECT_EQ(ui::Find(r.tree(), "accountChoice.p3")->a11y_label, "Lab, Added with an auth key");
  EXPECT_EQ(ui::Find(r.tree(), "accountChoice.p1")->a11y_hint, "Switches to this account");
  // The second argument names the profile being switched to. It turns off every row, including its
  // own, so no choice can be made and the callback may be null here.
  r.Render(AccountChoiceList(profiles, profiles[1], nullptr));
  for (const char* id : {"accountChoice.p1", "accountChoice.p2", "accountChoice.p3"}) {
    EXPECT_FALSE(ui::Find(r.tree(), id)->enabled) << id;
  }
}

}  // namespace
}  // namespace corvane::app::menubar
