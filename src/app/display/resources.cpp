/*
 * Turns resource records and their access state into what a resource list shows: row status, note,
 * indicator and action, search matches, sorted site sections, expiry texts and kubeconfig
 * messages. RowStatus picks a status kind, and the methods of ResourceRowStatus derive the note,
 * indicator, dimming and action from it. Sorting and grouping work on pointers into a vector of
 * items, which must stay unchanged until the results are copied or moved out. Expiry decisions
 * share SecondsBetween, which works in microseconds and reports overflow. Nothing here keeps state
 * between calls; the current time is passed in.
 */
#include "app/display/resources.h"

#include <algorithm>
#include <unordered_map>

#include "app/models/platform_words.h"
#include "app/text/text.h"

namespace corvane::app::display {
namespace {

using daemon::ResourceAccessState;
using K = ResourceRowStatus::Kind;

ResourceRowStatus Of(K kind) {
  ResourceRowStatus s;
  s.kind = kind;
  return s;
}

ResourceRowStatus RequestAccess(std::optional<std::string> note) {
  ResourceRowStatus s = Of(K::kRequestAccess);
  s.note = std::move(note);
  return s;
}

bool HasSite(const ResourceItem& item) {
  return item.site && !item.site->empty();
}

// Gives the signed distance in whole seconds and stores the exact microseconds in us_out. Division
// drops the fraction, so 1'999'999 µs gives 1 second; callers compare the microseconds instead
// where a limit matters. When the subtraction overflows, the result is empty and us_out is left
// untouched.
std::optional<std::int64_t> SecondsBetween(TimePoint from, TimePoint to, std::int64_t* us_out) {
  std::int64_t us = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &us)) {
    return std::nullopt;
  }
  *us_out = us;
  return us / 1'000'000;
}

}  // namespace

std::string_view ReauthenticationTitle(ResourceReauthentication kind) {
  switch (kind) {
    case ResourceReauthentication::kSignIn:
      return "Sign In";
    case ResourceReauthentication::kVerifyMFA:
      return "Verify with MFA";
    case ResourceReauthentication::kSetUpMFA:
      return "Set up MFA";
  }
  return "";
}

std::string_view ReauthenticationDetail(ResourceReauthentication kind) {
  switch (kind) {
    case ResourceReauthentication::kSignIn:
      return "Sign in again to get access. Nothing else is affected.";
    case ResourceReauthentication::kVerifyMFA:
      return "Verify with your authenticator to get access. Nothing else is affected.";
    case ResourceReauthentication::kSetUpMFA:
      return "Set up an authenticator in your browser, then verify once. Nothing else is "
             "affected.";
  }
  return "";
}

// Only a known false leads to setup. An unknown enrollment (no value) compares unequal to false
// and gives verification, as true does.
ResourceReauthentication MfaReauthentication(std::optional<bool> enrolled) {
  return enrolled == false ? ResourceReauthentication::kSetUpMFA
                           : ResourceReauthentication::kVerifyMFA;
}

ResourceReauthentication ReauthenticationFor(const daemon::ResourceAuthenticationChallenge& c,
                                             std::optional<bool> mfa_enrolled) {
  return c.RequiresMFA() ? MfaReauthentication(mfa_enrolled) : ResourceReauthentication::kSignIn;
}

std::string_view ResourceRowAction::Title() const {
  return kind == Kind::kRequest ? "Request Access" : ReauthenticationTitle(reauthentication);
}

std::optional<ResourceRowStatus::Note> ResourceRowStatus::GetNote() const {
  switch (kind) {
    case K::kEndsIn:
      // GetEndsIn sets soon for an ended access too, so the text is compared to leave the flag off
      // once it reads “Ended”. Changing that word in GetEndsIn means changing it here and in
      // IsDimmed.
      return Note{text, soon && text != "Ended"};
    case K::kNeedsMFA:
      return Note{mfa == ResourceReauthentication::kSetUpMFA ? "MFA not set up" : "Needs MFA",
                  true};
    case K::kRequestAccess:
      return Note{note.value_or("Request access"), false};
    case K::kNeedsSignIn:
      return Note{"Needs sign-in", true};
    case K::kNeedsVerifiedDevice:
      return Note{"Needs verified device", false};
    case K::kNotAllowedHere:
      return Note{"Not allowed from this location", false};
    case K::kNotAvailable:
      return Note{"Not available", false};
    case K::kPendingApproval:
      return Note{"Pending approval", false};
    case K::kReachable:
    case K::kSiteOffline:
      break;
  }
  return std::nullopt;
}

