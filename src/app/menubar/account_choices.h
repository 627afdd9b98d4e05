#pragma once
// The saved accounts a signed-out member can continue with, as one rounded group of rows:
// choosing a row hands its profile to the caller; while a switch runs, its row shows a
// spinner and every row is disabled. Profiles added with an auth key cannot be chosen.

#include <functional>
#include <optional>
#include <vector>

#include "app/models/account.h"
#include "ui/node.h"

namespace corvane::app::menubar {

// Row ids: "<id_prefix><profile id>".
ui::Node AccountChoiceList(const std::vector<models::AccountProfile>& profiles,
                           const std::optional<models::AccountProfile>& switching_to,
                           std::function<void(const models::AccountProfile&)> choose,
                           const std::string& id_prefix = "accountChoice.");

}  // namespace corvane::app::menubar
