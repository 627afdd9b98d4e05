/*
 * Fills one application state with sample data and renders the dashboard, its sheets, the settings
 * page and the first-run pages to PNG files, with a fake environment behind them. The views read
 * that shared state, so each step changes a few values, lets the io_context run until idle and
 * renders again. What one picture sets stays for the later ones unless it is put back, which makes
 * the order of the steps part of the result. The first error ends the sequence and goes back to
 * the caller, with the pictures drawn before it already written.
 */
#include "dashboard_gallery.h"

#include <boost/asio/io_context.hpp>
#include <functional>

#include "app/dashboard/access_request_sheet.h"
#include "app/dashboard/connectivity_check_sheet.h"
#include "app/dashboard/dashboard_view.h"
#include "app/dashboard/feedback_sheet.h"
#include "app/dashboard/ping_sheet.h"
#include "app/dashboard/settings_view.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/state/app_state.h"
#include "sample_state.h"
#include "ui/headless.h"
#include "ui/qt/qt_renderer.h"

namespace corvane::cmd {

namespace {

using namespace std::chrono_literals;
using app::models::DeviceNode;

// The connection mode and latency are given only to an online peer; this machine and offline
// devices keep the model's defaults. The id is derived from the name, so "build-cache" becomes
// "node-build-cache", the form the activity entries below use for their peers.
DeviceNode Device(std::string name, std::string ip, bool local, bool online = true) {
  DeviceNode d;
  d.node_id = "node-" + name;
  d.hostname = name;
  d.ip_address = std::move(ip);
  d.is_online = online;
  d.is_local_device = local;
  if (online && !local) {
    d.connection_mode = app::models::ConnectionMode::kDirect;
    d.latency_ms = 3.2;
  }
  return d;
}

}  // namespace

// Writes the pictures into dir under fixed names and gives the first error, or none when all were
// drawn. A picture added in the middle inherits all the state set above it, and whatever it leaves
// behind shows up in those below.
base::Error WriteDashboardPictures(const std::string& dir, const ui::Appearance& appearance) {
  boost::asio::io_context io;
  app::FakeEnv fake(io);
  // The timestamps set in this function are offsets from this one value, so the ages and remaining
  // times keep their distances to each other.
  const auto wall = SampleTime();
  auto state = SampleState(io, fake);
  // The views get a pointer to this object, so it has to stay declared before them and live as
  // long as they do.
  const auto auth = app::auth::AuthConfig::Built();
  app::dashboard::DashboardView view({.env = &fake.env(), .state = state, .auth_config = &auth},
                                     app::dashboard::AppPages());

  // Draws the main view in its present state. Callers only set values and name the file; the
  // settling before the render happens here.
  auto draw = [&](const std::string& name) -> base::Error {
    // Work queued by the preceding Set calls has to finish first, or the picture could show the
    // page halfway through a change.
    app::RunUntilIdle(io);
    // The window's size: the content fills it.
    ui::Node window = ui::HStack({view.Render()}).Frame(810, 520);
    return ui::qt::RenderToPng(window, appearance, 810, dir + "/" + name, [] { return 0.4; });
  };

  const app::models::UserInfo ann = SampleMember();
  state->onboarding_page.Set(std::nullopt);
  state->account.Set(app::models::AccountState::SignedIn(ann));
  // The account's change clears some state on its way, so it has to settle before the devices,
  // connection and exit network are filled in. Set earlier, those could be wiped again.
  app::RunUntilIdle(io);
  state->daemon.Set(app::state::DaemonState::kRunning);
  state->daemon_reachable_for_display.Set(true);
  state->account_context.Set(app::state::TenantContext{"t1", "acme", "Acme", "tenant-member", {}});
  state->connection.Set(app::models::ConnectionState::Connected(app::models::ConnectMode::kP2p));
  auto nas = Device("nas.local", "100.64.0.9", false, false);
  nas.last_seen = std::chrono::time_point_cast<std::chrono::microseconds>(wall - 3h);
  // The order matters further down: index 1, build-runner-3, is the peer the ping sheet opens on,
  // and index 2, build-cache, is the one made busy.
  state->device_nodes.Set({Device("laptop-17", "100.64.0.7", true),
                           Device("build-runner-3", "100.64.0.12", false),
                           Device("build-cache", "100.64.0.14", false), nas});
  state->devices_loaded.Set(true);
  // The same network id stands in the available list, the request and the effective entry, so the
  // three agree on "Office exit".
  app::daemon::ExitNetworkStatus exits;
  exits.available = {{"net-1", "Office exit"}};
  exits.requested_network_id = "net-1";
  exits.status = "active";
  exits.effective = app::daemon::ExitNetworkEffective{
      "net-1", "node-edge-1", std::chrono::time_point_cast<std::chrono::microseconds>(wall + 25min),
      "edge-1"};
  state->ApplyExitNetworkStatus(exits);
  app::models::SoftwareUpdateState update;
  update.kind = app::models::SoftwareUpdateState::Kind::kAvailable;
  update.package.version = "2.4.0";
  state->software_update.Set(update);
  if (base::Error err = draw("dashboard.png")) return err;

  // Home with something to attend to, favourites and a busy peer.
  {
    // A changed copy: the request for net-1 stays while its effective entry is gone. The untouched
    // exits is applied again at the end of this block.
    auto unavailable = exits;
    unavailable.status = "unavailable";
    unavailable.effective.reset();
    state->ApplyExitNetworkStatus(unavailable);
    std::vector<app::daemon::ResourceItem> resources;
    for (auto [id, name] : {std::pair{"r1", "Grafana"}, std::pair{"r2", "Build cache"}}) {
      app::daemon::ResourceItem r;
      r.id = id;
      r.name = name;
      r.type = "web";
      r.address = std::string(id) + ".corp.example";
      r.access.state = app::daemon::ResourceAccessState::kGranted;
      resources.push_back(r);
    }
    state->resources.Set(resources);
    state->resources_loaded.Set(true);
    // These ids have to match resources in the list just set; the Resources page below replaces
    // both the list and the favourites.
    state->favorite_resource_ids.Set({"r1", "r2"});
    // Peek's value is copied, changed and set as a whole, so the change goes through Set like any
    // other. The rate is not taken back afterwards, so build-cache keeps it until the device list
    // is replaced for the first-run pages.
    auto devices = state->device_nodes.Peek();
    devices[2].rx_rate = 48'000;
    state->device_nodes.Set(devices);
    if (base::Error err = draw("dashboard-home.png")) return err;
    // Puts the working exit network back, so the pages that follow do not carry the warning from
    // Home.
    state->ApplyExitNetworkStatus(exits);
  }

  view.Select(app::models::DashboardTab::kDevices);
  // Two of the four hostnames contain this text, build-runner-3 and build-cache. It is emptied
  // again for the picture of the full list.
  view.search_text.Set("build");
  if (base::Error err = draw("dashboard-devices.png")) return err;
  view.search_text.Set("");
  if (base::Error err = draw("dashboard-devices-all.png")) return err;
  {
    // The ping sheet over the page, with its statistics and with every probe lost.
    app::dashboard::PingResultSheet sheet(fake.env(), state, state->device_nodes.Peek()[1], [] {});
    using Phase = app::dashboard::PingResultSheet::Phase;
    // Does what draw does, with the sheet as a second child in the same 810 by 520 frame.
    auto over = [&](const std::string& name) -> base::Error {
      app::RunUntilIdle(io);
      ui::Node window = ui::HStack({view.Render(), sheet.Render()}).Frame(810, 520);
      return ui::qt::RenderToPng(window, appearance, 810, dir + "/" + name, [] { return 0.4; });
    };
    // Four probes and four times: the least is 2.81, the greatest 4.12 and the mean 13.28 / 4 =
    // 3.32. The empty list in the next call, still with four probes, is the case where none came
    // back.
    sheet.ShowForPreview(Phase::kFinished, 4, {2.81, 3.4, 2.95, 4.12});
    if (base::Error err = over("dashboard-ping.png")) return err;
    sheet.ShowForPreview(Phase::kFinished, 4, {});
    if (base::Error err = over("dashboard-ping-timed-out.png")) return err;
  }

  // Activity: two applications' connections and one nobody claims, by app and by connection.
  {
    auto at = [&](std::chrono::seconds ago) {
      return std::chrono::time_point_cast<std::chrono::microseconds>(wall - ago);
    };
    // Builds one connection that began ago before the sample time and was last seen at it. An
    // empty peer name leaves the peer unset instead of making an entry with a bare "node-" id.
    auto conn = [&](std::string proto, std::string remote, std::uint16_t port, std::uint16_t local,
                    std::string peer, std::uint64_t tx, std::uint64_t rx, std::chrono::seconds ago,
                    std::string direction = "outbound") {
      app::models::ConnectionEntry e;
      e.proto = std::move(proto);
      e.remote_addr = std::move(remote);
      e.remote_port = port;
      e.local_port = local;
      e.direction = std::move(direction);
      e.tx_bytes = tx;
      e.rx_bytes = rx;
      e.first_seen = at(ago);
      e.last_seen = at(0s);
      if (!peer.empty()) e.peer = app::models::ConnectionEntry::Peer{"node-" + peer, peer};
      return e;
    };
    state->connections.Set(
        {conn("tcp", "100.64.0.12", 443, 50001, "build-runner-3", 12'400, 2'300'000, 340s),
         conn("tcp", "100.64.0.12", 22, 50002, "build-runner-3", 84'000, 91'000, 3700s),
         conn("tcp", "100.64.0.14", 8080, 50003, "build-cache", 900, 48'000'000, 75s),
         conn("udp", "100.64.0.9", 53, 50004, "nas", 120, 240, 12s),
         conn("tcp", "100.64.0.14", 5432, 41000, "build-cache", 5'000, 1'000, 30s, "inbound")});
    state->connections_loaded.Set(true);
    auto traffic = [](std::string app, std::string remote, std::uint16_t port) {
      app::models::AppTrafficEntry t;
      t.app_bundle_id = std::move(app);
      t.proto = 6;
      t.remote_addr = std::move(remote);
      t.remote_port = port;
      t.connections = 1;
      return t;
    };
    // Each entry shares its remote address and port with one connection above: curl with 443 and
    // 8080, ssh with 22. The UDP connection to port 53 and the inbound one on 5432 have no entry
    // here.
    state->app_traffic.Set({traffic("/usr/bin/curl", "100.64.0.12", 443),
                            traffic("/usr/bin/ssh", "100.64.0.12", 22),
                            traffic("/usr/bin/curl", "100.64.0.14", 8080)});
    view.Select(app::models::DashboardTab::kActivity);
    if (base::Error err = draw("dashboard-activity.png")) return err;
    app::RunUntilIdle(io);
    // The mode is changed by pressing the page's own control in a headless render of the same
    // view, so the button's handler is exercised too. The page must already be on Activity and
    // settled, or the id would not be found and Press's error would end the sequence.
    ui::HeadlessRenderer headless;
    headless.Render(view.Render());
    if (base::Error err = headless.Press("activity.mode.byConnection")) return err;
    if (base::Error err = draw("dashboard-activity-connections.png")) return err;
  }

  {
    // The Resources page: a favourite, two sites (one offline), no site and the background.
    using app::daemon::ResourceAccessState;
    // The id is copied, not moved, because the address is built from it afterwards: "wiki" gives
    // "wiki.acme.internal". No site is passed as nullopt, and site_online matters only for the
    // callers that pass false.
    auto item = [](std::string id, std::string name, std::string type, ResourceAccessState st,
                   std::optional<std::string> site, bool online = true) {
      app::daemon::ResourceItem r;
      r.id = id;
      r.name = std::move(name);
      r.type = std::move(type);
      r.address = id + ".acme.internal";
      r.site = std::move(site);
      r.site_online = online;
      r.access.state = st;
      return r;
    };
    auto wiki = item("wiki", "Zürich Wiki", "web_app", ResourceAccessState::kGranted, "Zürich");
    wiki.alias = "wiki.corp";
    wiki.browser_url = "https://wiki.acme.internal/";
    auto ssh = item("bastion", "Bastion", "ssh", ResourceAccessState::kGranted, std::nullopt);
    // The one resource in the list whose access has an end, 12 minutes after the sample time.
    ssh.access.expires_at = std::chrono::time_point_cast<std::chrono::microseconds>(wall + 12min);
    // Locked for the same reason code that the challenge further down carries for this id, so the
    // banner and the row tell the same story.
    auto vault = item("vault", "Vault", "host", ResourceAccessState::kLocked, "Zürich");
    vault.access.reason = "mfa_required";
    auto backup = item("backup", "Backups", "host", ResourceAccessState::kGranted, "Zürich");
    backup.hidden = true;
    // Replaces the two Home resources. The position of "ci", index 6, is used below for the access
    // request, so an item inserted before it has to move that index as well.
    state->resources.Set(
        {wiki, item("grafana", "Grafana", "web_app", ResourceAccessState::kGranted, "Zürich"),
         vault, item("db", "Orders DB", "host", ResourceAccessState::kGranted, "Berlin", false),
         item("lab", "Lab subnet", "network", ResourceAccessState::kGranted, "Berlin", false), ssh,
         item("ci", "CI", "web_app", ResourceAccessState::kRequestable, std::nullopt),
         item("c1", "Prod EU", "kubernetes", ResourceAccessState::kGranted, std::nullopt), backup});
    state->mfa_enrolled.Set(true);
    state->resources_loaded.Set(true);
    state->favorite_resource_ids.Set({"wiki"});
    view.Select(app::models::DashboardTab::kResources);
    if (base::Error err = draw("dashboard-resources.png")) return err;
    // The re-authentication banner under the title; the access request sheet over the page.
    state->resource_authentication_challenge.Set(
        app::daemon::ResourceAuthenticationChallenge{"vault", "Vault", "mfa_required"});
    if (base::Error err = draw("dashboard-resources-banner.png")) return err;
    // Cleared so that the banner is not drawn behind the request sheet.
    state->resource_authentication_challenge.Set(std::nullopt);
    // Another copy: the durations go to the sheet alone, and the list in the state keeps its entry
    // without them. The sheet is built after they are filled in.
    auto ci = state->resources.Peek()[6];
    ci.access.request_durations = std::vector<std::string>{"1h", "8h", "24h"};
    app::dashboard::AccessRequestSheet sheet(fake.env(), state, ci, [] {});
    app::RunUntilIdle(io);
    ui::Node window = ui::HStack({view.Render(), sheet.Render()}).Frame(810, 520);
    if (base::Error err =
            ui::qt::RenderToPng(window, appearance, 810, dir + "/dashboard-resources-request.png",
                                [] { return 0.4; })) {
      return err;
    }
  }

  {
    // The feedback sheet over Home: a message, and the diagnostic summary expanded.
    view.Select(app::models::DashboardTab::kHome);
    app::dashboard::FeedbackSheet sheet(fake.env(), state, [] {});
    sheet.SetMessage(
        "The tunnel drops for a few seconds after the laptop wakes from sleep, then comes back "
        "on its own.");
    // The summary is supplied as fixed text, so the picture does not depend on the machine that
    // draws it.
    sheet.ShowDiagnosticsForPreview(
        "{\n  \"app_version\" : \"1.4.2\",\n  \"arch\" : \"x86_64\",\n"
        "  \"connection\" : \"connected\",\n  \"exit_network\" : \"direct\",\n"
        "  \"home_relay\" : \"fra\",\n  \"needs_reauth\" : false,\n"
        "  \"os\" : \"linux\",\n  \"relay_fra_ms\" : 12,\n  \"relay_zrh_ms\" : 19\n}");
    app::RunUntilIdle(io);
    ui::Node window = ui::HStack({view.Render(), sheet.Render()}).Frame(810, 520);
    if (base::Error err = ui::qt::RenderToPng(
            window, appearance, 810, dir + "/dashboard-feedback.png", [] { return 0.4; })) {
      return err;
    }
  }

  // An update required, its package half downloaded: the sidebar locks.
  app::models::UpdatePackage package{"2.4.0", "https://downloads.example/Corvane-2.4.0.deb", ""};
  state->update_requirement.Set(app::models::UpdateRequirement{"2.3.0", "2.1.7", package});
  app::models::UpdateDownloadState download;
  download.kind = app::models::UpdateDownloadState::Kind::kDownloading;
  download.package = package;
  download.received = 30'000'000;
  download.total = 60'000'000;
  state->update_download.Set(download);
  if (base::Error err = draw("dashboard-update-required.png")) return err;

  // Both are taken back, or the lock and the half-finished download would stay in the state for
  // the remaining pictures.
  state->update_requirement.Set(std::nullopt);
  state->update_download.Set({});

  // The settings window's page, at the window's own size.
  {
    app::dashboard::SettingsView settings({.env = &fake.env(),
                                           .state = state,
                                           .docs_url = "https://docs.example",
                                           .version = "1.4.2",
                                           .channel = "beta"});
    // No window opens here to report that the page appeared, so it is told by hand. Whatever that
    // starts is then run to the end before the first render.
    settings.Shown();
    app::RunUntilIdle(io);
    if (base::Error err = ui::qt::RenderToPng(settings.Render().Frame(540, 620), appearance, 540,
                                              dir + "/settings.png", [] { return 0.4; })) {
      return err;
    }
    // The whole form, below the fold too.
    if (base::Error err = ui::qt::RenderToPng(settings.Render().Frame(540, 1180), appearance, 540,
                                              dir + "/settings-full.png", [] { return 0.4; })) {
      return err;
    }
  }

  {
    // The connectivity check over the settings page: three regions, one unreachable.
    app::dashboard::SettingsView settings({.env = &fake.env(),
                                           .state = state,
                                           .docs_url = "https://docs.example",
                                           .version = "1.4.2",
                                           .channel = "beta"});
    app::dashboard::ConnectivityCheckHost check(fake.env(), state);
    // Has to come before Sheet(), whose result is dereferenced on the next line.
    check.Open();
    check.Sheet()->ShowForPreview(
        app::dashboard::ConnectivityCheckSheet::Phase::kFinished,
        {{"fra", 12.49, true, true}, {"ams", 18.5, true, false}, {"zrh", 0, false, false}});
    app::RunUntilIdle(io);
    if (base::Error err =
            ui::qt::RenderToPng(check.Over(settings.Render()).Frame(540, 620), appearance, 540,
                                dir + "/settings-connectivity-check.png", [] { return 0.4; })) {
      return err;
    }
  }

  // The first-run pages: welcome, the permissions while the tunnel host is stopped, the
  // preferences, the sign-in (signed out, and over the network's device limit) and done.
  {
    // A second dashboard on the same state, this one given a host name. The page it shows follows
    // onboarding_page, which the helper below sets.
    app::dashboard::DashboardView setup(
        {.env = &fake.env(), .state = state, .auth_config = &auth, .host_name = "laptop-17"},
        app::dashboard::AppPages());
    // Sets the page, lets the change settle, runs settled if one was given, and renders. Nothing
    // is run between settled and the render, so settled should only set values that the views can
    // read at once.
    auto page = [&](app::models::OnboardingPage p, const std::string& name,
                    const std::function<void()>& settled = nullptr) -> base::Error {
      state->onboarding_page.Set(p);
      app::RunUntilIdle(io);
      // (What the account's change clears on its way is set again after it.)
      if (settled) settled();
      ui::Node window = ui::HStack({setup.Render()}).Frame(810, 520);
      return ui::qt::RenderToPng(window, appearance, 810, dir + "/" + name, [] { return 0.4; });
    };
    using P = app::models::OnboardingPage;
    using Ext = app::models::SystemExtensionState;
    using Profile = app::models::VPNProfileState;
    // These two are not settled here; the first call of page does that before it draws.
    state->account.Set(app::models::AccountState::SignedOut());
    state->onboarding_completed.Set(false);
    if (base::Error err = page(P::kWelcome, "onboarding-welcome.png")) return err;
    state->system_extension.Set(Ext{Ext::Kind::kNeedsApproval, ""});
    state->vpn_profile.Set(Profile{Profile::Kind::kUnknown, ""});
    if (base::Error err = page(P::kPermissions, "onboarding-permissions.png")) return err;
    // Both permissions are granted from here on, so the later pages are drawn as they look once
    // that step is done.
    state->system_extension.Set(Ext{Ext::Kind::kActive, ""});
    state->vpn_profile.Set(Profile{Profile::Kind::kInstalled, ""});
    if (base::Error err = page(P::kPreferences, "onboarding-preferences.png")) return err;
    if (base::Error err = page(P::kSignIn, "onboarding-sign-in.png")) return err;
    state->FailLoginAsDeviceLimitReached("This network is already at its device limit.");
    if (base::Error err = page(P::kSignIn, "onboarding-sign-in-limit.png")) return err;
    // Without this the device-limit failure would still be in the state when the account signs in
    // on the next line.
    state->auth_failure.Set(std::nullopt);
    state->account.Set(app::models::AccountState::SignedIn(ann));
    // Passed to page as its settled step, because the sign-in above is still pending when page is
    // called. Set directly here, the name, devices and tenant could be cleared when that change
    // runs.
    auto signed_in = [&] {
      state->overlay_dns_name.Set("laptop-17.acme.corvane.net");
      state->device_nodes.Set({Device("laptop-17", "100.64.0.7", true),
                               Device("build-runner-3", "100.64.0.12", false),
                               Device("nas", "100.64.0.9", false, false)});
      state->account_context.Set(
          app::state::TenantContext{"t1", "acme", "Acme", "tenant-member", {}});
    };
    if (base::Error err = page(P::kDone, "onboarding-done.png", signed_in)) return err;
    // Ends the first-run flow in the state, so that draw shows the main view's own content again.
    state->onboarding_page.Set(std::nullopt);
    state->onboarding_completed.Set(true);
  }

  // Drawn before profiles is filled below, so this picture and the chooser differ only in the
  // saved accounts.
  state->account.Set(app::models::AccountState::SignedOut());
  if (base::Error err = draw("dashboard-signed-out.png")) return err;
  // Saved accounts to return to: the chooser.
  app::models::AccountProfile acme;
  acme.id = "p1";
  acme.account = "ann";
  acme.email = "ann@acme.example";
  acme.tenant_name = "Acme";
  // Copied from the first profile, so both share the account and address and differ only in id and
  // tenant: one person in two networks.
  app::models::AccountProfile lab = acme;
  lab.id = "p2";
  lab.tenant_name = "Lab";
  state->profiles.Set({acme, lab});
  return draw("dashboard-welcome-chooser.png");
}

}  // namespace corvane::cmd
