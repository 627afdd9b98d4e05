#pragma once
// The panel's rows of favourite resources and of resources that need attention, in their
// smallest form: one row per resource showing its name. The Resources page's own rows take
// their place once that page exists.

#include <functional>
#include <string>
#include <vector>

#include "app/daemon/records.h"
#include "app/models/time_point.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::menubar {

// One favourite; a click shows the resource (the dashboard's resources page searched for it).
ui::Node FavoriteResourceRow(const daemon::ResourceItem& resource, const state::AppState& state,
                             TimePoint now, bool panel, std::function<void()> show_resource);

// The pending re-authentication challenge and the access about to expire (within 15 minutes
// of now); in the panel a click opens the dashboard's resources page.
std::vector<ui::Node> ResourceAttentionRows(const state::AppState& state, TimePoint now, bool panel,
                                            std::function<void()> open_resources);

}  // namespace corvane::app::menubar
