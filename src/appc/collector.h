#pragma once
// The app connector's name side: which connector domains a DNS name falls under, and which
// IPv4 addresses those names resolved to.
//
//   Matcher   an immutable set of patterns (exact names and "*." wildcards), shared by
//             reference and read without locks.
//   Collector the learned (pattern, address) entries in least-recently-seen order, with a size
//             limit and a lifetime, honouring public patterns and excluded domains; it yields
//             the domain routes the control plane is told about.
//
// Pattern keys name a pattern everywhere: an exact name, or "*." and the wildcard base, trimmed,
// lower-case, without a trailing dot. Nothing here starts a task; every call runs on its
// caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"
#include "netmap/netmap.h"

namespace corvane::appc {

using DomainRoute = netmap::DomainRoute;
// The wall clock; the system clock when empty.
using WallClock = std::function<base::SystemTime()>;

inline constexpr int kMaxCollectorLimit = 4096;
// What the daemon builds its collector with.
inline constexpr int kDaemonCollectorLimit = 1024;
inline constexpr std::chrono::hours kDaemonCollectorTTL{24};

// Refused snapshot documents written for another device carry this error.
extern const base::Error ErrSnapshotOwner;

// Trimmed, lower-case, one trailing dot removed.
std::string NormalizeDomain(std::string_view name);
// Whether an address may be learned or translated: IPv4 (not mapped), not loopback,
// link-local, multicast, unspecified, inside the overlay range 100.64.0.0/10, in 0.0.0.0/8 or
// the broadcast address.
bool Learnable(base::Addr addr);
// 10/8, 172.16/12, 192.168/16.
bool IsPrivateV4(base::Addr addr);

// Heterogeneous lookups for the string sets, so that matching builds no strings.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class Matcher;
// The managed keys of name (already normalised): the matching keys without those an excluded
// domain at least as specific as the pattern's base removes.
std::vector<std::string> ManagedKeys(const Matcher& matcher, const StringSet& excluded,
                                     std::string_view name);

class Matcher {
 public:
  explicit Matcher(const std::vector<std::string>& patterns = {});

  // The pattern keys matching name, sorted byte-wise. A wildcard matches every proper
  // subdomain of its base, never the base itself.
  std::vector<std::string> MatchKeys(std::string_view name) const;
  // Whether name is a pattern's apex or below it.
  bool InZone(std::string_view name) const;

 private:
  void MatchNormalized(std::string_view name, std::vector<std::string>& out) const;
  friend std::vector<std::string> ManagedKeys(const Matcher&, const StringSet&, std::string_view);

  StringSet exact_;
  std::vector<std::string> wildcard_;  // bases, first-seen order
};

std::shared_ptr<const Matcher> NewMatcher(const std::vector<std::string>& patterns);

class Collector {
 public:
  using ChangeFunc = std::function<void()>;
  // Called instead of the capacity warning's log line.
  using CapWarnFunc = std::function<void(int limit, std::uint64_t evictions)>;

  // limit is clamped to 1..kMaxCollectorLimit (above it with a warning). The callbacks run
  // with the collector's lock held: they must be quick and must not call back into it.
  Collector(int limit, base::Duration ttl, ChangeFunc on_change, CapWarnFunc on_cap_warn = {},
            WallClock clock = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Frame configuration, in this order.
  void SetDomains(const std::vector<std::string>& patterns);
  void SetPublicDomains(const std::vector<std::string>& patterns);
  void SetExcludedDomains(const std::vector<std::string>& domains);
  // Forgets patterns, sets and entries.
  void Reset();

  // One successful upstream answer: name and the IPv4 addresses of its alias chain.
  void Observe(std::string_view name, const std::vector<base::Addr>& addrs);
  // A managed, non-excluded pattern matches name.
  bool Matches(std::string_view name) const;
  // name lies in a pattern's zone (exclusions not applied).
  bool InZone(std::string_view name) const;
  // A managed, non-excluded pattern of name is not public.
  bool Translatable(std::string_view name) const;

  // The managed patterns of name holding an entry for addr, sorted.
  std::vector<std::string> LearnedDomains(std::string_view name, base::Addr addr) const;
  struct Learned {
    std::string name;
    std::string pattern;
  };
  // The most recently seen entry for addr.
  std::optional<Learned> LearnedName(base::Addr addr) const;
  // Rows per pattern key with "a.b.c.d/32" prefixes in address order, rows by pattern.
  std::vector<DomainRoute> DomainRoutes();
  // pattern as given (a key from DomainRoutes) is public.
  bool PublicDomain(std::string_view pattern) const;

  // The snapshot document "domain_routes.json".
  std::uint64_t SnapshotSeq() const;
  struct Snapshot {
    std::string bytes;  // empty: nothing changed since the given sequence
    std::uint64_t seq = 0;
  };
  base::Result<Snapshot> MarshalSnapshot(const std::string& owner, std::uint64_t last) const;
  // Replaces the entries with the document's; the number of entries after loading.
  base::Result<std::size_t> RestoreSnapshot(std::string_view data, const std::string& owner);

  std::uint64_t Evictions() const;
  std::size_t size() const;

 private:
  struct Key {
    std::string domain;
    std::uint32_t addr = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>{}(k.domain) ^ (std::size_t{k.addr} * 0x9e3779b97f4a7c15u);
    }
  };
  struct Entry {
    Key key;
    base::SystemTime last_seen;
    std::string last_name;
  };
  using Order = std::list<Entry>;

  base::SystemTime Now() const;
  void RemoveLocked(Order::iterator it);
  bool PruneExpiredLocked(base::SystemTime now);
  void WarnCapLocked(base::SystemTime now);

  mutable std::mutex mu_;
  std::shared_ptr<const Matcher> matcher_;
  const int limit_;
  const base::Duration ttl_;
  const WallClock clock_;
  const ChangeFunc on_change_;
  const CapWarnFunc on_cap_warn_;
  Order order_;  // most recently seen first
  std::unordered_map<Key, Order::iterator, KeyHash> entries_;
  std::uint64_t evictions_ = 0;
  base::SystemTime last_cap_warn_{};
  bool cap_warned_ = false;
  std::uint64_t seq_ = 0;
  std::shared_ptr<const StringSet> public_;
  std::shared_ptr<const StringSet> excluded_;
};

}  // namespace corvane::appc
