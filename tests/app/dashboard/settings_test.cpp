// The settings page: the version text with its release channel, and the SSH and kubeconfig
// switches against a scripted daemon socket, which either takes a change or answers 2xx while
// keeping its old value.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "../daemon/fake_server.h"
#include "app/dashboard/settings_view.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/state/app_state.h"
#include "ui/headless.h"

namespace corvane::app::dashboard {
namespace {

using state::AppState;

TEST(SettingsViewTest, VersionWithItsChannel) {
  struct Case {
    std::optional<std::string> version, channel;
    const char* shown;
  };
  const Case cases[] = {
      {"1.4.2", std::nullopt, "1.4.2"},
      {"1.4.2", "", "1.4.2"},
      {"1.4.2", "stable", "1.4.2"},
      // This build's name of the stable channel.
      {"1.4.2", "latest", "1.4.2"},
      {"1.4.2", "$(CV_RELEASE_CHANNEL)", "1.4.2"},
      {"1.4.2", "beta", "1.4.2 (beta)"},
      {"1.4.2", "staging", "1.4.2 (staging)"},
      {std::nullopt, "beta", "— (beta)"},
      {std::nullopt, std::nullopt, "—"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsView::AppVersion(c.version, c.channel), c.shown)
        << c.version.value_or("none") << " " << c.channel.value_or("none");
  }
}

std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Turning a sync on: a daemon that takes it gets one write and the switch stays on; one that
// answers 2xx yet keeps autosync off gets that one write only (no write loop), and the switch
// rolls back to the daemon's value with the failure footer.
TEST(SettingsViewTest, AutosyncWriteTheDaemonDoesNotTakeRollsBack) {
  struct Case {
    const char* kind;
    const char* read;   // the status route
    const char* write;  // the route the change goes to
    const char* status_off;
    const char* status_on;
    bool takes;
  };
  const Case cases[] = {
      {"ssh", "GET /v1/ssh/known-hosts ", "PUT /v1/config/ssh ",
       R"({"autosync":false,"path":"/home/u/.ssh/known_hosts"})",
       R"({"autosync":true,"path":"/home/u/.ssh/known_hosts"})", true},
      {"ssh", "GET /v1/ssh/known-hosts ", "PUT /v1/config/ssh ",
       R"({"autosync":false,"path":"/home/u/.ssh/known_hosts"})",
       R"({"autosync":true,"path":"/home/u/.ssh/known_hosts"})", false},
      {"kube", "GET /v1/kube/clusters ", "PUT /v1/config/kube ",
       R"({"clusters":[],"autosync":false,"path":"/home/u/.kube/config"})",
       R"({"autosync":true,"path":"/home/u/.kube/config"})", true},
      {"kube", "GET /v1/kube/clusters ", "PUT /v1/config/kube ",
       R"({"clusters":[],"autosync":false,"path":"/home/u/.kube/config"})",
       R"({"autosync":true,"path":"/home/u/.kube/config"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.takes ? " taken" : " not taken"));
    std::atomic<int> writes{0};
    std::atomic<bool> on{false};
    std::atomic<int> unexpected{0};
    daemon::fakes::FakeServer server([&](int fd, const std::string& request) {
      std::string body;
      if (request.starts_with(c.write)) {
        ++writes;
        if (c.takes && request.find(R"("autosync":true)") != std::string::npos) on = true;
        body = on ? c.status_on : c.status_off;
      } else if (request.starts_with(c.read)) {
        body = on ? c.status_on : c.status_off;
      } else if (request.starts_with("GET /v1/ssh/known-hosts ") ||
                 request.starts_with("GET /v1/kube/clusters ")) {
        // The other kind's section: not shown.
        body = R"({"autosync":false,"path":""})";
      } else {
        ++unexpected;
        body = "{}";
      }
      daemon::fakes::FakeServer::Write(fd, Reply(body));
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
    SettingsDeps deps;
    deps.env = &fake.env();
    deps.state = state;
    SettingsView page(std::move(deps));
    const std::string kind = c.kind;
    auto loaded = [&] {
      return kind == "ssh" ? page.SSHConfig().has_value() : page.KubeConfig().has_value();
    };
    auto busy = [&] { return kind == "ssh" ? page.SSHApplyInFlight() : page.KubeApplyInFlight(); };
    // The answers come from the server's thread: until the condition holds (bounded).
    auto settle = [&](auto done) {
      for (int i = 0; i < 20000 && !done(); ++i) {
        RunUntilIdle(io);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      RunUntilIdle(io);
    };
    settle(loaded);
    ASSERT_TRUE(loaded());
    ui::HeadlessRenderer r;
    r.Render(page.Render());
    const std::string id = "settings." + kind + ".autosync";
    ASSERT_NE(ui::Find(r.tree(), id), nullptr);
    ASSERT_TRUE(r.Press(id).ok());
    settle([&] { return writes.load() > 0 && !busy(); });
    // A repeated write would come straight after the reply: give it the time it would take.
    for (int i = 0; i < 200; ++i) {
      RunUntilIdle(io);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_FALSE(busy());
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(unexpected.load(), 0);
    r.Render(page.Render());
    EXPECT_EQ(ui::Find(r.tree(), id)->value, c.takes);
    const std::string footer = ui::Find(r.tree(), "settings." + kind + ".footer")->text;
    EXPECT_EQ(footer.starts_with("Corvane couldn't update /home/u/."), !c.takes) << footer;
    int logged = 0;
    for (const auto& e : fake.log_store.Entries()) {
      if (e.text.starts_with("settings." + kind + "_autosync.not_taken")) ++logged;
    }
    EXPECT_EQ(logged, c.takes ? 0 : 1);
  }
}

}  // namespace
}  // namespace corvane::app::dashboard
