// The state as JSON for the headless program: the account, the daemon's health and gates,
// the lists, and the texts the user would read.

#include <boost/json.hpp>
#include <chrono>

#include "app/app_lookup.h"
#include "app/display/resources.h"
#include "app/models/activity.h"
#include "app/state/app_state.h"
#include "base/format.h"

namespace corvane::app::state {

namespace {
namespace json = boost::json;

// A value outside the list gives an empty string and the dump goes on. The other switch-based name
// functions below do the same.
const char* AccountName(AccountState::Kind k) {
  switch (k) {
    case AccountState::Kind::kSignedOut:
      return "signedOut";
    case AccountState::Kind::kSigningIn:
      return "signingIn";
    case AccountState::Kind::kSignedIn:
      return "signedIn";
    case AccountState::Kind::kTokenRefreshing:
      return "tokenRefreshing";
    case AccountState::Kind::kTokenExpired:
      return "tokenExpired";
  }
  return "";
}

// Names the case alone. Unlike ConnectionText in the log, which packs mode and message into one
// string, DumpStateJson writes those under keys of their own.
const char* ConnectionName(ConnectionState::Kind k) {
  switch (k) {
    case ConnectionState::Kind::kIdle:
      return "idle";
    case ConnectionState::Kind::kConnecting:
      return "connecting";
    case ConnectionState::Kind::kConnected:
      return "connected";
    case ConnectionState::Kind::kDisconnected:
      return "disconnected";
    case ConnectionState::Kind::kError:
      return "error";
  }
  return "";
}

// The same words as DaemonText writes to the log, so a dump and a log can be compared; they differ
// in the fallback, which is "unreachable" there and empty here.
const char* DaemonName(DaemonState s) {
  switch (s) {
    case DaemonState::kUnreachable:
      return "unreachable";
    case DaemonState::kStarting:
      return "starting";
    case DaemonState::kRunning:
      return "running";
    case DaemonState::kStopping:
      return "stopping";
  }
  return "";
}

json::object SystemExtensionJson(const SystemExtensionState& e) {
  using K = SystemExtensionState::Kind;
  // Indexed by the enum's value, so the order here has to match the declaration of Kind: value 2
  // reads "active". A case inserted in the middle shifts the names after it, and one added at the
  // end without a name here reads past the array.
  const char* names[] = {"activating", "needsApproval", "active", "rebootRequired", "failed"};
  json::object o{{"state", names[static_cast<int>(e.kind)]}};
  // The key is left out in the other states, not written as null.
  if (e.kind == K::kFailed) o["message"] = e.message;
  return o;
}

json::object VPNProfileJson(const VPNProfileState& p) {
  using K = VPNProfileState::Kind;
  // The same rule of order as in SystemExtensionJson: here value 3 has to be the declined case,
  // the one that carries a message.
  const char* names[] = {"unknown", "installing", "installed", "declined"};
  json::object o{{"state", names[static_cast<int>(p.kind)]}};
  if (p.kind == K::kDeclined) o["message"] = p.message;
  return o;
}

// A fixed word for programs to test; the text for people goes into authFailureMessage beside it.
const char* FailureName(AuthFailure::Kind k) {
  switch (k) {
    case AuthFailure::Kind::kExchangeFailed:
      return "exchangeFailed";
    case AuthFailure::Kind::kDeviceLimitReached:
      return "deviceLimitReached";
    case AuthFailure::Kind::kDeviceBlocked:
      return "deviceBlocked";
    case AuthFailure::Kind::kMfaRequired:
      return "mfaRequired";
    case AuthFailure::Kind::kAuthenticationExpired:
      return "authenticationExpired";
    case AuthFailure::Kind::kDeviceDoesNotMeetPolicy:
      return "deviceDoesNotMeetPolicy";
    case AuthFailure::Kind::kKeychainWriteFailed:
      return "keychainWriteFailed";
  }
  return "";
}

// The cases include signingIn and signedOut, so a terminalState that is not null does not by
// itself mean a failure.
const char* TerminalName(TerminalState::Kind k) {
  using K = TerminalState::Kind;
  switch (k) {
    case K::kUpdateRequired:
      return "updateRequired";
    case K::kDeviceLimitReached:
      return "deviceLimitReached";
    case K::kSignInFailed:
      return "signInFailed";
    case K::kBlocked:
      return "blocked";
    case K::kTenantSuspended:
      return "tenantSuspended";
    case K::kAccountDisabled:
      return "accountDisabled";
    case K::kServiceUnavailable:
      return "serviceUnavailable";
    case K::kPolicyMFA:
      return "policyMFA";
    case K::kPolicyDevice:
      return "policyDevice";
    case K::kSessionExpired:
      return "sessionExpired";
    case K::kSigningIn:
      return "signingIn";
    case K::kSignedOut:
      return "signedOut";
  }
  return "";
}

// A missing text becomes null and the key stays in the object. An empty string stays an empty
// string, so a reader can tell the two apart.
json::value Opt(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

const char* IndicatorName(display::ResourceRowIndicator i) {
  switch (i) {
    case display::ResourceRowIndicator::kReady:
      return "ready";
    case display::ResourceRowIndicator::kAttention:
      return "attention";
    case display::ResourceRowIndicator::kBlocked:
      return "blocked";
  }
  return "";
}

// This is the mode of a single device's link, a different enum from the tunnel's ConnectMode: a
// device reads "direct" where the tunnel reads "p2p".
const char* ModeName(models::ConnectionMode m) {
  switch (m) {
    case models::ConnectionMode::kDirect:
      return "direct";
    case models::ConnectionMode::kRelay:
      return "relay";
    case models::ConnectionMode::kConnecting:
      return "connecting";
  }
  return "";
}

// The devices in display order with the texts of their rows.
json::array DeviceRows(const std::vector<DeviceNode>& devices, TimePoint now) {
  json::array out;
  // Rows follow the display order, while deviceNodes in DumpStateJson keeps the order of the
  // stored list. The node id is what links an entry in one to its row in the other.
  for (const auto& d : models::OnlineFirst(devices)) {
    auto badge = DeviceNode::RoleBadge(d);
    // Boost.JSON turns a braced list into an object when each element is a pair that begins with a
    // string, so this appends one object per device. An element of another shape would turn the
    // whole list into an array.
    out.push_back(
        {{"nodeID", d.node_id},
         {"name", d.DisplayName()},
         {"link", d.LinkSummary(now)},
         {"status", d.StatusText(now)},
         {"icon", d.OsIconName()},
         {"badge", badge ? json::value(*badge) : json::value(nullptr)},
         {"canPing", d.CanPing()},
         {"connectionMode",
          d.connection_mode ? json::value(ModeName(*d.connection_mode)) : json::value(nullptr)},
         {"latencyMs", d.latency_ms ? json::value(*d.latency_ms) : json::value(nullptr)}});
  }
  return out;
}

// Builds one row from the same status object for note, indicator and action, so these cannot
// contradict each other. The pending requests and the second-factor enrolment are read from the
// state because they influence that status.
json::object ResourceRow(const ResourceItem& r, const AppState& s, TimePoint now) {
  json::object row{{"id", r.id}, {"name", r.name}};
  auto status = display::RowStatus(r, now, s.pending_resource_requests.Get().contains(r.id),
                                   s.mfa_enrolled.Get());
  // A resource without a status has just id, name and a null note. The keys urgent, indicator,
  // dimmed and action are absent, so a reader has to allow for that.
  if (!status) {
    row["note"] = nullptr;
    return row;
  }
  auto note = status->GetNote();
  row["note"] = note ? json::value(note->text) : json::value(nullptr);
  // Without a note this is false, not null, so it can be read as a plain boolean whenever a status
  // exists.
  row["urgent"] = note && note->urgent;
  row["indicator"] = IndicatorName(status->Indicator());
  row["dimmed"] = status->IsDimmed();
  // Independent of the note: a row may have a note and no action, or the reverse.
  auto action = status->PrimaryAction();
  row["action"] = action ? json::value(action->Title()) : json::value(nullptr);
  return row;
}

// GetSections decides which resource goes where, from the list and the favourite ids; this
// function just turns the result into JSON. Offline sites appear by name alone, without rows for
// their resources.
json::object ResourceSections(const AppState& s, TimePoint now) {
  const auto sections =
      display::ResourceDisplay::GetSections(s.resources.Get(), s.favorite_resource_ids.Get());
  // Favourites, groups and background all go through this one lambda, so a row has the same shape
  // in each section.
  auto rows = [&](const std::vector<ResourceItem>& items) {
    json::array a;
    for (const auto& r : items) a.push_back(ResourceRow(r, s, now));
    return a;
  };
  json::array groups;
  for (const auto& g : sections.groups) {
    // The site may be null, which marks a group that belongs to no named site.
    groups.push_back({{"site", Opt(g.site)}, {"online", g.online}, {"items", rows(g.items)}});
  }
  json::array offline;
  for (const auto& site : sections.offline_sites) offline.push_back(json::value(site));
  return {{"favorites", rows(sections.favorites)},
          {"groups", std::move(groups)},
          {"background", rows(sections.background)},
          {"offlineSites", std::move(offline)}};
}

// The Activity page's groups, with the traffic records' applications and host names.
json::array ActivityGroups(const AppState& s) {
  // Built once from the traffic records and then asked per connection, by one callback for the
  // application and by another for the host.
  const models::ProxyAttribution proxy(s.app_traffic.Get());
  // One resolver serves both the grouping and the output below, so a group goes by the same name
  // in both.
  AppIdentityResolver names(nullptr);
  // Stays empty: the dump knows no applications in advance, so the traffic records are the one
  // source of an application that it hands to App.
  const std::set<std::string> known;
  auto groups = models::ActivityRows::Build(
      s.connections.Get(),
      [&](const ConnectionEntry& c) {
        return models::ActivityRows::App(std::nullopt, proxy.App(c), known);
      },
      [&](const ConnectionEntry& c) { return proxy.Host(c); },
      [&](const std::string& app) { return names.DisplayName(app); }, "");
  json::array out;
  // Build returns groups that hold their rows; the two loops copy that nesting into JSON and keep
  // its order.
  for (const auto& g : groups) {
    json::array rows;
    for (const auto& r : g.rows) {
      // Sent and received are formatted texts, not numbers, so they suit reading and not adding
      // up. The totals of the group come from its own methods below.
      rows.push_back({{"id", r.id},
                      {"device", r.device},
                      {"address", r.address},
                      {"note", r.Note()},
                      {"detail", r.Detail()},
                      {"sent", models::ByteFormat::Bytes(r.TxBytes())},
                      {"received", models::ByteFormat::Bytes(r.RxBytes())}});
    }
    // The rows are moved in, which is fine because each group starts with a new array.
    out.push_back({{"app", g.app},
                   {"name", names.DisplayName(g.app)},
                   {"connections", g.ConnectionCount()},
                   {"sent", models::ByteFormat::Bytes(g.TxBytes())},
                   {"received", models::ByteFormat::Bytes(g.RxBytes())},
                   {"rows", std::move(rows)}});
  }
  return out;
}

// For a failed result ResourceRequestsAndSignIn adds two more keys; the other two results stand
// alone.
const char* RequestResultName(AccessRequestRecord::Result r) {
  switch (r) {
    case AccessRequestRecord::Result::kApproved:
      return "approved";
    case AccessRequestRecord::Result::kPending:
      return "pending";
    case AccessRequestRecord::Result::kFailed:
      return "failed";
  }
  return "";
}

// The account's tenant, favourites, requests waiting for a decision with the last request's
// outcome, and the sign-in a resource asks for.
void ResourceRequestsAndSignIn(json::object& o, const AppState& s) {
  const auto& context = s.account_context.Get();
  // Null as a whole when there is no context, so the keys inside can be relied on once the object
  // is there.
  o["accountContext"] = context ? json::value({{"tenantId", context->tenant_id},
                                               {"tenantName", context->tenant_name},
                                               {"workspaceKind", context->workspace_kind},
                                               {"isAdmin", context->IsAdmin()}})
                                : json::value(nullptr);
  // Asked of the state, not worked out here from isAdmin, so the dump follows the rule that the
  // state applies.
  o["showsAdminConsole"] = s.ShowsAdminConsole();
  json::array favorites, pending;
  for (const auto& id : s.favorite_resource_ids.Get()) favorites.push_back(json::value(id));
  for (const auto& id : s.pending_resource_requests.Get()) pending.push_back(json::value(id));
  o["favoriteResourceIDs"] = std::move(favorites);
  o["pendingResourceRequests"] = std::move(pending);
  const auto& last = s.last_access_request.Get();
  // A result is shown under the account generation it was recorded for. A record from generation 4
  // is written as null once the state is at 5, so an old outcome does not appear under a newer
  // account.
  if (last && last->account_generation == s.exit_network_account_generation.Get()) {
    json::object r{{"resourceID", last->resource_id}, {"result", RequestResultName(last->result)}};
    // The failure may be null although the request failed, when no error object was kept; the text
    // is written in either case.
    if (last->result == AccessRequestRecord::Result::kFailed) {
      r["failure"] = last->failure ? json::value(last->failure->what()) : json::value(nullptr);
      r["text"] = last->failure_text;
    }
    o["lastAccessRequest"] = std::move(r);
  } else {
    o["lastAccessRequest"] = nullptr;
  }
  const auto& challenge = s.resource_authentication_challenge.Get();
  o["resourceAuthenticationChallenge"] =
      challenge ? json::value({{"resourceId", challenge->resource_id},
                               {"resourceName", challenge->resource_name},
                               {"reason", challenge->reason}})
                : json::value(nullptr);
  // Three values: true, false, and null when the enrolment is not known. Null must not be read as
  // false.
  const auto& enrolled = s.mfa_enrolled.Get();
  o["mfaEnrolled"] = enrolled ? json::value(*enrolled) : json::value(nullptr);
  // Written as the title the user reads, not as a case name, so a change of wording changes the
  // dump.
  const auto kind = s.GetResourceReauthentication();
  o["resourceReauthentication"] =
      kind ? json::value(display::ReauthenticationTitle(*kind)) : json::value(nullptr);
  o["resourceReauthenticationInFlight"] = s.resource_reauthentication_in_flight.Get();
  o["reauthenticatingResourceID"] = Opt(s.reauthenticating_resource_id.Get());
}

// The exit networks as the panel and its menu see them.
json::object ExitNetworksJson(const AppState& s) {
  const ExitNetworkStatus& st = s.exit_network_status.Get();
  json::array available;
  for (const auto& n : st.available) available.push_back({{"id", n.id}, {"name", n.name}});
  const ExitNetworkFact fact = s.GetExitNetworkFact();
  // Indexed by the display state's value, so the order has to match that enum, as with the other
  // name arrays in the dump.
  static constexpr const char* kDisplay[] = {"inactive", "active", "unavailable"};
  // The requested network is written as it stands and the effective one is null when the status
  // has none, so the two can differ. After a failed apply, CompleteExitNetworkApplication leaves
  // applyPending false with a text in applyError; after a good one both are cleared. OnConnection
  // resets switchFailed on each real change of the connection, so it speaks of the current one.
  json::object o{
      {"status", st.status},
      {"requested", st.requested_network_id},
      {"available", std::move(available)},
      {"effective", st.effective ? json::value(st.effective->network_id) : json::value(nullptr)},
      {"unavailableReason", Opt(st.unavailable_reason)},
      {"displayState", kDisplay[static_cast<int>(s.ExitNetworkDisplayState())]},
      {"fact", {{"text", fact.text}, {"attention", fact.attention}, {"busy", fact.busy}}},
      {"nodeName", Opt(s.ExitNetworkNodeName())},
      {"loading", s.ExitNetworksLoading()},
      {"loadFailed", s.exit_networks_load_failed.Get()},
      {"switchingID", Opt(s.exit_network_switching_id.Get())},
      {"switchFailed", s.exit_network_switch_failed.Get()},
      {"applyPending", s.exit_network_apply_pending.Get()},
      {"applyError", Opt(s.exit_network_apply_error.Get())},
  };
  return o;
}

// The update check, the download and the settings row's texts.
json::object UpdateJson(const AppState& s, TimePoint now) {
  using UK = models::SoftwareUpdateState::Kind;
  using DK = models::UpdateDownloadState::Kind;
  // All three arrays are indexed by enum values and must keep the order of their enums. Those
  // orders differ: idle is third among the update states and last among the download states, so a
  // list cannot be reused for the other.
  const char* update_names[] = {"available", "required", "idle", "checking", "upToDate", "failed"};
  const char* download_names[] = {"downloading", "verifying", "readyToInstall", "failed", "idle"};
  const char* failure_names[] = {"download", "verification", "ineffective"};
  const auto& update = s.software_update.Get();
  json::object check{{"state", update_names[static_cast<int>(update.kind)]}};
  // The other states write no version key, so a reader has to look at the state first.
  if (update.kind == UK::kAvailable || update.kind == UK::kRequired) {
    check["version"] = update.package.version;
  }
  const auto& d = s.update_download.Get();
  json::object download{{"state", download_names[static_cast<int>(d.kind)]},
                        {"statusText", Opt(d.StatusText())},
                        {"progressText", Opt(d.ProgressText())},
                        {"buttonTitle", Opt(d.ButtonTitle())}};
  // Unlike the check above, the version is written here for a failed download too; idle is the one
  // state without it.
  if (d.kind != DK::kIdle) download["version"] = d.package.version;
  // Raw numbers for programs, next to progressText, which holds the same progress in words.
  if (d.kind == DK::kDownloading) {
    download["received"] = d.received;
    download["total"] = d.total;
  }
  if (d.kind == DK::kReadyToInstall) download["file"] = d.file;
  // The failure is used as an index in this state alone, since in the others it says nothing about
  // the download.
  if (d.kind == DK::kFailed) download["failure"] = failure_names[static_cast<int>(d.failure)];
  const auto& requirement = s.update_requirement.Get();
  const auto& last = s.last_update_check.Get();
  const std::string current = s.UpdateCurrentVersion();
  // Resolved from the same update, download, last check and time that are written out here, so the
  // row can be compared with its causes inside one dump.
  const auto row = models::SoftwareUpdateRow::Resolve(update, d, current, last, now);
  json::object row_json{{"title", row.title},
                        {"detail", Opt(row.detail)},
                        {"buttonTitle", Opt(row.button_title)},
                        {"prominent", row.is_prominent},
                        {"disabled", row.is_disabled}};
  // Two levels of absence: without progress the key is missing, and progress of unknown extent has
  // the key with a null fraction.
  if (row.progress) {
    row_json["progress"] = {
        {"fraction",
         row.progress->fraction ? json::value(*row.progress->fraction) : json::value(nullptr)},
        {"text", Opt(row.progress->text)}};
  }
  return {
      {"currentVersion", current},
      {"check", std::move(check)},
      {"lastChecked", last ? json::value(base::FormatRFC3339(*last)) : json::value(nullptr)},
      {"requirement", requirement ? json::value({{"minimumVersion", requirement->minimum_version},
                                                 {"currentVersion", requirement->current_version},
                                                 {"version", requirement->package.version}})
                                  : json::value(nullptr)},
      {"download", std::move(download)},
      {"row", std::move(row_json)}};
}

}  // namespace

// Reads the clock once and passes it on. The other overload takes the time from its caller, so
// equal state and equal time give equal relative texts.
std::string DumpStateJson(const AppState& s) {
  return DumpStateJson(
      s, std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// Boost.JSON keeps the order of insertion, so the keys appear in the text in the order they are
// set here. The one time passed in goes to the device rows, the resources and the update, so all
// are judged at the same moment.
std::string DumpStateJson(const AppState& s, TimePoint now) {
  json::object o;
  const AccountState& account = s.account.Get();
  json::object a{{"state", AccountName(account.kind)}};
  // Whether a user is present decides, not the account's case; without one, subject and email are
  // left out.
  if (account.user) {
    a["subject"] = account.user->subject;
    a["email"] = account.user->email;
  }
  o["account"] = std::move(a);
  const ConnectionState& c = s.connection.Get();
  json::object conn{{"state", ConnectionName(c.kind)}};
  // The mode has a meaning while a tunnel is up or coming up, so the key is missing otherwise. As
  // in the log, a mode other than kP2p reads "relay".
  if (c.IsConnected() || c.IsConnecting()) {
    conn["mode"] = c.mode == models::ConnectMode::kP2p ? "p2p" : "relay";
  }
  if (c.kind == ConnectionState::Kind::kError) conn["message"] = c.message;
  o["connection"] = std::move(conn);
  o["daemon"] = DaemonName(s.daemon.Get());
  o["vpnGatesInFlight"] = s.vpn_gates_in_flight.Get();
  o["daemonReachableForDisplay"] = s.daemon_reachable_for_display.Get();
  o["daemonNeedsReauth"] = s.daemon_needs_reauth.Get();
  o["daemonBlocked"] = s.daemon_blocked.Get();
  o["daemonTenantSuspended"] = s.daemon_tenant_suspended.Get();
  o["daemonAccountDisabled"] = s.daemon_account_disabled.Get();
  o["signInPolicyReason"] = s.sign_in_policy_reason.Get();
  // The two keys belong together and are null together: the first is a fixed word, the second the
  // message for the user.
  const auto& failure = s.auth_failure.Get();
  o["authFailure"] = failure ? json::value(FailureName(failure->kind)) : json::value(nullptr);
  o["authFailureMessage"] = failure ? json::value(failure->Message()) : json::value(nullptr);
  // Worked out by the state from its other values, so it can be checked against the daemon flags
  // and the failure written above.
  if (auto t = s.GetTerminalState()) {
    o["terminalState"] = {
        {"state", TerminalName(t->kind)}, {"title", t->Title()}, {"detail", t->Detail()}};
  } else {
    o["terminalState"] = nullptr;
  }
  // These texts come from the state's own methods and are not put together here, so the dump
  // cannot drift away from what they return.
  o["statusTitle"] = s.StatusTitle();
  o["statusSubtitle"] = s.StatusSubtitle();
  const StatusSummary summary = s.GetStatusSummary();
  o["statusSummary"] = {
      {"title", summary.title},
      {"detail", summary.detail},
      {"action", summary.action ? json::value(StatusSummary::ActionTitle(*summary.action))
                                : json::value(nullptr)}};
  // Includes the member's pending request, so it can be true while the connection above still
  // reads idle, just after a switch-on.
  o["connectionToggleOn"] = s.ConnectionToggleOn();
  o["connectionToggleDisabledReason"] = Opt(s.ConnectionToggleDisabledReason());
  o["localAddressForDisplay"] = Opt(s.LocalAddressForDisplay());
  json::array profiles;
  for (const auto& p : s.profiles.Get()) {
    profiles.push_back({{"id", p.id},
                        {"account", p.account},
                        {"email", p.email},
                        {"tenantName", p.tenant_name},
                        {"overlayIPv4", p.overlay_ipv4},
                        {"current", p.current}});
  }
  o["profiles"] = std::move(profiles);
  // While this is not null, connectionToggleOn above repeats its reconnects value, whatever the
  // connection is doing.
  const auto& change = s.account_switch.Get();
  o["accountSwitch"] =
      change ? json::value({{"target", change->target.account}, {"reconnects", change->reconnects}})
             : json::value(nullptr);
  // The plain data of each device; the list under devices, made from the same source, adds the
  // texts of the rows.
  json::array devices;
  for (const auto& d : s.device_nodes.Get()) {
    devices.push_back({{"nodeID", d.node_id},
                       {"hostname", d.hostname},
                       {"ipAddress", d.ip_address},
                       {"isOnline", d.is_online},
                       {"isLocalDevice", d.is_local_device}});
  }
  o["deviceNodes"] = std::move(devices);
  o["devices"] = DeviceRows(s.device_nodes.Get(), now);
  // An empty list is ambiguous, and these two flags settle it: loaded and empty is a different
  // case from not loaded or failed. Resources follow the same pattern.
  o["devicesLoaded"] = s.devices_loaded.Get();
  o["devicesLoadFailed"] = s.devices_load_failed.Get();
  json::array resources;
  for (const auto& r : s.resources.Get()) {
    // The address is written here and not in resourceSections, whose rows share the id.
    resources.push_back({{"id", r.id}, {"name", r.name}, {"address", r.address}});
  }
  o["resources"] = std::move(resources);
  o["resourceSections"] = ResourceSections(s, now);
  o["resourcesLoaded"] = s.resources_loaded.Get();
  o["resourcesLoadFailed"] = s.resources_load_failed.Get();
  o["resourcesEndpointAvailable"] = s.resources_endpoint_available.Get();
  ResourceRequestsAndSignIn(o, s);
  // The count alone; the single connections appear grouped by application under activity. The same
  // goes for appTraffic.
  o["connections"] = s.connections.Get().size();
  o["connectionsLoaded"] = s.connections_loaded.Get();
  o["appTraffic"] = s.app_traffic.Get().size();
  o["activity"] = ActivityGroups(s);
  // The same value as status inside exitNetworks, offered at the top level as well, so both have
  // to come from the same field.
  o["exitNetworkStatus"] = s.exit_network_status.Get().status;
  o["exitNetworks"] = ExitNetworksJson(s);
  o["update"] = UpdateJson(s, now);
  o["secureDNS"] = {{"title", s.SecureDNSHealthTitle()}, {"value", s.SecureDNSShortValue()}};
  o["isNetworkAvailable"] = s.is_network_available.Get();
  // Written as the enum's number, so a new order of the pages changes the meaning of the dump.
  // Null means that no page is set, which differs from page 0.
  const auto& page = s.onboarding_page.Get();
  o["onboardingPage"] = page ? json::value(static_cast<int>(*page)) : json::value(nullptr);
  o["onboardingCompleted"] = s.onboarding_completed.Get();
  o["systemExtension"] = SystemExtensionJson(s.system_extension.Get());
  o["vpnProfile"] = VPNProfileJson(s.vpn_profile.Get());
  // Gives compact text on one line, without indentation.
  return json::serialize(o);
}

}  // namespace corvane::app::state
