// The feedback and connectivity check sheets on the headless renderer against a scripted
// daemon socket: the failure text of each send error, the editor's limit and counter, the
// diagnostic preview fetched once per sheet, and the latency texts of relay regions.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <thread>

#include "../daemon/fake_server.h"
#include "app/dashboard/connectivity_check_sheet.h"
#include "app/dashboard/feedback_sheet.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/state/app_state.h"
#include "ui/headless.h"

namespace corvane::app::dashboard {
namespace {

using daemon::fakes::FakeServer;
using state::AppState;

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class SheetTest : public ::testing::Test {
 protected:
  void Start(const std::string& socket_path, bool signed_in = true) {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = fake_.env().clocks;
    o.defaults = &fake_.preferences;
    o.services = state::FakeServices(std::make_shared<state::CallLog>());
    o.inert = true;
    o.daemon_socket_path = socket_path;
    state_ = AppState::Create(std::move(o));
    if (signed_in) {
      models::UserInfo u;
      u.subject = "ann";
      u.email = "ann@acme.test";
      state_->account.Set(models::AccountState::SignedIn(u));
    }
  }
  // Runs the loop until done holds (the answers come from the server's thread).
  template <class F>
  void Settle(F done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      RunUntilIdle(io_);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    RunUntilIdle(io_);
  }
  int Logged(std::string_view category, std::string_view prefix) {
    int n = 0;
    for (const auto& e : fake_.log_store.Entries()) {
      if (e.category == category && e.text.starts_with(prefix)) ++n;
    }
    return n;
  }

  boost::asio::io_context io_;
  FakeEnv fake_{io_};
  std::shared_ptr<AppState> state_;
  ui::HeadlessRenderer r_;
};

using FeedbackSheetTest = SheetTest;

// One send per daemon answer: what reaches the daemon, and the text the sheet shows.
TEST_F(FeedbackSheetTest, FailureTextForEachSendError) {
  const std::string generic = "Couldn't send your feedback. Try again later.";
  struct Case {
    int status;  // 0: the daemon closes without an answer
    const char* body;
    const char* shown;  // none: sent, the sheet closed
  };
  const Case cases[] = {
      {201, R"({"id":"fb-1","created_at":"2030-01-01T00:00:00Z"})", nullptr},
      {409, R"({"ok":false,"code":"not_managed","error":"x"})",
       "Sign in to Corvane to send feedback from this computer."},
      {401, R"({"ok":false,"code":"needs_reauth","error":"x"})",
       "Sign in again to send feedback from this computer."},
      {403, R"({"ok":false,"code":"device_blocked","error":"x"})",
       "This computer is blocked by an admin, so it can't send feedback."},
      {403, R"({"ok":false,"code":"tenant_suspended","error":"x"})",
       "This network is suspended by Corvane, so feedback can't be sent right now."},
      {400, R"({"ok":false,"code":"invalid_feedback","error":"the feedback message is empty"})",
       "the feedback message is empty"},
      {400, R"({"ok":false,"code":"invalid_feedback","error":""})", generic.c_str()},
      {409, R"({"ok":false,"code":"duplicate_feedback"})", generic.c_str()},
      {502, R"({"ok":false,"code":"feedback_send_failed","error":"try later"})", generic.c_str()},
      {404, "not json", generic.c_str()},
      {0, "", "Couldn't reach the Corvane service. Try again in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    std::mutex mu;
    std::string sent;
    FakeServer server([&](int fd, const std::string& request) {
      // (Signing in makes the state read the daemon too.)
      if (!request.starts_with("POST /v1/feedback ")) return FakeServer::Write(fd, Reply(404, ""));
      {
        std::lock_guard lock(mu);
        sent = request;
      }
      if (c.status != 0) FakeServer::Write(fd, Reply(c.status, c.body));
    });
    Start(server.Path());
    const int logged_before = Logged("Feedback", "feedback.send_failed err=");
    int dismissed = 0;
    FeedbackSheet sheet(fake_.env(), state_, [&] { ++dismissed; });
    r_.Render(sheet.Render());
    sheet.SetMessage("  it drops\nafter sleep \n");
    r_.Render(sheet.Render());
    ASSERT_TRUE(r_.Press("feedback.send").ok());
    EXPECT_TRUE(sheet.Sending());
    Settle([&] { return !sheet.Sending(); });
    // Trimmed at its ends only; the switch's default sends the diagnostics.
    std::lock_guard lock(mu);
    EXPECT_NE(sent.find(R"("message":"it drops\nafter sleep")"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("include_diagnostics":true)"), std::string::npos);
    EXPECT_EQ(dismissed, c.shown ? 0 : 1);
    EXPECT_EQ(Logged("Feedback", "feedback.send_failed err=") - logged_before, c.shown ? 1 : 0);
    if (c.shown) {
      r_.Render(sheet.Render());
      ASSERT_NE(ui::Find(r_.tree(), "feedback.failure"), nullptr);
      EXPECT_EQ(ui::Find(r_.tree(), "feedback.failure")->text, c.shown);
      // The text stays for another try.
      EXPECT_TRUE(ui::Find(r_.tree(), "feedback.send")->enabled);
      EXPECT_EQ(ui::Find(r_.tree(), "feedback.message")->text, "  it drops\nafter sleep \n");
    }
  }
}

// The editor keeps at most 4000 Unicode scalars (not characters as seen), with a counter from
// 3200 that turns amber at the limit; only a message with more than white space is sent.
TEST_F(FeedbackSheetTest, MessageLimitCounterAndSendRule) {
  Start("/nonexistent-corvane/daemon.sock");
  FeedbackSheet sheet(fake_.env(), state_, [] {});
  const std::string flag = "\U0001F1E8\U0001F1ED";  // two scalars, one character
  const std::string e_acute = "e\u0301";            // the same
  struct Case {
    std::string typed;
    std::size_t kept;     // scalars
    const char* counter;  // none: no counter line
    bool amber;
  };
  const Case cases[] = {
      {std::string(3199, 'a'), 3199, nullptr, false},
      {std::string(3200, 'a'), 3200, "3200 / 4000", false},
      {std::string(5000, 'a'), 4000, "4000 / 4000", true},
      {[&] {
         std::string s;
         for (int i = 0; i < 2001; ++i) s += flag;
         return s;
       }(),
       4000, "4000 / 4000", true},
      {std::string(3999, 'a') + e_acute, 4000, "4000 / 4000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    sheet.SetMessage(c.typed);
    r_.Render(sheet.Render());
    const std::string kept = ui::Find(r_.tree(), "feedback.message")->text;
    EXPECT_EQ(FeedbackSheet::ScalarCount(kept), c.kept);
    EXPECT_TRUE(std::string_view(c.typed).starts_with(kept));
    const ui::Node* counter = ui::Find(r_.tree(), "feedback.counter");
    if (!c.counter) {
      EXPECT_EQ(counter, nullptr);
      continue;
    }
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->text, c.counter);
    EXPECT_EQ(counter->foreground.token() == ui::DashboardPalette::kAmber, c.amber);
  }
  EXPECT_FALSE(FeedbackSheet::CanSend(" \n\t\u00a0", true, false));
  EXPECT_FALSE(FeedbackSheet::CanSend("x", false, false));
  EXPECT_FALSE(FeedbackSheet::CanSend("x", true, true));
  EXPECT_TRUE(FeedbackSheet::CanSend("\nx\n", true, false));
}

// The preview: fetched when first expanded, kept for the sheet (no second request); a failure
// is shown and logged, and the next expansion tries again. A huge summary is cut for display.
TEST_F(FeedbackSheetTest, DiagnosticsPreviewFetchedOncePerSheet) {
  std::atomic<int> requests{0};
  std::atomic<bool> fail{true};
  FakeServer server([&](int fd, const std::string& request) {
    if (!request.starts_with("GET /v1/feedback/diagnostics ")) {
      return FakeServer::Write(fd, Reply(404, ""));
    }
    ++requests;
    FakeServer::Write(fd, fail ? Reply(503, "{}") : Reply(200, R"({"relay":"fra","arch":1})"));
  });
  Start(server.Path());
  FeedbackSheet sheet(fake_.env(), state_, [] {});
  r_.Render(sheet.Render());
  EXPECT_EQ(ui::Find(r_.tree(), "feedback.viewDiagnostics")->a11y_label, "View diagnostic summary");
  ASSERT_TRUE(r_.Press("feedback.viewDiagnostics").ok());
  r_.Render(sheet.Render());
  EXPECT_NE(ui::Find(r_.tree(), "feedback.diagnostics.loading"), nullptr);
  Settle([&] { return sheet.DiagnosticsPreview() != FeedbackSheet::Preview::kLoading; });
  EXPECT_EQ(sheet.DiagnosticsPreview(), FeedbackSheet::Preview::kFailed);
  EXPECT_EQ(Logged("Feedback", "feedback.diagnostics.fetch_failed err="), 1);
  fail = false;
  for (int i = 0; i < 2; ++i) {
    r_.Render(sheet.Render());
    ASSERT_TRUE(r_.Press("feedback.viewDiagnostics").ok());  // Hide
    r_.Render(sheet.Render());
    ASSERT_TRUE(r_.Press("feedback.viewDiagnostics").ok());  // View
    Settle([&] { return sheet.DiagnosticsPreview() == FeedbackSheet::Preview::kLoaded; });
    r_.Render(sheet.Render());
    ASSERT_NE(ui::Find(r_.tree(), "feedback.diagnostics"), nullptr);
    EXPECT_EQ(ui::Find(r_.tree(), "feedback.diagnostics")->text,
              "{\n  \"arch\" : 1,\n  \"relay\" : \"fra\"\n}");
  }
  EXPECT_EQ(requests.load(), 2);

  std::string huge;
  while (huge.size() < 3 * FeedbackSheet::kPreviewLimit) huge += "  \"key\" : \"value\",\n";
  const std::string shown = FeedbackSheet::PreviewText(huge);
  EXPECT_LT(shown.size(), FeedbackSheet::kPreviewLimit + 64);
  EXPECT_TRUE(huge.starts_with(shown.substr(0, shown.rfind('\n'))));
  EXPECT_TRUE(shown.ends_with("more bytes not shown)"));
  EXPECT_EQ(FeedbackSheet::PreviewText("{}"), "{}");
}

using ConnectivityCheckSheetTest = SheetTest;

// The daemon's answers: rows in its order (duplicates kept, no rule above the first), the
// empty list's own text, and the failure text with its one log line; Return is Done.
TEST_F(ConnectivityCheckSheetTest, PhasesFromTheDaemonsAnswers) {
  using Phase = ConnectivityCheckSheet::Phase;
  struct Case {
    int status;
    const char* body;
    Phase phase;
    const char* shown_id;
    const char* shown;
  };
  const Case cases[] = {
      {200,
       R"({"regions":[{"region":"zrh","rttMs":12.5,"ok":true,"home":false},)"
       R"({"region":"fra","rttMs":3,"ok":false,"home":true},)"
       R"({"region":"zrh","rttMs":0.4,"ok":true,"home":false}]})",
       Phase::kFinished, "netcheck.row.0.latency", "13 ms"},
      {200, R"({"regions":[]})", Phase::kFinished, "netcheck.empty",
       "No relay regions to check right now. Connect first, then check again."},
      {503, R"({"ok":false,"code":"x","error":"no"})", Phase::kFailed, "netcheck.failed",
       "Couldn't reach the Corvane service. Try again in a moment."},
      {200, R"({"regions":[{"region":"fra"}]})", Phase::kFailed, "netcheck.failed",
       "Couldn't reach the Corvane service. Try again in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::atomic<int> requests{0};
    FakeServer server([&](int fd, const std::string& request) {
      if (!request.starts_with("GET /v1/netcheck ")) return FakeServer::Write(fd, Reply(404, ""));
      ++requests;
      FakeServer::Write(fd, Reply(c.status, c.body));
    });
    Start(server.Path());
    const int logged_before = Logged("NetCheck", "connectivity_check.failed err=");
    int dismissed = 0;
    ConnectivityCheckSheet sheet(fake_.env(), state_, [&] { ++dismissed; });
    EXPECT_EQ(sheet.CurrentPhase(), Phase::kRunning);
    Settle([&] { return sheet.CurrentPhase() != Phase::kRunning; });
    EXPECT_EQ(sheet.CurrentPhase(), c.phase);
    r_.Render(sheet.Render());
    ASSERT_NE(ui::Find(r_.tree(), c.shown_id), nullptr);
    EXPECT_EQ(ui::Find(r_.tree(), c.shown_id)->text, c.shown);
    EXPECT_EQ(Logged("NetCheck", "connectivity_check.failed err=") - logged_before,
              c.phase == Phase::kFailed ? 1 : 0);
    if (ui::Find(r_.tree(), "netcheck.results")) {
      // The stack of the rows: the nearest one above the first row with more than one child.
      const auto path = ui::PathTo(r_.tree(), "netcheck.row.0");
      const ui::Node* list = nullptr;
      for (auto it = path.rbegin(); it != path.rend() && !list; ++it) {
        if ((*it)->children.size() > 1 && (*it)->kind == ui::Kind::kVStack) list = *it;
      }
      ASSERT_NE(list, nullptr);
      std::vector<ui::Kind> kinds;
      for (const auto& child : list->children) kinds.push_back(child.kind);
      ASSERT_EQ(kinds.size(), 5u);  // row, rule, row, rule, row
      EXPECT_NE(kinds[0], ui::Kind::kRule);
      EXPECT_EQ(kinds[1], ui::Kind::kRule);
      EXPECT_EQ(kinds[3], ui::Kind::kRule);
      EXPECT_EQ(ui::Find(r_.tree(), "netcheck.row.1.latency")->text, "Unreachable");
      EXPECT_NE(ui::Find(r_.tree(), "netcheck.row.1.home"), nullptr);
      EXPECT_EQ(ui::Find(r_.tree(), "netcheck.row.0.home"), nullptr);
      EXPECT_EQ(ui::Find(r_.tree(), "netcheck.row.2.region")->text, "zrh");
      EXPECT_EQ(ui::Find(r_.tree(), "netcheck.row.2.latency")->text, "0 ms");
    }
    // Check Again: running once more, a second request.
    ASSERT_TRUE(r_.Press("netcheck.again").ok());
    EXPECT_EQ(sheet.Attempt(), 1);
    Settle([&] { return sheet.CurrentPhase() != Phase::kRunning; });
    EXPECT_EQ(requests.load(), 2);
    r_.Render(sheet.Render());
    ASSERT_TRUE(r_.SendKey(ui::Key::kReturn).ok());
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(requests.load(), 2);
  }
}

TEST(ConnectivityCheckSheetRulesTest, LatencyTexts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double rtt_ms;
    bool ok;
    const char* shown;
  };
  const Case cases[] = {
      {12.5, true, "13 ms"},
      {12.49, true, "12 ms"},
      {0.4, true, "0 ms"},
      {0.5, true, "1 ms"},
      {-2.5, true, "-3 ms"},
      {12.5, false, "Unreachable"},
      {std::nan(""), true, "Unreachable"},
      {kInf, true, "Unreachable"},
      {-kInf, true, "Unreachable"},
      // 2^63 does not fit once rounded; the largest double below it does.
      {9223372036854775808.0, true, "Unreachable"},
      {9223372036854774784.0, true, "9223372036854774784 ms"},
      {-9223372036854775808.0, true, "-9223372036854775808 ms"},
      {-1e300, true, "Unreachable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectivityCheckSheet::LatencyText({"fra", c.rtt_ms, c.ok, false}), c.shown)
        << c.rtt_ms;
  }
}

}  // namespace
}  // namespace corvane::app::dashboard