ResourceRowIndicator ResourceRowStatus::Indicator() const {
  switch (kind) {
    case K::kEndsIn:
    case K::kReachable:
      return ResourceRowIndicator::kReady;
    case K::kNeedsMFA:
    case K::kNeedsSignIn:
      return ResourceRowIndicator::kAttention;
    default:
      return ResourceRowIndicator::kBlocked;
  }
}

// An ended access keeps the ready indicator of its kind, so it needs a separate test: with the
// text “Ended” the row is dimmed, with “Ends in 5m” it isn't.
bool ResourceRowStatus::IsDimmed() const {
  if (Indicator() == ResourceRowIndicator::kBlocked) return true;
  return kind == K::kEndsIn && soon && text == "Ended";
}

std::optional<ResourceRowAction> ResourceRowStatus::PrimaryAction() const {
  switch (kind) {
    case K::kNeedsMFA:
      return ResourceRowAction{ResourceRowAction::Kind::kAuthenticate, mfa};
    case K::kNeedsSignIn:
      return ResourceRowAction{ResourceRowAction::Kind::kAuthenticate,
                               ResourceReauthentication::kSignIn};
    case K::kRequestAccess:
      // The sign-in value only fills the field, since Title doesn't read it for a request.
      return ResourceRowAction{ResourceRowAction::Kind::kRequest,
                               ResourceReauthentication::kSignIn};
    default:
      return std::nullopt;
  }
}

// Sign-in has its own kind; both MFA steps share kNeedsMFA and are told apart by the mfa field,
// which GetNote and PrimaryAction read.
ResourceRowStatus ResourceRowStatus::NeedsAuthentication(ResourceReauthentication kind) {
  if (kind == ResourceReauthentication::kSignIn) return Of(K::kNeedsSignIn);
  ResourceRowStatus s = Of(K::kNeedsMFA);
  s.mfa = kind;
  return s;
}

std::optional<ResourceRowStatus> RowStatus(const ResourceItem& item, TimePoint now,
                                           bool pending_locally, std::optional<bool> mfa_enrolled) {
  if (pending_locally) return Of(K::kPendingApproval);
  const std::string reason = item.access.reason.value_or("");
  switch (item.access.state) {
    case ResourceAccessState::kGranted: {
      // Site reachability is tested before expiry, so a granted resource behind an offline site
      // shows no countdown.
      if (HasSite(item) && !item.site_online) return Of(K::kSiteOffline);
      if (!item.access.expires_at) return Of(K::kReachable);
      auto ends = ResourceDisplay::GetEndsIn(*item.access.expires_at, now);
      ResourceRowStatus s = Of(K::kEndsIn);
      s.text = std::move(ends.text);
      s.soon = ends.soon;
      return s;
    }
    case ResourceAccessState::kLocked:
      if (reason == "mfa_required") {
        return ResourceRowStatus::NeedsAuthentication(MfaReauthentication(mfa_enrolled));
      }
      if (reason == "authentication_expired") return Of(K::kNeedsSignIn);
      if (reason == "location_not_allowed" || reason == "location_unknown") {
        return Of(K::kNotAllowedHere);
      }
      if (reason == "os_not_approved" || reason == "trusted_profile_required" ||
          reason == "custom_device_requirement_unmet" || reason == "device_posture_unmet") {
        return Of(K::kNeedsVerifiedDevice);
      }
      // Covers a missing reason, which became an empty string above, and any reason not listed.
      return Of(K::kNotAvailable);
    case ResourceAccessState::kRequestable:
      if (reason == "request_denied") return RequestAccess("Last request declined");
      if (reason == "grant_expired") return RequestAccess("Previous access ended");
      if (reason == "usage_lock") return RequestAccess("Locked after inactivity");
      return RequestAccess(std::nullopt);
    case ResourceAccessState::kPending:
      return Of(K::kPendingApproval);
    case ResourceAccessState::kUnknown:
      break;
  }
  return std::nullopt;
}

