#pragma once
// The account menu (the panel's short form and the dashboard's full one) and the exit-network
// menu, as menu items built afresh from the state each time: every item carries its own
// action and an explicit enabled flag. Titles and subtitles are plain text.
//
//   node = ui::Menu("panel.exitNetwork", label, ExitNetworkMenu::Make(inputs));

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/auth/auth_config.h"
#include "app/daemon/records.h"
#include "app/models/account.h"
#include "ui/node.h"

namespace corvane::app::menubar {

using daemon::ExitNetworkStatus;
using models::AccountProfile;
using WallTime = std::chrono::system_clock::time_point;

class AccountMenu {
 public:
  struct Inputs {
    std::vector<AccountProfile> accounts;  // in this order
    bool switching = false;                // an account switch is under way
    std::optional<std::string> manage_plan_url;
    bool shows_admin_console = false;
    bool panel = false;  // the panel's short form
    std::function<void()> on_open_settings;
    std::function<void(const AccountProfile&)> on_switch;
    std::function<void()> on_add_account;
    std::function<void()> on_send_feedback;
    std::function<void()> on_sign_out;
    // Opens an outside page in the browser.
    std::function<void(const std::string& url)> open_url;
  };
  // Ids start with "account.": "account.profile.<profile id>", "account.add",
  // "account.settings", "account.adminConsole", "account.download", "account.help",
  // "account.feedback", "account.learnMore" (its links "account.link.<n>"),
  // "account.managePlan", "account.signOut".
  static std::vector<ui::MenuItem> Make(const Inputs& in, const auth::AuthConfig& config);

  // The support and legal links, shared with the main menu's Help menu; none stands for a
  // separator.
  using Link = std::optional<std::pair<std::string, std::string>>;
  static std::vector<Link> LearnMoreLinks(const auth::AuthConfig& config);
  // "Learn More" with the links as its submenu.
  static ui::MenuItem LearnMore(const auth::AuthConfig& config,
                                const std::function<void(const std::string&)>& open_url,
                                const std::string& id_prefix = "account.");
  static void AddLearnMoreLinks(std::vector<ui::MenuItem>& menu, const auth::AuthConfig& config,
                                const std::function<void(const std::string&)>& open_url,
                                const std::string& id_prefix = "account.");
};

class ExitNetworkMenu {
 public:
  struct Inputs {
    ExitNetworkStatus status;
    ExitNetworkStatus::DisplayState display_state = ExitNetworkStatus::DisplayState::kInactive;
    std::optional<std::string> node_name;
    std::optional<WallTime> lease_expires_at;
    bool loading = false;
    bool load_failed = false;
    bool switching = false;  // an exit-network change or an account switch is under way
    WallTime now;
    std::function<void(const std::string& network_id)> on_select;
    std::function<void()> on_retry;
  };
  // Ids start with "exit.": "exit.direct", "exit.network.<id>", "exit.retry" and the notes
  // "exit.note.*".
  static std::vector<ui::MenuItem> Make(const Inputs& in);
  // The requested network's second line.
  static std::optional<std::string> Subtitle(ExitNetworkStatus::DisplayState state,
                                             std::optional<WallTime> lease_expires_at,
                                             const std::optional<std::string>& node_name,
                                             WallTime now);
  // The note shown when no exit network is listed: title and subtitle.
  static std::pair<std::string, std::string> EmptyNote(const std::optional<std::string>& reason);
  // The time left until a date, short: "under a minute", "59m", "23h", "1d". Any pair of
  // dates, however far apart, gives one of these.
  static std::string CompactRemaining(WallTime until, WallTime now);
};

}  // namespace corvane::app::menubar
