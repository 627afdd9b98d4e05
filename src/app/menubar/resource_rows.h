#pragma once
// The rows that tell the member about resources outside the Resources page: a favourite (in the
// panel and on Home), the resources that need an action now (the re-authentication a resource
// asks for, then access that ends within 15 minutes), and the banner under a page's title for
// that re-authentication. Each reads the state for the moment it is given (callers pass a time
// that moves on by the minute).

#include <functional>
#include <string>
#include <vector>

#include "app/daemon/records.h"
#include "app/models/time_point.h"
#include "ui/node.h"

namespace corvane::app {
class UrlOpener;
}  // namespace corvane::app

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::menubar {

// One favourite. A click opens a web resource that is usable now in the browser (through
// opener; without one, or for any other resource, show_resource is called); disabled while not
// connected. Its context menu removes the favourite.
ui::Node FavoriteResourceRow(const daemon::ResourceItem& resource, state::AppState& state,
                             TimePoint now, bool panel, std::function<void()> show_resource,
                             UrlOpener* opener = nullptr);

// The pending re-authentication (with its Sign In / Verify / Set up MFA, or Cancel while the
// browser sign-in runs), then the access about to end; the latter's button calls
// open_resources. Nothing when neither exists.
std::vector<ui::Node> ResourceAttentionRows(state::AppState& state, TimePoint now, bool panel,
                                            std::function<void()> open_resources);

// The banner for the pending re-authentication; none without one.
std::optional<ui::Node> ResourceAuthenticationBanner(state::AppState& state);

}  // namespace corvane::app::menubar
