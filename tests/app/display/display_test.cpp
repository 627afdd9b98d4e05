// The rules of every resource list and the kubeconfig notices.

#include <gtest/gtest.h>

#include "app/display/resources.h"

namespace corvane::app::display {
namespace {

using namespace std::chrono_literals;
using daemon::ResourceAccessState;
using K = ResourceRowStatus::Kind;
using I = ResourceRowIndicator;

// Midnight UTC on 1 March 2026. The tests pass it in as the current time and set expiries as
// offsets from it, so no result depends on the machine's clock.
const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

// Gives each item the same type and address. Expiry, alias, hidden and browser URL aren't
// parameters; tests that need them set them on the returned item. The alias and search checks rely
// on the address being 10.0.0.1.
ResourceItem Item(std::string id, std::string name, ResourceAccessState state,
                  std::optional<std::string> reason = {}, std::optional<std::string> site = {},
                  bool site_online = true) {
  ResourceItem r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.type = "host";
  r.address = "10.0.0.1";
  r.access.state = state;
  r.access.reason = std::move(reason);
  r.site = std::move(site);
  r.site_online = site_online;
  return r;
}

TEST(ResourceRows, StatusNoteIndicatorDimmingAndAction) {
  ResourceItem ending = Item("e", "e", ResourceAccessState::kGranted);
  ending.access.expires_at = kNow + 10min;
  ResourceItem ended = ending;
  // An expiry equal to now already counts as over: the row reads "Ended", is dimmed and isn't
  // urgent, yet keeps the kEndsIn kind and the ready indicator.
  ended.access.expires_at = kNow;
  ResourceItem offline_site = Item("o", "o", ResourceAccessState::kGranted, {}, "X", false);
  // The hour left would give a countdown, but the case below expects kSiteOffline and no note: an
  // offline site outranks an expiry.
  offline_site.access.expires_at = kNow + 1h;
  // One row holds the inputs to RowStatus, then what it must yield. mfa has three values: false
  // means not set up and leads to "Set up MFA", while empty means unknown and leads to "Verify
  // with MFA". An empty note or action means that none is expected. With pending true even a
  // granted item shows kPendingApproval, and the kPending state wins over an offline site. Reasons
  // are matched with exact case, so MFA_REQUIRED ends as "Not available".
  struct Case {
    const char* what;
    ResourceItem item;
    bool pending;
    std::optional<bool> mfa;
    K kind;
    std::optional<std::string> note;
    bool urgent;
    I indicator;
    bool dimmed;
    std::optional<std::string> action;
  } cases[] = {
      {"requested here",
       Item("a", "a", ResourceAccessState::kGranted),
       true,
       {},
       K::kPendingApproval,
       "Pending approval",
       false,
       I::kBlocked,
       true,
       {}},
      {"offline site", offline_site, false, {}, K::kSiteOffline, {}, false, I::kBlocked, true, {}},
      {"empty site",
       Item("a", "a", ResourceAccessState::kGranted, {}, "", false),
       false,
       {},
       K::kReachable,
       {},
       false,
       I::kReady,
       false,
       {}},
      {"ending", ending, false, {}, K::kEndsIn, "Ends in 10m", true, I::kReady, false, {}},
      {"ended", ended, false, {}, K::kEndsIn, "Ended", false, I::kReady, true, {}},
      {"mfa, not set up", Item("a", "a", ResourceAccessState::kLocked, "mfa_required"), false,
       false, K::kNeedsMFA, "MFA not set up", true, I::kAttention, false, "Set up MFA"},
      {"mfa, unknown",
       Item("a", "a", ResourceAccessState::kLocked, "mfa_required"),
       false,
       {},
       K::kNeedsMFA,
       "Needs MFA",
       true,
       I::kAttention,
       false,
       "Verify with MFA"},
      {"mfa in capitals",
       Item("a", "a", ResourceAccessState::kLocked, "MFA_REQUIRED"),
       false,
       {},
       K::kNotAvailable,
       "Not available",
       false,
       I::kBlocked,
       true,
       {}},
      {"expired sign-in",
       Item("a", "a", ResourceAccessState::kLocked, "authentication_expired"),
       false,
       {},
       K::kNeedsSignIn,
       "Needs sign-in",
       true,
       I::kAttention,
       false,
       "Sign In"},
      {"location",
       Item("a", "a", ResourceAccessState::kLocked, "location_unknown"),
       false,
       {},
       K::kNotAllowedHere,
       "Not allowed from this location",
       false,
       I::kBlocked,
       true,
       {}},
      {"posture",
       Item("a", "a", ResourceAccessState::kLocked, "device_posture_unmet"),
       false,
       {},
       K::kNeedsVerifiedDevice,
       "Needs verified device",
       false,
       I::kBlocked,
       true,
       {}},
      {"locked, no reason",
       Item("a", "a", ResourceAccessState::kLocked),
       false,
       {},
       K::kNotAvailable,
       "Not available",
       false,
       I::kBlocked,
       true,
       {}},
      {"declined",
       Item("a", "a", ResourceAccessState::kRequestable, "request_denied"),
       false,
       {},
       K::kRequestAccess,
       "Last request declined",
       false,
       I::kBlocked,
       true,
       "Request Access"},
      {"requestable",
       Item("a", "a", ResourceAccessState::kRequestable),
       false,
       {},
       K::kRequestAccess,
       "Request access",
       false,
       I::kBlocked,
       true,
       "Request Access"},
      {"usage lock",
       Item("a", "a", ResourceAccessState::kRequestable, "usage_lock"),
       false,
       {},
       K::kRequestAccess,
       "Locked after inactivity",
       false,
       I::kBlocked,
       true,
       "Request Access"},
      {"pending, offline site",
       Item("a", "a", ResourceAccessState::kPending, {}, "X", false),
       false,
       {},
       K::kPendingApproval,
       "Pending approval",
       false,
       I::kBlocked,
       true,
       {}},
  };
  for (const auto& c : cases) {
    auto s = RowStatus(c.item, kNow, c.pending, c.mfa);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->kind, c.kind) << c.what;
    auto note = s->GetNote();
    // Both sides are optionals, so a note missing where one is expected, or present where none is,
    // fails just like a wrong text.
    EXPECT_EQ(note ? std::optional(note->text) : std::nullopt, c.note) << c.what;
    EXPECT_EQ(note && note->urgent, c.urgent) << c.what;
    EXPECT_EQ(s->Indicator(), c.indicator) << c.what;
    EXPECT_EQ(s->IsDimmed(), c.dimmed) << c.what;
    auto action = s->PrimaryAction();
    EXPECT_EQ(action ? std::optional(std::string(action->Title())) : std::nullopt, c.action)
        << c.what;
  }
  // An unknown access state yields no status at all, so callers have to handle an empty result.
  EXPECT_EQ(RowStatus(Item("a", "a", ResourceAccessState::kUnknown), kNow, false, {}),
            std::nullopt);
  // The reason strings are those of a locked row. With the same false for MFA, mfa_required leads
  // to set-up but authentication_expired to sign-in.
  daemon::ResourceAuthenticationChallenge challenge{"r", "n", "mfa_required"};
  EXPECT_EQ(ReauthenticationFor(challenge, false), ResourceReauthentication::kSetUpMFA);
  challenge.reason = "authentication_expired";
  EXPECT_EQ(ReauthenticationFor(challenge, false), ResourceReauthentication::kSignIn);
  EXPECT_EQ(
      ResourceRowStatus::NeedsAuthentication(ResourceReauthentication::kVerifyMFA).GetNote()->text,
      "Needs MFA");
}

TEST(ResourceRows, AliasSymbolSearchAndBrowserAddress) {
  ResourceItem r = Item("id-1", "Zürich wiki", ResourceAccessState::kGranted, {}, "Office");
  r.type = "kubernetes";
  EXPECT_EQ(SymbolName(r), "shippingbox");
  r.type = "other";
  EXPECT_EQ(SymbolName(r), "cube");
  r.alias = "10.0.0.1";
  EXPECT_EQ(DetailAlias(r), std::nullopt);  // same as the address
  r.alias = "";
  EXPECT_EQ(DetailAlias(r), std::nullopt);
  // Has to stay set for the search below, as "corp" occurs in no other field.
  r.alias = "wiki.corp";
  EXPECT_EQ(DetailAlias(r), "wiki.corp");
  // Search ignores case and accents, so ZURICH finds Zürich, and a part of the name, alias, site
  // or address is enough. An empty query matches.
  for (const char* q : {"", "ZURICH", "corp", "offi", "10.0.0"}) EXPECT_TRUE(Matches(r, q)) << q;
  // "other" is the item's type and "id-1" its id; neither is searched.
  for (const char* q : {"other", "id-1", "nowhere"}) EXPECT_FALSE(Matches(r, q)) << q;

  struct Url {
    const char* in;
    bool opens;
  } urls[] = {
      {"https://wiki.corp/a?b#c", true},
      {"HTTP://wiki.corp", true},
      {"HtTpS://x:8443/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ssh://host", false},
      {"x-scheme-handler://y", false},
      {"https:///path", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"", false},
      {"wiki.corp", false},
  };
  for (const auto& u : urls) {
    r.browser_url = u.in;
    EXPECT_EQ(BrowserOpenURL(r).has_value(), u.opens) << u.in;
  }
  ResourceItem k = Item("k", "k", ResourceAccessState::kGranted);
  k.type = "kubernetes";
  EXPECT_TRUE(SyncsKubeconfig(k));
  k.access.state = ResourceAccessState::kLocked;
  EXPECT_FALSE(SyncsKubeconfig(k));
}

// Keeps the order, so comparing its result checks sorting as well as membership.
std::vector<std::string> Names(const std::vector<ResourceItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

TEST(ResourceSections, FavouritesSitesAndHidden) {
  using S = ResourceAccessState;
  std::vector<ResourceItem> items = {
      Item("1", "db10", S::kGranted, {}, "B"),
      Item("2", "db2", S::kGranted, {}, "B"),
      Item("3", "Émile", S::kGranted, {}, "a"),
      Item("4", "loose", S::kGranted),
      Item("5", "empty-site", S::kGranted, {}, "", false),
      Item("6", "secret", S::kGranted, {}, "Ümlaut", false),
      Item("7", "hidden-fav", S::kGranted),
      Item("8", "hidden", S::kGranted),
      Item("9", "edgar", S::kGranted, {}, "a"),
  };
  items[6].hidden = true;
  items[7].hidden = true;
  // Favourites are given by id; db2 comes out first although its id is given last.
  auto s = ResourceDisplay::GetSections(items, {"7", "2"});
  // A favourite stays in favorites even when hidden. The hidden item that isn't one goes to
  // background.
  EXPECT_EQ(Names(s.favorites), (std::vector<std::string>{"db2", "hidden-fav"}));
  EXPECT_EQ(Names(s.background), (std::vector<std::string>{"hidden"}));
  // An empty site string means no site, so the offline flag of item 5 adds nothing here.
  EXPECT_EQ(s.offline_sites, (std::set<std::string>{"Ümlaut"}));
  // Sites sort without regard to case: a comes before B, where byte order would put B first. The
  // groups are read by index below, so a wrong count has to stop the test.
  ASSERT_EQ(s.groups.size(), 4u);
  EXPECT_EQ(s.groups[0].site, "a");
  EXPECT_EQ(Names(s.groups[0].items), (std::vector<std::string>{"edgar", "Émile"}));
  EXPECT_EQ(s.groups[1].site, "B");
  EXPECT_EQ(s.groups[2].site, "Ümlaut");  // after B, before the group without a site
  EXPECT_FALSE(s.groups[2].online);
  EXPECT_EQ(s.groups[3].site, std::nullopt);
  EXPECT_EQ(Names(s.groups[3].items), (std::vector<std::string>{"empty-site", "loose"}));
  EXPECT_TRUE(s.IsSiteOffline(items[5]));

  // Numeric runs in names; one offline report marks the whole site.
  std::vector<ResourceItem> x = {Item("a", "node10", S::kGranted, {}, "X"),
                                 Item("b", "Node9", S::kGranted, {}, "X", false)};
  // Grouped is handed the offline sites, which are gathered from the same items first. Only b
  // reports X as offline, yet the group that also holds node10 is offline.
  auto g = ResourceDisplay::Grouped(x, ResourceDisplay::OfflineSites(x));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_FALSE(g[0].online);
  // Digits compare as a number, 9 before 10. With case ignored but digits compared one by one,
  // node10 would come first, since 1 sorts before 9.
  EXPECT_EQ(Names(g[0].items), (std::vector<std::string>{"Node9", "node10"}));
  EXPECT_TRUE(ResourceDisplay::GetSections({}, {}).groups.empty());
}

TEST(ResourceSections, ExpiryTexts) {
  using S = ResourceAccessState;
  auto ending = [](std::string name, std::chrono::microseconds in, S state = S::kGranted) {
    ResourceItem r = Item(name, name, state);
    r.access.expires_at = kNow + in;
    return r;
  };
  // Only 60 and 900 are expiring soon: 900.5 s is half a second past the 15-minute window, an
  // expiry at now is already over, and the locked item isn't granted. The result has 60 first
  // although it is last here.
  std::vector<ResourceItem> items = {ending("900", 900s), ending("900.5", 900500ms),
                                     ending("now", 0s), ending("locked", 5min, S::kLocked),
                                     ending("60", 60s)};
  EXPECT_EQ(Names(ResourceDisplay::ExpiringSoon(items, kNow)),
            (std::vector<std::string>{"60", "900"}));
  // Matches the two items above plus one for the true flag.
  EXPECT_EQ(ResourceDisplay::AttentionCount(items, true, kNow), 3);
  EXPECT_EQ(ResourceDisplay::AttentionCount({}, false, kNow), 0);
  // Smaller units are cut off, not rounded: 899 s is 14 min 59 s and reads 14m, and 93784 s is 1 d
  // 2 h 3 min 4 s and reads 1d 2h. Thirty seconds read 0m, as "Ended" is for zero or less. soon is
  // true for ended times too.
  struct Case {
    std::chrono::microseconds left;
    const char* text;
    bool soon;
  } cases[] = {
      {0s, "Ended", true},
      {-5s, "Ended", true},
      {899s, "Ends in 14m", true},
      {901s, "Ends in 15m", false},
      {93784s, "Ends in 1d 2h", false},
      {30s, "Ends in 0m", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResourceDisplay::GetEndsIn(kNow + c.left, kNow),
              (ResourceDisplay::EndsIn{c.text, c.soon}));
  }
  // The difference between these two extremes overflows a signed tick count, yet the text must
  // still be "Ended".
  EXPECT_EQ(ResourceDisplay::GetEndsIn(TimePoint::min(), TimePoint::max()).text, "Ended");
  ResourceItem plain = Item("w", "wiki", S::kGranted);
  EXPECT_EQ(ResourceDisplay::ExpiryHeadline(plain, kNow), "Access to “wiki” is ending");
  EXPECT_EQ(ResourceDisplay::ExpiryHeadline(ending("wiki", 125min), kNow),
            "Access to “wiki” ends in 2h 5m");
  EXPECT_EQ(ResourceDisplay::ExpiryHeadline(ending("wiki", -1s), kNow), "Access to “wiki” ended");
}

TEST(Kubeconfig, NoticesAndFailures) {
  // Paths under this folder are shortened to ~ in the messages, while /etc/kube/config further
  // down is printed in full.
  const std::string home = "/home/ann";
  EXPECT_EQ(KubeconfigSync::DefaultPath(home), "/home/ann/.kube/config");
  const std::string path = KubeconfigSync::DefaultPath(home);
  // Carries both a context and two conflicts: the conflicts decide the notice, and just the first,
  // "old", is named.
  daemon::KubeSyncResult conflict{path, std::vector<std::string>{"prod"},
                                  std::vector<std::string>{"old", "other"}, true};
  EXPECT_EQ(KubeconfigSync::NoticeFor(conflict, "prod", home),
            (KubeconfigSync::Notice{"~/.kube/config already has a cluster, context or user named "
                                    "“old” that Corvane doesn't manage. Rename or remove it, then "
                                    "try again.",
                                    true}));
  // The list of contexts is empty, so the message takes the name passed in, prod.
  daemon::KubeSyncResult added{path, std::vector<std::string>{}, std::nullopt, true};
  EXPECT_EQ(KubeconfigSync::NoticeFor(added, "prod", home).message,
            "Added context “prod” to ~/.kube/config. Switch to it with kubectl config "
            "use-context prod.");
  // Here the result lists ctx, which wins over the prod passed in. The final false changes the
  // message from "Added" to "already has an up-to-date context".
  daemon::KubeSyncResult same{"/etc/kube/config", std::vector<std::string>{"ctx"}, {}, false};
  EXPECT_EQ(
      KubeconfigSync::NoticeFor(same, "prod", home),
      (KubeconfigSync::Notice{"/etc/kube/config already has an up-to-date context “ctx”.", false}));
  // Codes are matched with exact case: a known code in capitals gets the same general message as
  // no code. Where the cluster wasn't found, "This cluster" stands in for a missing name. The
  // message about the missing folder shows ~/.kube, the parent of the path passed in.
  struct Failure {
    std::optional<std::string> code;
    std::optional<std::string> name;
    const char* want;
  } failures[] = {
      {"kubeconfig_dir_missing",
       {},
       "~/.kube doesn't exist yet. Run kubectl once or create the folder, then try again."},
      {"kube_cluster_not_found", {}, "“This cluster” isn't available to this account anymore."},
      {"kube_cluster_not_found", "prod", "“prod” isn't available to this account anymore."},
      {"kube_autosync_other_user",
       {},
       "Another user on this computer turned on kubeconfig sync. They can turn it off."},
      {"KUBECONFIG_DIR_MISSING",
       {},
       "Corvane couldn't update ~/.kube/config. Check that you can write to it, then try "
       "again."},
      {std::nullopt,
       {},
       "Corvane couldn't update ~/.kube/config. Check that you can write to it, then try "
       "again."},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(KubeconfigSync::NoticeForFailure(f.code, path, f.name, home),
              (KubeconfigSync::Notice{f.want, true}));
  }
}

}  // namespace
}  // namespace corvane::app::display
