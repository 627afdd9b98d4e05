#include "panel_gallery.h"

#include <boost/asio/io_context.hpp>

#include "app/env.h"
#include "app/fakes/env.h"
#include "app/menubar/menu_bar_view.h"
#include "app/state/app_state.h"
#include "sample_state.h"
#include "ui/qt/qt_renderer.h"

namespace corvane::cmd {

namespace {

using namespace std::chrono_literals;
using app::models::AccountProfile;
using app::models::DeviceNode;

// The id is derived from the name, so "edge-1" becomes "node-edge-1", the id the exit network
// below refers to. For the local device, mode and latency are ignored and those fields keep their
// defaults.
DeviceNode Device(std::string name, std::string ip, bool local, double latency,
                  app::models::ConnectionMode mode) {
  DeviceNode d;
  d.node_id = "node-" + name;
  d.hostname = name;
  d.ip_address = std::move(ip);
  d.is_online = true;
  d.is_local_device = local;
  if (!local) {
    d.connection_mode = mode;
    d.latency_ms = latency;
  }
  return d;
}

AccountProfile Profile(std::string id, std::string account, std::string tenant, bool current) {
  AccountProfile p;
  p.id = std::move(id);
  p.account = account;
  p.email = account.empty() ? "" : account + "@acme.example";
  p.tenant_name = std::move(tenant);
  p.current = current;
  return p;
}

}  // namespace

// Declaration order matters: the state is built on io and fake, so both are declared before it and
// destroyed after it.
base::Error WritePanelPictures(const std::string& dir, const ui::Appearance& appearance) {
  boost::asio::io_context io;
  app::FakeEnv fake(io);
  const auto wall = SampleTime();
  auto state = SampleState(io, fake);
  const auto auth = app::auth::AuthConfig::Built();

  // Drains io so the view is built from settled state, then builds a new view for each picture.
  // The constant 0.4 as the time keeps animated parts identical from run to run.
  auto draw = [&](const std::string& name) -> base::Error {
    app::RunUntilIdle(io);
    app::menubar::MenuBarDeps deps;
    deps.env = &fake.env();
    deps.state = state;
    deps.auth_config = &auth;
    app::menubar::MenuBarView view(std::move(deps));
    return ui::qt::RenderToPng(view.Render(), appearance, 320, dir + "/" + name,
                               [] { return 0.4; });
  };

  const app::models::UserInfo ann = SampleMember();
  state->account.Set(app::models::AccountState::SignedIn(ann));
  app::RunUntilIdle(io);  // the sign-in's own refreshes first
  state->daemon.Set(app::state::DaemonState::kRunning);
  state->daemon_reachable_for_display.Set(true);
  state->account_context.Set(app::state::TenantContext{"t1", "acme", "Acme", "tenant-member", {}});
  state->profiles.Set({Profile("p1", "ann", "Acme", true)});
  state->connection.Set(app::models::ConnectionState::Connected(app::models::ConnectMode::kP2p));
  using Mode = app::models::ConnectionMode;
  state->device_nodes.Set({Device("laptop-17", "100.64.0.7", true, 0, Mode::kDirect),
                           Device("build-runner-3", "100.64.0.12", false, 4.2, Mode::kDirect),
                           Device("edge-1", "100.64.0.3", false, 23, Mode::kRelay),
                           Device("nas.local", "100.64.0.9", false, 11.6, Mode::kDirect),
                           Device("printer", "100.64.0.21", false, 3, Mode::kDirect)});
  app::daemon::ExitNetworkStatus exits;
  exits.available = {{"net-1", "Office exit"}, {"net-2", "Lab exit"}};
  // Requested and effective network agree, and the node is the relayed device above. The time is
  // 09:41 plus 25 minutes, 10:06, counted from the instant the state's wall clock also returns, so
  // the gap is the same in every run. The cast is explicit because chrono does not narrow to
  // microseconds implicitly.
  exits.requested_network_id = "net-1";
  exits.status = "active";
  exits.effective = app::daemon::ExitNetworkEffective{
      "net-1", "node-edge-1", std::chrono::time_point_cast<std::chrono::microseconds>(wall + 25min),
      "edge-1"};
  state->ApplyExitNetworkStatus(exits);
  std::vector<app::daemon::ResourceItem> resources;
  for (const char* name : {"wiki.corp.example", "grafana", "db-primary"}) {
    app::daemon::ResourceItem r;
    r.id = name;
    r.name = name;
    r.type = "host";
    r.access.state = app::daemon::ResourceAccessState::kGranted;
    resources.push_back(r);
  }
  state->ApplyResources(resources, std::nullopt);
  // These must equal resource ids, which are the names here; "db-primary" stays a resource that is
  // not a favourite.
  state->favorite_resource_ids.Set({"wiki.corp.example", "grafana"});
  app::models::SoftwareUpdateState update;
  update.kind = app::models::SoftwareUpdateState::Kind::kAvailable;
  update.package.version = "2.4.0";
  state->software_update.Set(update);
  if (base::Error err = draw("panel.png")) return err;

  // Signed out, with two saved accounts (one added with an auth key).
  state->account.Set(app::models::AccountState::SignedOut());
  state->profiles.Set({Profile("p1", "ann", "Acme", false), Profile("p2", "", "Acme Lab", false)});
  // A default value replaces the 2.4.0 offer, which would otherwise still be set for this picture.
  state->software_update.Set({});
  return draw("panel-signed-out.png");
}

}  // namespace corvane::cmd
