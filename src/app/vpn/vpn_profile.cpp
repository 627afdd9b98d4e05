/*
 * Finds the folder shared with the tunnel host, and brings a tunnel configuration to the wanted
 * address, settings, purpose and on-demand state. ApplyOnDemandConfig edits the configuration in
 * memory, notes whether anything really differed, and only then goes to the stored preferences,
 * saving first and loading after. A configuration that already matches costs no write, so
 * repeating the call with the same values is cheap.
 */
#include "app/vpn/vpn_profile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "logvalue/logvalue.h"
#include "paths/paths.h"

namespace corvane::app::vpn {

namespace asio = boost::asio;

const std::string& SharedFolderForCurrentUser() {
  static const std::string folder = [] {
    std::string home;
    // An empty HOME counts as unset. If the user database has no home directory either, home stays
    // empty and is passed on like that.
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
    return paths::SharedFolderFor(home);
  }();
  return folder;
}

asio::awaitable<bool> ApplyOnDemandConfig(
    TunnelManager& m, std::string vpn_address,
    const std::optional<tunnelsettings::TunnelSettings>& settings, std::string purpose, bool armed,
    const Logger& log) {
  // Only a configuration with a tunnel-provider protocol carries a provider configuration.
  if (!m.configuration.protocol) co_return false;
  bool changed = false;
  std::optional<std::string> settings_text;
  if (settings) settings_text = settings->Encoded();
  auto& pc = m.configuration.protocol->provider_configuration;
  auto value = [&](const char* key) -> std::optional<std::string> {
    if (!pc) return std::nullopt;
    auto it = pc->find(key);
    if (it == pc->end()) return std::nullopt;
    return it->second;
  };
  // Without settings, settings_text is nullopt and equals a missing key, while a leftover
  // "tunnelSettings" makes the comparison fail and is erased below.
  const bool current = pc && !pc->empty() && value("vpnAddress") == vpn_address &&
                       value("tunnelSettings") == settings_text &&
                       value("tunnelPurpose") == purpose;
  if (!current) {
    // Keys of others are carried over.
    std::map<std::string, std::string> next = pc.value_or(std::map<std::string, std::string>{});
    next["vpnAddress"] = vpn_address;
    if (settings_text) {
      next["tunnelSettings"] = *settings_text;
    } else {
      next.erase("tunnelSettings");
    }
    next["tunnelPurpose"] = purpose;
    pc = std::move(next);
    changed = true;
  }
  auto& rules = m.configuration.on_demand_rules;
  if (!rules || rules->size() != 1) {
    rules = std::vector<extshared::OnDemandRule>{{extshared::OnDemandRule::Action::kConnect}};
    changed = true;
  }
  if (m.configuration.on_demand_enabled != armed) {
    m.configuration.on_demand_enabled = armed;
    changed = true;
  }
  if (!changed) co_return true;
  base::Error err = co_await m.SaveToPreferences();
  if (!err) err = co_await m.LoadFromPreferences();
  if (!err) co_return true;
  log.Error("vpn.on_demand_config.save_failed", {{"err", logvalue::LogValue(err.Message())}});
  // The edits above are already in m.configuration. If they stayed there after a failed save, the
  // next call could find nothing to change and report success for a configuration that was not
  // stored.
  if (base::Error reload = co_await m.LoadFromPreferences()) {
    log.Error("vpn.profile.reload_failed", {{"err", logvalue::LogValue(reload.Message())}});
  }
  co_return false;
}

}  // namespace corvane::app::vpn
