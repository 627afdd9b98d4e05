#pragma once
// How every list of the organisation's resources shows them: one status per row (note,
// indicator, dimming, action), the sections and site groups, the expiry texts, and the
// kubeconfig notices. Pure rules over the daemon's resource records.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/records.h"

namespace corvane::app::display {

using daemon::ResourceItem;

enum class ResourceReauthentication { kSignIn, kVerifyMFA, kSetUpMFA };
std::string_view ReauthenticationTitle(ResourceReauthentication kind);
std::string_view ReauthenticationDetail(ResourceReauthentication kind);
// Not enrolled: set MFA up; enrolled or unknown: verify.
ResourceReauthentication MfaReauthentication(std::optional<bool> enrolled);
ResourceReauthentication ReauthenticationFor(const daemon::ResourceAuthenticationChallenge& c,
                                             std::optional<bool> mfa_enrolled);

enum class ResourceRowIndicator { kReady, kAttention, kBlocked };

struct ResourceRowAction {
  enum class Kind { kAuthenticate, kRequest };
  Kind kind = Kind::kRequest;
  ResourceReauthentication reauthentication = ResourceReauthentication::kSignIn;  // kAuthenticate
  std::string_view Title() const;
  bool IsAuthentication() const { return kind == Kind::kAuthenticate; }
  friend bool operator==(const ResourceRowAction&, const ResourceRowAction&) = default;
};

struct ResourceRowStatus {
  enum class Kind {
    kEndsIn,
    kNeedsMFA,
    kRequestAccess,
    kReachable,
    kNeedsSignIn,
    kNeedsVerifiedDevice,
    kNotAllowedHere,
    kNotAvailable,
    kPendingApproval,
    kSiteOffline,
  };
  struct Note {
    std::string text;
    bool urgent = false;
    friend bool operator==(const Note&, const Note&) = default;
  };
  Kind kind = Kind::kReachable;
  std::string text;                                                     // kEndsIn
  bool soon = false;                                                    // kEndsIn
  ResourceReauthentication mfa = ResourceReauthentication::kVerifyMFA;  // kNeedsMFA
  std::optional<std::string> note;                                      // kRequestAccess

  std::optional<Note> GetNote() const;
  ResourceRowIndicator Indicator() const;
  bool IsDimmed() const;
  std::optional<ResourceRowAction> PrimaryAction() const;
  static ResourceRowStatus NeedsAuthentication(ResourceReauthentication kind);
  friend bool operator==(const ResourceRowStatus&, const ResourceRowStatus&) = default;
};

// The row's status; none for an access state the app does not know.
std::optional<ResourceRowStatus> RowStatus(const ResourceItem& item, TimePoint now,
                                           bool pending_locally, std::optional<bool> mfa_enrolled);
std::string_view SymbolName(const ResourceItem& item);
// The alias when it is set, not empty and not the address.
std::optional<std::string> DetailAlias(const ResourceItem& item);
bool IsSiteOffline(const ResourceItem& item);
bool IsHidden(const ResourceItem& item);
// The name, address, alias or site contains the query, ignoring case and diacritics.
bool Matches(const ResourceItem& item, std::string_view query);
// The resource's web address, only for http and https: data from the network never makes the
// opener start another handler.
std::optional<std::string> BrowserOpenURL(const ResourceItem& item);
bool SyncsKubeconfig(const ResourceItem& item);

struct ResourceDisplay {
  struct SiteGroup {
    std::optional<std::string> site;
    bool online = true;
    std::vector<ResourceItem> items;
    friend bool operator==(const SiteGroup&, const SiteGroup&) = default;
  };
  struct Sections {
    std::vector<ResourceItem> favorites;
    std::vector<SiteGroup> groups;
    std::vector<ResourceItem> background;
    std::set<std::string> offline_sites;
    bool IsSiteOffline(const ResourceItem& item) const {
      return item.site && offline_sites.contains(*item.site);
    }
  };
  struct EndsIn {
    std::string text;
    bool soon = false;
    friend bool operator==(const EndsIn&, const EndsIn&) = default;
  };

  static Sections GetSections(const std::vector<ResourceItem>& items,
                              const std::set<std::string>& favorites);
  // By name, then one group per site (by site name), then the items without a site.
  static std::vector<SiteGroup> Grouped(const std::vector<ResourceItem>& items,
                                        const std::set<std::string>& offline_sites);
  static std::set<std::string> OfflineSites(const std::vector<ResourceItem>& items);
  // Granted items that end within 15 minutes, earliest first.
  static std::vector<ResourceItem> ExpiringSoon(const std::vector<ResourceItem>& items,
                                                TimePoint now);
  static EndsIn GetEndsIn(TimePoint expires_at, TimePoint now);
  static std::string ExpiryHeadline(const ResourceItem& item, TimePoint now);
  static int AttentionCount(const std::vector<ResourceItem>& items, bool has_challenge,
                            TimePoint now);
  // Stable, by name in localized standard order.
  static std::vector<ResourceItem> SortedByName(std::vector<ResourceItem> items);
};

// The one-line notices of the kubeconfig sync.
struct KubeconfigSync {
  struct Notice {
    std::string message;
    bool is_problem = false;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  // <home>/.kube/config
  static std::string DefaultPath(std::string_view home = {});
  // The path with the home folder written as "~".
  static std::string Display(std::string_view path, std::string_view home = {});
  static Notice NoticeFor(const daemon::KubeSyncResult& result, std::string_view resource_name,
                          std::string_view home = {});
  static std::string FailureMessage(const std::optional<std::string>& code, std::string_view path,
                                    const std::optional<std::string>& resource_name,
                                    std::string_view home = {});
  static Notice NoticeForFailure(const std::optional<std::string>& code, std::string_view path,
                                 const std::optional<std::string>& resource_name,
                                 std::string_view home = {});
};

}  // namespace corvane::app::display