std::string_view SymbolName(const ResourceItem& item) {
  const std::string& t = item.type;
  if (t == "cidr") return "rectangle.3.group";
  if (t == "dns") return "globe";
  if (t == "host") return "rectangle.connected.to.line.below";
  if (t == "ssh") return "terminal";
  if (t == "kubernetes") return "shippingbox";
  if (t == "web_app") return "macwindow";
  if (t == "allowlisted_app") return "checkmark.seal";
  return "cube";
}

std::optional<std::string> DetailAlias(const ResourceItem& item) {
  if (!item.alias || item.alias->empty() || *item.alias == item.address) return std::nullopt;
  return item.alias;
}

bool IsSiteOffline(const ResourceItem& item) {
  return HasSite(item) && !item.site_online;
}

bool IsHidden(const ResourceItem& item) {
  return item.hidden.value_or(false);
}

bool Matches(const ResourceItem& item, std::string_view query) {
  if (query.empty()) return true;
  // The query is folded once and each field is folded the same way, so both sides compare in one
  // form. One matching field is enough; an empty query has already matched everything.
  const std::string q = text::SearchFold(query);
  auto has = [&](std::string_view s) { return text::FoldedContains(text::SearchFold(s), q); };
  return has(item.name) || has(item.address) || (item.alias && has(*item.alias)) ||
         (item.site && has(*item.site));
}

std::optional<std::string> BrowserOpenURL(const ResourceItem& item) {
  if (!item.browser_url || item.browser_url->empty()) return std::nullopt;
  const std::string& url = *item.browser_url;
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // An address with an authority and a host, with no whitespace or control characters that a
  // handler could read another way.
  if (url.compare(colon, 3, "://") != 0 || url.size() == colon + 3) return std::nullopt;
  const char host_first = url[colon + 3];
  if (host_first == '/' || host_first == '?' || host_first == '#') return std::nullopt;
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and fall
  // under the 0x20 test, so addresses with UTF-8 characters would be refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return url;
}

bool SyncsKubeconfig(const ResourceItem& item) {
  return item.type == "kubernetes" && item.access.state == ResourceAccessState::kGranted;
}

namespace {

using Items = std::vector<const ResourceItem*>;

// A stable sort by name through one sort key per item; items are not moved until the end.
Items ByName(Items items) {
  std::vector<std::pair<std::string, const ResourceItem*>> keys;
  keys.reserve(items.size());
  for (const ResourceItem* item : items) keys.emplace_back(text::StandardSortKey(item->name), item);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keys.size(); ++i) items[i] = keys[i].second;
  return items;
}

std::vector<ResourceItem> Copies(const Items& items) {
  std::vector<ResourceItem> out;
  out.reserve(items.size());
  for (const ResourceItem* item : items) out.push_back(*item);
  return out;
}

Items Pointers(const std::vector<ResourceItem>& items) {
  Items out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(&item);
  return out;
}

// Sorting the items first means each bucket fills in name order and needs no sort of its own. For
// a in X, b in Y and c in X, the buckets become X with a and c, then Y with b, and index holds X
// as 0 and Y as 1.
std::vector<ResourceDisplay::SiteGroup> GroupedPointers(const Items& items,
                                                        const std::set<std::string>& offline) {
  // Buckets in order of first occurrence, then the site names put in order once each.
  std::vector<std::pair<std::string, Items>> buckets;
  Items without_site;
  // The keys view the site strings inside the items, which stay put; views into buckets could
  // dangle when that vector grows and moves its strings.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const ResourceItem* item : ByName(items)) {
    if (!HasSite(*item)) {
      without_site.push_back(item);
      continue;
    }
    auto [it, fresh] = index.try_emplace(*item->site, buckets.size());
    if (fresh) buckets.emplace_back(*item->site, Items{});
    buckets[it->second].second.push_back(item);
  }
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(buckets.size());
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    order.emplace_back(text::StandardSortKey(buckets[i].first), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResourceDisplay::SiteGroup> groups;
  groups.reserve(order.size() + 1);
  for (const auto& [key, i] : order) {
    const std::string& site = buckets[i].first;
    groups.push_back({site, !offline.contains(site), Copies(buckets[i].second)});
  }
  // Items without a site form the last group, with no name and marked online because no site can
  // be offline for them.
  if (!without_site.empty()) groups.push_back({std::nullopt, true, Copies(without_site)});
  return groups;
}

}  // namespace

