/*
 * Turns a snapshot of inputs into lists of ui::MenuItem for the account menu and the exit-network
 * menu. Nothing is kept between calls: each Make starts from an empty vector, so a changed state
 * appears only when the caller builds the menu again. Rows go through one small constructor
 * function, and links get a handler that passes their address to the caller's open_url. Callbacks
 * and strings are copied into the items, which therefore don't refer back to the inputs they were
 * built from.
 */
#include "app/menubar/menus.h"

#include <cstdint>
#include <limits>

#include "app/models/platform_words.h"

namespace corvane::app::menubar {

namespace {

using DisplayState = ExitNetworkStatus::DisplayState;

ui::MenuItem Item(std::string id, std::string title, std::function<void()> action,
                  std::string symbol = "", bool enabled = true) {
  ui::MenuItem m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.action = std::move(action);
  m.symbol = std::move(symbol);
  m.enabled = enabled;
  return m;
}

// A disabled line that tells something.
ui::MenuItem Note(std::string id, std::string title, std::string subtitle = "") {
  ui::MenuItem m = Item(std::move(id), std::move(title), nullptr, "", false);
  m.subtitle = std::move(subtitle);
  return m;
}

// Both the callback and the address are held by value, so the handler works after the inputs and
// the config are gone. An unset callback is noticed at the click, which then does nothing instead
// of throwing std::bad_function_call.
std::function<void()> Opening(const std::function<void(const std::string&)>& open_url,
                              std::string url) {
  return [open_url, url = std::move(url)] {
    if (open_url) open_url(url);
  };
}

// Microseconds since the epoch, whatever the clock's own resolution.
std::int64_t Micros(WallTime t) {
  // Clock ticks differ between standard libraries, so both dates are brought to one unit before
  // CompactRemaining subtracts them. A part smaller than a microsecond is dropped.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- Account menu ----

std::vector<AccountMenu::Link> AccountMenu::LearnMoreLinks(const auth::AuthConfig& config) {
  return {
      std::pair<std::string, std::string>{"Contact Support", config.SupportURL()},
      std::pair<std::string, std::string>{"About Corvane", config.AboutURL()},
      std::nullopt,
      std::pair<std::string, std::string>{"Privacy Policy", config.PrivacyURL()},
      std::pair<std::string, std::string>{"Terms of Service", config.TermsURL()},
      std::pair<std::string, std::string>{"Your Privacy Choices", config.PrivacyChoicesURL()},
  };
}

void AccountMenu::AddLearnMoreLinks(std::vector<ui::MenuItem>& menu, const auth::AuthConfig& config,
                                    const std::function<void(const std::string&)>& open_url,
                                    const std::string& id_prefix) {
  // The counter also advances on separators, so with the third entry a separator the ids are
  // link.1, link.2, link.4, link.5 and link.6. An entry inserted in the middle renumbers those
  // after it.
  int n = 0;
  for (const auto& link : LearnMoreLinks(config)) {
    ++n;
    if (!link) {
      menu.push_back(ui::MenuItem::Separator());
      continue;
    }
    menu.push_back(Item(id_prefix + "link." + std::to_string(n), link->first,
                        Opening(open_url, link->second)));
  }
}

ui::MenuItem AccountMenu::LearnMore(const auth::AuthConfig& config,
                                    const std::function<void(const std::string&)>& open_url,
                                    const std::string& id_prefix) {
  // The prefix goes to the parent and to its links alike, so a caller that passes its own prefix
  // gets a whole subtree of distinct ids.
  ui::MenuItem m = Item(
      id_prefix + "learnMore", "Learn More", [] {}, "info.circle");
  AddLearnMoreLinks(m.submenu, config, open_url, id_prefix);
  return m;
}

std::vector<ui::MenuItem> AccountMenu::Make(const Inputs& in, const auth::AuthConfig& config) {
  std::vector<ui::MenuItem> menu;
  int index = 0;
  for (const auto& p : in.accounts) {
    // Profiles are the daemon's; one without an id still gets an id of its own.
    const std::string key = p.id.empty() ? "#" + std::to_string(index) : p.id;
    // Counts every profile, not just those without an id: blank ids at positions 0 and 2 become
    // "#0" and "#2", so they can't collide with each other.
    ++index;
    std::function<void()> action;
    if (!p.current) {
      // The capture copies the whole profile although p is a reference into in.accounts, because
      // the click comes after this loop has ended.
      action = [on_switch = in.on_switch, p] {
        if (on_switch) on_switch(p);
      };
    } else {
      action = [] {};  // choosing the current account does nothing
    }
    ui::MenuItem m = Item("account.profile." + key, p.Title(), std::move(action));
    m.subtitle = p.Detail().value_or("");
    m.checked = p.current;
    // The current profile stays enabled even during a switch, since its action is empty. Another
    // profile needs a user and no switch under way.
    m.enabled = p.current || (p.HasUser() && !in.switching);
    menu.push_back(std::move(m));
  }
  menu.push_back(Item("account.add", "Add Another Account…", in.on_add_account, "", !in.switching));
  menu.push_back(ui::MenuItem::Separator());
  if (!in.panel) {
    ui::MenuItem settings = Item("account.settings", "Settings…", in.on_open_settings, "gearshape");
    settings.shortcut = {",", ui::kCommand};
    menu.push_back(std::move(settings));
  }
  if (in.shows_admin_console) {
    menu.push_back(Item("account.adminConsole", "Admin Console",
                        Opening(in.open_url, config.ConsoleURL()), "safari"));
  }
  // The panel's short form skips this block, so there Sign Out follows Admin Console directly, or
  // the separator after "Add Another Account…" when the console isn't offered.
  if (!in.panel) {
    menu.push_back(ui::MenuItem::Separator());
    menu.push_back(Item("account.download", "Get Corvane for Other Devices",
                        Opening(in.open_url, config.DownloadURL()), "arrow.down.circle"));
    menu.push_back(Item("account.help", "Help", Opening(in.open_url, config.DocsURL()),
                        "questionmark.circle"));
    menu.push_back(
        Item("account.feedback", "Send Feedback…", in.on_send_feedback, "exclamationmark.bubble"));
    menu.push_back(LearnMore(config, in.open_url));
    if (in.manage_plan_url) {
      menu.push_back(Item("account.managePlan", "Manage Plan",
                          Opening(in.open_url, *in.manage_plan_url), "creditcard"));
    }
    menu.push_back(ui::MenuItem::Separator());
  }
  // Unlike adding or choosing an account, signing out is not disabled while a switch is under way.
  menu.push_back(Item("account.signOut", "Sign Out", in.on_sign_out));
  return menu;
}

// ---- Exit-network menu ----

std::string ExitNetworkMenu::CompactRemaining(WallTime until, WallTime now) {
  // The difference in microseconds, held at the 64-bit limits rather than wrapping.
  std::int64_t d = 0;
  // The builtin returns true when the result doesn't fit. Without the clamp, a date at the 64-bit
  // maximum seen from one microsecond before the epoch would wrap to a negative number and read
  // "under a minute" instead of a count of days.
  if (__builtin_sub_overflow(Micros(until), Micros(now), &d)) {
    d = Micros(until) > Micros(now) ? std::numeric_limits<std::int64_t>::max()
                                    : std::numeric_limits<std::int64_t>::min();
  }
  constexpr std::int64_t kSecond = 1'000'000;
  // Units are cut off, not rounded: 119 s gives "1m", 3599 s gives "59m" and 25 hours give "1d". A
  // date already past makes d negative and ends in this first case too.
  if (d < 60 * kSecond) return "under a minute";
  if (d < 3600 * kSecond) return std::to_string(d / (60 * kSecond)) + "m";
  if (d < 86400 * kSecond) return std::to_string(d / (3600 * kSecond)) + "h";
  return std::to_string(d / (86400 * kSecond)) + "d";
}

std::optional<std::string> ExitNetworkMenu::Subtitle(DisplayState state,
                                                     std::optional<WallTime> lease_expires_at,
                                                     const std::optional<std::string>& node_name,
                                                     WallTime now) {
  // Only the active state goes on to the lease text; the other two return at once, whatever lease
  // or node name is given.
  switch (state) {
    case DisplayState::kInactive:
      return "Requested, applying…";
    case DisplayState::kUnavailable:
      return "Exit network unavailable";
    case DisplayState::kActive:
      break;
  }
  if (!lease_expires_at) return std::nullopt;
  // A lease that ends exactly now counts as renewing, so CompactRemaining is called here only for
  // a date still ahead. With 90 minutes left and the node "n1" the result is "via n1, lease renews
  // in 1h"; without a node name it is "Lease renews in 1h".
  const std::string tail = *lease_expires_at > now
                               ? "renews in " + CompactRemaining(*lease_expires_at, now)
                               : std::string("renewing now");
  if (node_name) return "via " + *node_name + ", lease " + tail;
  return "Lease " + tail;
}

std::pair<std::string, std::string> ExitNetworkMenu::EmptyNote(
    const std::optional<std::string>& reason) {
  // Only two reasons have their own text. An absent reason or one not known here falls through to
  // the general note at the end.
  if (reason == "plan_not_included") {
    return {"Exit networks aren't in your plan", "Ask your admin to upgrade to use exit networks."};
  }
  if (reason == "none_available") {
    return {"No exit networks available", "Ask your admin for access to an exit network."};
  }
  return {"No exit networks yet", "Exit networks are added in the Admin Console."};
}

std::vector<ui::MenuItem> ExitNetworkMenu::Make(const Inputs& in) {
  std::vector<ui::MenuItem> menu;
  // An empty id stands for Direct, which is why the first choice below passes "" as its network id
  // and is checked when nothing else is requested.
  const std::string& requested = in.status.requested_network_id;
  const bool choosable = !in.switching && !in.loading;
  auto choice = [&](std::string id, std::string network_id, std::string title,
                    std::optional<std::string> subtitle) {
    // The comparison uses the id requested when the menu was built, copied into the handler. A
    // menu still open after the request has changed goes on comparing with the earlier id.
    std::function<void()> action = [on_select = in.on_select, network_id, requested] {
      // The network already requested is not asked for again.
      if (network_id != requested && on_select) on_select(network_id);
    };
    ui::MenuItem m = Item(std::move(id), std::move(title), std::move(action), "", choosable);
    m.subtitle = subtitle.value_or("");
    // If the requested id is neither empty nor in the available list, no row is checked.
    m.checked = network_id == requested;
    return m;
  };
  menu.push_back(
      choice("exit.direct", "", "Direct",
             "Internet traffic leaves from " + std::string(models::words::kThisComputer)));
  // The display state, node name and lease describe the requested network alone, so the other rows
  // get no subtitle.
  for (const auto& n : in.status.available) {
    std::optional<std::string> subtitle;
    if (n.id == requested) {
      subtitle = Subtitle(in.display_state, in.lease_expires_at, in.node_name, in.now);
    }
    menu.push_back(choice("exit.network." + n.id, n.id, n.name, std::move(subtitle)));
  }
  // A list that is present is kept through a reload: loading merely disables its rows, and a
  // failed load adds a note beneath them. The loading and retry lines further down are for an
  // empty list.
  if (!in.status.available.empty()) {
    if (in.load_failed) {
      menu.push_back(ui::MenuItem::Separator());
      menu.push_back(Note("exit.note.refreshFailed", "Couldn't refresh exit networks.",
                          "Showing the last known list."));
    }
    return menu;
  }
  menu.push_back(ui::MenuItem::Separator());
  // Loading is tested before failure, so a new attempt shows the loading note even if load_failed
  // is still set from the last one.
  if (in.loading) {
    menu.push_back(Note("exit.note.loading", "Loading exit networks…"));
  } else if (in.load_failed) {
    menu.push_back(Note("exit.note.loadFailed", "Couldn't load exit networks"));
    menu.push_back(Item("exit.retry", "Try Again", in.on_retry, "", !in.switching));
  } else {
    auto [title, subtitle] = EmptyNote(in.status.unavailable_reason);
    menu.push_back(Note("exit.note.empty", std::move(title), std::move(subtitle)));
  }
  return menu;
}

}  // namespace corvane::app::menubar