// Taken by value so the items can be moved out instead of copied. ByName returns each pointer
// once, so no element is moved from twice.
std::vector<ResourceItem> ResourceDisplay::SortedByName(std::vector<ResourceItem> items) {
  const Items sorted = ByName(Pointers(items));
  std::vector<ResourceItem> out;
  out.reserve(items.size());
  // Each pointer names its own element of `items`, which this function owns.
  for (const ResourceItem* item : sorted) out.push_back(std::move(items[item - items.data()]));
  return out;
}

// One item that reports its site offline is enough to put the site in the set, even if others
// report it online.
std::set<std::string> ResourceDisplay::OfflineSites(const std::vector<ResourceItem>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    if (HasSite(item) && !item.site_online) out.insert(*item.site);
  }
  return out;
}

std::vector<ResourceDisplay::SiteGroup> ResourceDisplay::Grouped(
    const std::vector<ResourceItem>& items, const std::set<std::string>& offline_sites) {
  return GroupedPointers(Pointers(items), offline_sites);
}

ResourceDisplay::Sections ResourceDisplay::GetSections(const std::vector<ResourceItem>& items,
                                                       const std::set<std::string>& favorites) {
  Sections s;
  // Computed from all items, before they are split, so a site counts as offline in its group even
  // when the item that says so is a favorite or hidden.
  s.offline_sites = OfflineSites(items);
  Items favs, visible, hidden;
  for (const auto& item : items) {
    // Favorite is tested first: a hidden favorite appears among the favorites and not in the
    // background, and each item lands in one list only.
    if (favorites.contains(item.id)) {
      favs.push_back(&item);
    } else if (IsHidden(item)) {
      hidden.push_back(&item);
    } else {
      visible.push_back(&item);
    }
  }
  s.favorites = Copies(ByName(std::move(favs)));
  s.groups = GroupedPointers(visible, s.offline_sites);
  s.background = Copies(ByName(std::move(hidden)));
  return s;
}

std::vector<ResourceItem> ResourceDisplay::ExpiringSoon(const std::vector<ResourceItem>& items,
                                                        TimePoint now) {
  std::vector<ResourceItem> out;
  for (const auto& item : items) {
    if (item.access.state != ResourceAccessState::kGranted || !item.access.expires_at) continue;
    std::int64_t us = 0;
    if (!SecondsBetween(now, *item.access.expires_at, &us)) continue;
    // The window is 15 minutes, 900'000'000 µs: an expiry exactly that far ahead is included, one
    // equal to now is not.
    if (us > 0 && us <= 900'000'000) out.push_back(item);
  }
  std::stable_sort(out.begin(), out.end(), [](const ResourceItem& a, const ResourceItem& b) {
    return *a.access.expires_at < *b.access.expires_at;
  });
  return out;
}

ResourceDisplay::EndsIn ResourceDisplay::GetEndsIn(TimePoint expires_at, TimePoint now) {
  std::int64_t us = 0;
  auto seconds = SecondsBetween(now, expires_at, &us);
  if (!seconds) {
    // Further apart than any count shows: an end in the past has ended, one ahead is far off.
    if (expires_at < now) return {"Ended", true};
    return {"Ends in " +
                text::NarrowDuration(
                    INT64_MAX, text::Unit::kDays | text::Unit::kHours | text::Unit::kMinutes, 2),
            false};
  }
  // The limit is checked on microseconds, not on the shortened seconds: 900'000'000 µs is soon,
  // while 900'500'000 µs also counts as 900 seconds but isn't. ExpiringSoon uses the same limit,
  // so keep the two equal.
  if (us <= 0) return {"Ended", true};
  return {
      "Ends in " + text::NarrowDuration(
                       *seconds, text::Unit::kDays | text::Unit::kHours | text::Unit::kMinutes, 2),
      us <= 900'000'000};
}

std::string ResourceDisplay::ExpiryHeadline(const ResourceItem& item, TimePoint now) {
  const std::string head = "Access to “" + item.name + "”";
  if (!item.access.expires_at) return head + " is ending";
  // Lowercased below to continue the sentence: “Ends in 5m” becomes “ends in 5m”, because 'E' -
  // 'A' + 'a' is 'e'. A text that didn't start with a capital ASCII letter would be garbled.
  std::string ends = GetEndsIn(*item.access.expires_at, now).text;
  // The texts are ASCII: "Ends in 5m", "Ended".
  ends[0] = static_cast<char>(ends[0] - 'A' + 'a');
  return head + " " + ends;
}

int ResourceDisplay::AttentionCount(const std::vector<ResourceItem>& items, bool has_challenge,
                                    TimePoint now) {
  return static_cast<int>(ExpiringSoon(items, now).size()) + (has_challenge ? 1 : 0);
}

// An empty home falls back to the folder text::HomeFolder gives. Trailing slashes go, so
// “/home/a//” gives “/home/a/.kube/config”; a lone “/” survives the loop and is dropped in the
// return, giving “/.kube/config” without a double slash.
std::string KubeconfigSync::DefaultPath(std::string_view home) {
  std::string h = home.empty() ? text::HomeFolder() : std::string(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return (h == "/" ? "" : h) + "/.kube/config";
}

std::string KubeconfigSync::Display(std::string_view path, std::string_view home) {
  return text::AbbreviateHome(path, home.empty() ? text::HomeFolder() : std::string(home));
}

KubeconfigSync::Notice KubeconfigSync::NoticeFor(const daemon::KubeSyncResult& result,
                                                 std::string_view resource_name,
                                                 std::string_view home) {
  const std::string p = Display(result.path, home);
  // Checked before anything else, so a name conflict is reported even when changed is also set.
  // Only the first conflicting name is mentioned.
  if (result.skipped && !result.skipped->empty()) {
    return {p + " already has a cluster, context or user named “" + result.skipped->front() +
                "” that Corvane doesn't manage. Rename or remove it, then try again.",
            true};
  }
  // The first synced name is preferred because the kubectl command in the notice uses it; the
  // resource name stands in when none was returned.
  const std::string c = result.synced && !result.synced->empty() ? result.synced->front()
                                                                 : std::string(resource_name);
  if (result.changed) {
    return {"Added context “" + c + "” to " + p +
                ". Switch to it with kubectl config use-context " + c + ".",
            false};
  }
  return {p + " already has an up-to-date context “" + c + "”.", false};
}

std::string KubeconfigSync::FailureMessage(const std::optional<std::string>& code,
                                           std::string_view path,
                                           const std::optional<std::string>& resource_name,
                                           std::string_view home) {
  // An absent code equals none of these strings and ends at the general message below, as does an
  // unlisted one.
  if (code == "kubeconfig_dir_missing") {
    // The message names the folder: “/home/a/.kube/config” gives “/home/a/.kube”, “/config” gives
    // “/”, and a bare “config” gives “.”.
    const auto slash = path.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos
            ? std::string_view(".")
            : (slash == 0 ? std::string_view("/") : path.substr(0, slash));
    return Display(parent, home) +
           " doesn't exist yet. Run kubectl once or create the folder, then try again.";
  }
  if (code == "kube_cluster_not_found") {
    return "“" + resource_name.value_or("This cluster") +
           "” isn't available to this account anymore.";
  }
  if (code == "kube_autosync_other_user") {
    return "Another user on " + std::string(models::words::kThisComputer) +
           " turned on kubeconfig sync. They can turn it off.";
  }
  return "Corvane couldn't update " + Display(path, home) +
         ". Check that you can write to it, then try again.";
}

KubeconfigSync::Notice KubeconfigSync::NoticeForFailure(
    const std::optional<std::string>& code, std::string_view path,
    const std::optional<std::string>& resource_name, std::string_view home) {
  return {FailureMessage(code, path, resource_name, home), true};
}

}  // namespace corvane::app::display
