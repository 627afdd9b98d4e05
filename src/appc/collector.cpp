/*
 * Learns which IPv4 addresses belong to names under the configured patterns and hands them out as
 * /32 routes grouped by pattern. Observe feeds in a name with its addresses; ManagedKeys picks the
 * patterns that match it and survive the exclusions, and each pattern and address pair becomes one
 * entry. Entries live in order_, a list from newest to oldest, and entries_ maps each key to its
 * list node, so both must change together under mu_. Entries leave by age, by capacity, by
 * exclusion or by Reset. The counter seq_ tells MarshalSnapshot whether there is anything new to
 * save, and the callbacks run while mu_ is held.
 */
#include "appc/collector.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <map>
#include <utility>

#include "appc/snapshot_json.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/strings.h"

namespace corvane::appc {

namespace log = base::log;

const base::Error ErrSnapshotOwner =
    base::Error::New("domain route snapshot belongs to another device");

namespace {

constexpr base::Prefix kOverlayRange(base::Addr::From4(0x64400000u), 10);  // 100.64.0.0/10

// The text after the first ".", empty when there is none.
std::string_view ParentOf(std::string_view s) {
  const auto dot = s.find('.');
  return dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
}

// The longest suffix of name at label boundaries (the whole name included) that is excluded.
std::string_view LongestExcluded(std::string_view name, const StringSet& excluded) {
  // For "a.example.com" this tries "a.example.com", "example.com" and "com" in turn, so the first
  // hit is the longest. The result is a view into name, not into the set, and lives only as long
  // as name does.
  if (excluded.empty()) return {};
  for (std::string_view s = name; !s.empty(); s = ParentOf(s))
    if (excluded.find(s) != excluded.end()) return s;
  return {};
}

// An exclusion removes a pattern for a name only when it is at least as specific as the
// pattern's base.
bool ExcludedKey(std::string_view pattern, std::string_view name, const StringSet& excluded) {
  // Lengths can stand for specificity because both the exclusion and the pattern's base are
  // suffixes of the same name. With "example.com" (11) excluded, "a.dev.example.com" loses
  // "*.example.com" (base 11) but keeps "*.dev.example.com" (base 15).
  const std::string_view x = LongestExcluded(name, excluded);
  if (x.empty()) return false;
  std::size_t base_len = pattern.size();
  if (pattern.size() > 1 && pattern.starts_with("*.")) base_len -= 2;
  return x.size() >= base_len;
}

std::int64_t HourOf(base::SystemTime t) {
  return std::chrono::floor<std::chrono::hours>(t.time_since_epoch()).count();
}

std::string PrefixText32(std::uint32_t a) {
  std::string s = base::Addr::From4(a).String();
  s += "/32";
  return s;
}

}  // namespace

// Only one trailing dot is dropped, after trimming, so " Example.COM. " becomes "example.com" and
// "." becomes empty. Names and patterns must both pass through here, since the later comparisons
// are exact.
std::string NormalizeDomain(std::string_view name) {
  std::string s = base::ToLower(base::TrimSpace(name));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool IsPrivateV4(base::Addr a) {
  return a.Is4() && a.IsPrivate();
}

// Private addresses pass here; Observe decides on them per pattern.
bool Learnable(base::Addr a) {
  if (!a.Is4()) return false;
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() || a.IsMulticast() ||
      a.IsUnspecified())
    return false;
  if (kOverlayRange.Contains(a)) return false;
  const std::uint32_t v = a.As4Uint32();
  return (v >> 24) != 0 && v != 0xffffffffu;
}

// ---- Matcher ----

Matcher::Matcher(const std::vector<std::string>& patterns) {
  // Wildcards are kept as their bare base in a vector, so taken keeps a repeated pattern from
  // yielding the same key twice; exact_ is a set and needs no such help. A lone "*" ends up in
  // exact_ and does not match everything.
  StringSet taken;
  for (const std::string& raw : patterns) {
    std::string p = NormalizeDomain(raw);
    if (p.empty()) continue;
    if (p.size() > 1 && p.starts_with("*.")) {
      std::string base = p.substr(2);
      if (base.empty() || taken.contains(base)) continue;
      taken.insert(base);
      wildcard_.push_back(std::move(base));
    } else {
      exact_.insert(std::move(p));
    }
  }
}

// Expects a normalized name.
void Matcher::MatchNormalized(std::string_view name, std::vector<std::string>& out) const {
  if (name.empty()) return;
  if (exact_.find(name) != exact_.end()) out.emplace_back(name);
  for (const std::string& w : wildcard_) {
    // The length test comes first so that the index cannot wrap below zero. For base
    // "example.com", "a.example.com" has its dot at 13 - 11 - 1 = 1 and matches; "badexample.com"
    // has a "d" at 2 and does not, nor does "example.com" itself.
    if (w.size() < name.size() && name.ends_with(w) && name[name.size() - w.size() - 1] == '.') {
      std::string key = "*.";
      key += w;
      out.push_back(std::move(key));
    }
  }
  std::sort(out.begin(), out.end());
}

std::vector<std::string> Matcher::MatchKeys(std::string_view name) const {
  std::vector<std::string> out;
  MatchNormalized(NormalizeDomain(name), out);
  return out;
}

// Wider than MatchNormalized: a name at or below any pattern counts, so an exact "example.com"
// also covers "a.example.com", and "*.example.com" covers its own base.
bool Matcher::InZone(std::string_view raw) const {
  const std::string name = NormalizeDomain(raw);
  for (std::string_view s = name; !s.empty(); s = ParentOf(s)) {
    if (exact_.find(s) != exact_.end()) return true;
    for (const std::string& w : wildcard_)
      if (w == s) return true;
  }
  return false;
}

std::shared_ptr<const Matcher> NewMatcher(const std::vector<std::string>& patterns) {
  return std::make_shared<const Matcher>(patterns);
}

std::vector<std::string> ManagedKeys(const Matcher& matcher, const StringSet& excluded,
                                     std::string_view name) {
  std::vector<std::string> keys;
  matcher.MatchNormalized(name, keys);
  if (keys.empty() || excluded.empty()) return keys;
  std::erase_if(keys, [&](const std::string& k) { return ExcludedKey(k, name, excluded); });
  return keys;
}

// ---- Collector ----

Collector::Collector(int limit, base::Duration ttl, ChangeFunc on_change, CapWarnFunc on_cap_warn,
                     WallClock clock)
    : matcher_(std::make_shared<const Matcher>()),
      limit_([limit] {
        // At least one slot is needed: with a limit of 0 the eviction loop in Observe would go on
        // after the list is empty.
        if (limit < 1) return 1;
        if (limit > kMaxCollectorLimit) {
          log::Warn("appc.collector_limit.invalid",
                    {{"limit", limit}, {"max", kMaxCollectorLimit}, {"action", "clamp"}});
          return kMaxCollectorLimit;
        }
        return limit;
      }()),
      ttl_(ttl),
      clock_(std::move(clock)),
      on_change_(std::move(on_change)),
      on_cap_warn_(std::move(on_cap_warn)),
      public_(std::make_shared<const StringSet>()),
      excluded_(std::make_shared<const StringSet>()) {
  // Observe evicts before it inserts and so stays within this reservation; only RestoreSnapshot
  // can pass it for a moment while loading.
  entries_.reserve(static_cast<std::size_t>(limit_));
}

// Wall time is used because last_seen is written to snapshots and compared again after a restore.
base::SystemTime Collector::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// The matcher is built before the lock is taken, and a reader still holding the old one keeps it
// alive. Entries already learned are not touched here.
void Collector::SetDomains(const std::vector<std::string>& patterns) {
  auto m = NewMatcher(patterns);
  std::lock_guard lk(mu_);
  matcher_ = std::move(m);
}

void Collector::SetPublicDomains(const std::vector<std::string>& patterns) {
  auto set = std::make_shared<StringSet>();
  for (const std::string& p : patterns) {
    // The "*." prefix is kept, unlike in SetExcludedDomains, because this set is looked up by
    // whole pattern keys.
    std::string n = NormalizeDomain(p);
    if (!n.empty()) set->insert(std::move(n));
  }
  std::lock_guard lk(mu_);
  public_ = std::move(set);
}

void Collector::SetExcludedDomains(const std::vector<std::string>& domains) {
  auto set = std::make_shared<StringSet>();
  for (const std::string& d : domains) {
    std::string n = NormalizeDomain(d);
    // Exclusions are suffixes, so "*.example.com" is stored as "example.com" and covers that name
    // as well as those below it.
    if (n.size() > 1 && n.starts_with("*.")) n.erase(0, 2);
    if (!n.empty()) set->insert(std::move(n));
  }
  std::lock_guard lk(mu_);
  // Equal size with every member present means the same set, so setting it again causes neither a
  // sweep nor a change call.
  if (set->size() == excluded_->size() &&
      std::all_of(set->begin(), set->end(),
                  [&](const std::string& s) { return excluded_->contains(s); }))
    return;
  excluded_ = set;
  bool removed = false;
  for (auto it = order_.begin(); it != order_.end();) {
    auto next = std::next(it);
    // An exclusion is judged against the name an entry was last seen under. An entry without a
    // name, as a snapshot may bring, cannot be judged and stays.
    if (!it->last_name.empty() && ExcludedKey(it->key.domain, it->last_name, *set)) {
      RemoveLocked(it);
      removed = true;
    }
    it = next;
  }
  if (removed) {
    ++seq_;
    if (on_change_) on_change_();
  }
}

// The counter moves on instead of returning to zero, so a number taken before the reset does not
// pass for the current state.
void Collector::Reset() {
  std::lock_guard lk(mu_);
  matcher_ = std::make_shared<const Matcher>();
  public_ = std::make_shared<const StringSet>();
  excluded_ = std::make_shared<const StringSet>();
  entries_.clear();
  order_.clear();
  ++seq_;
  if (on_change_) on_change_();
}

void Collector::RemoveLocked(Order::iterator it) {
  // The map goes first: it->key lives in the list node and is gone once the node is erased.
  entries_.erase(it->key);
  order_.erase(it);
}

bool Collector::PruneExpiredLocked(base::SystemTime now) {
  const base::SystemTime cutoff = now - ttl_;
  bool removed = false;
  // Stopping at the first fresh entry from the back relies on the newest-first order, which
  // Observe keeps by moving entries to the front and RestoreSnapshot by sorting first. An entry
  // exactly ttl_ old is kept.
  while (!order_.empty() && order_.back().last_seen < cutoff) {
    RemoveLocked(std::prev(order_.end()));
    removed = true;
  }
  return removed;
}

void Collector::WarnCapLocked(base::SystemTime now) {
  // One warning per 600 seconds at most; cap_warned_ lets the first through. The count reported is
  // the running total, not the evictions since the last warning.
  if (cap_warned_ && now - last_cap_warn_ < std::chrono::seconds(600)) return;
  cap_warned_ = true;
  last_cap_warn_ = now;
  if (on_cap_warn_) {
    on_cap_warn_(limit_, evictions_);
    return;
  }
  log::Warn("appc.domain_route.dropped", {{"reason", "capacity_reached"},
                                          {"action", "evict_lru"},
                                          {"limit", limit_},
                                          {"evictions", evictions_}});
}

void Collector::Observe(std::string_view raw_name, const std::vector<base::Addr>& addrs) {
  const std::string name = NormalizeDomain(raw_name);
  std::lock_guard lk(mu_);
  const std::vector<std::string> keys = ManagedKeys(*matcher_, *excluded_, name);
  if (keys.empty()) return;
  const base::SystemTime now = Now();
  // Expired entries take routes away, so pruning counts as a change even if nothing new is learned
  // below.
  bool changed = PruneExpiredLocked(now);
  bool evicted = false, refreshed = false;
  Key probe;
  for (const base::Addr& a : addrs) {
    if (!Learnable(a)) continue;
    probe.addr = a.As4Uint32();
    for (const std::string& k : keys) {
      // A private answer is skipped only for the patterns marked public; another pattern matching
      // the same name may still learn it.
      if (IsPrivateV4(a) && public_->contains(k)) continue;
      probe.domain = k;
      if (auto found = entries_.find(probe); found != entries_.end()) {
        auto it = found->second;
        // A repeat sighting raises seq_ only when the clock hour differs, so a busy name does not
        // make every snapshot look new: 10:05 then 10:50 is no change, 10:50 then 11:01 is. The
        // routes stay the same, so on_change_ is not called for it.
        if (HourOf(it->last_seen) != HourOf(now)) refreshed = true;
        it->last_seen = now;
        if (it->last_name != name) it->last_name = name;
        // Splicing moves the node without invalidating the iterator that entries_ holds.
        order_.splice(order_.begin(), order_, it);
        continue;
      }
      // Room is made before inserting. With a limit of 2, three new addresses for one key push out
      // the first of them and leave the last two.
      while (entries_.size() >= static_cast<std::size_t>(limit_)) {
        RemoveLocked(std::prev(order_.end()));
        ++evictions_;
        evicted = true;
      }
      order_.push_front(Entry{probe, now, name});
      entries_.emplace(probe, order_.begin());
      changed = true;
    }
  }
  if (evicted) WarnCapLocked(now);
  if (evicted || changed || refreshed) ++seq_;
  if ((evicted || changed) && on_change_) on_change_();
}

bool Collector::Matches(std::string_view raw_name) const {
  // The matcher and the sets are replaced whole and not edited once published, so copies of the
  // pointers can be read after the lock is released.
  std::shared_ptr<const Matcher> m;
  std::shared_ptr<const StringSet> ex;
  {
    std::lock_guard lk(mu_);
    m = matcher_;
    ex = excluded_;
  }
  return !ManagedKeys(*m, *ex, NormalizeDomain(raw_name)).empty();
}

// Exclusions are not consulted: an excluded name is still in the zone.
bool Collector::InZone(std::string_view name) const {
  std::shared_ptr<const Matcher> m;
  {
    std::lock_guard lk(mu_);
    m = matcher_;
  }
  return m->InZone(name);
}

// True when at least one managed pattern of the name is not public; a name matched only by public
// patterns, or by none, gives false.
bool Collector::Translatable(std::string_view raw_name) const {
  std::shared_ptr<const Matcher> m;
  std::shared_ptr<const StringSet> ex, pub;
  {
    std::lock_guard lk(mu_);
    m = matcher_;
    ex = excluded_;
    pub = public_;
  }
  for (const std::string& k : ManagedKeys(*m, *ex, NormalizeDomain(raw_name)))
    if (!pub->contains(k)) return true;
  return false;
}

std::vector<std::string> Collector::LearnedDomains(std::string_view raw_name,
                                                   base::Addr addr) const {
  const std::string name = NormalizeDomain(raw_name);
  std::lock_guard lk(mu_);
  std::vector<std::string> keys = ManagedKeys(*matcher_, *excluded_, name);
  if (!addr.Is4()) return {};
  Key probe;
  probe.addr = addr.As4Uint32();
  // Keeps the patterns that still apply to the name and have learned this address. Nothing is
  // pruned here, so an entry past its ttl counts until it is removed.
  std::erase_if(keys, [&](const std::string& k) {
    probe.domain = k;
    return !entries_.contains(probe);
  });
  return keys;
}

std::optional<Collector::Learned> Collector::LearnedName(base::Addr addr) const {
  if (!addr.Is4()) return std::nullopt;
  const std::uint32_t a = addr.As4Uint32();
  std::lock_guard lk(mu_);
  // The recency list runs newest first, so the first hit is the latest.
  for (const Entry& e : order_)
    if (e.key.addr == a) return Learned{e.last_name, e.key.domain};
  return std::nullopt;
}

std::vector<DomainRoute> Collector::DomainRoutes() {
  std::lock_guard lk(mu_);
  // The caller receives the pruned result directly, so only seq_ moves and on_change_ is not
  // called.
  if (PruneExpiredLocked(Now())) ++seq_;
  std::map<std::string, std::vector<std::uint32_t>> by_pattern;
  for (const Entry& e : order_) by_pattern[e.key.domain].push_back(e.key.addr);
  std::vector<DomainRoute> out;
  out.reserve(by_pattern.size());
  for (auto& [pattern, addrs] : by_pattern) {
    std::sort(addrs.begin(), addrs.end());
    DomainRoute r;
    r.domain = pattern;
    for (std::uint32_t a : addrs) r.prefixes.push_back(PrefixText32(a));
    out.push_back(std::move(r));
  }
  return out;
}

bool Collector::PublicDomain(std::string_view pattern) const {
  std::lock_guard lk(mu_);
  return public_->find(pattern) != public_->end();
}

std::uint64_t Collector::Evictions() const {
  std::lock_guard lk(mu_);
  return evictions_;
}

std::size_t Collector::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- snapshot ----

std::uint64_t Collector::SnapshotSeq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

// Pass the seq of the last saved snapshot as last; if nothing has changed, the text comes back
// empty with the same seq.
base::Result<Collector::Snapshot> Collector::MarshalSnapshot(const std::string& owner,
                                                             std::uint64_t last) const {
  std::vector<Entry> copy;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    // Read under the same lock as the copy, so a change made during encoding has a higher number
    // and is picked up by the next call.
    seq = seq_;
    if (seq == last) return Snapshot{{}, seq};
    copy.reserve(order_.size());
    // Written oldest first, so that RestoreSnapshot, which pushes each entry to the front,
    // rebuilds the same order. Entries from one Observe call share a last_seen, and only their
    // position tells them apart.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) copy.push_back(*it);
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Member("version", 2);
  w.Member("owner", owner);
  w.Key("entries").BeginArray();
  for (const Entry& e : copy) {
    w.BeginObject();
    w.Member("domain", e.key.domain);
    w.Member("addr", base::Addr::From4(e.key.addr).String());
    w.Key("last_seen").Time(e.last_seen);
    w.MemberOmitEmpty("name", e.last_name);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (!w.ok()) return w.error();
  return Snapshot{w.Take(), seq};
}

namespace {

struct FileEntry {
  std::string domain;
  base::Addr addr;
  base::SystemTime last_seen{};
  std::string name;
};

base::Error DecodeDomainRoutes(std::string_view data, std::int64_t& version, std::string& owner,
                               std::vector<FileEntry>& entries) {
  auto doc = base::ParseJson(data);
  if (!doc) return doc.error();
  return detail::ForEachMember(
      *doc, "snapshot", [&](std::string_view key, const boost::json::value& v) -> base::Error {
        using detail::KeyIs;
        if (KeyIs(key, "version")) return detail::ReadInt(v, "version", version);
        if (KeyIs(key, "owner")) return detail::ReadString(v, "owner", owner);
        // Unknown keys are skipped, here and inside the entries. A missing version stays 0, which
        // RestoreSnapshot refuses.
        if (!KeyIs(key, "entries")) return {};
        entries.clear();
        return detail::ForEachElement(v, "entries", [&](const boost::json::value& ev) {
          FileEntry e;
          base::Error err = detail::ForEachMember(
              ev, "entries", [&](std::string_view k, const boost::json::value& m) -> base::Error {
                if (KeyIs(k, "domain")) return detail::ReadString(m, "domain", e.domain);
                if (KeyIs(k, "addr")) return detail::ReadAddr(m, "addr", e.addr);
                if (KeyIs(k, "last_seen")) return detail::ReadTime(m, "last_seen", e.last_seen);
                if (KeyIs(k, "name")) return detail::ReadString(m, "name", e.name);
                return {};
              });
          if (!err) entries.push_back(std::move(e));
          return err;
        });
      });
}

}  // namespace

// Replaces the whole table. Parsing, version and owner are checked before anything is cleared, so
// a refused snapshot leaves the current entries as they were.
base::Result<std::size_t> Collector::RestoreSnapshot(std::string_view data,
                                                     const std::string& owner) {
  std::int64_t version = 0;
  std::string file_owner;
  std::vector<FileEntry> entries;
  if (base::Error err = DecodeDomainRoutes(data, version, file_owner, entries))
    return base::Errorf("parse domain route snapshot: %w", err);
  if (version != 1 && version != 2)
    return base::Error::New(
        base::Sprintf("unsupported domain route snapshot version %d, want 1 or %d", version, 2));
  if (file_owner != owner)
    return base::Errorf("%w: snapshot owner %q, current device %q", ErrSnapshotOwner, file_owner,
                        owner);
  // The sort must be stable to keep the file's order among equal times.
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    return a.last_seen < b.last_seen;
  });

  std::lock_guard lk(mu_);
  const base::SystemTime now = Now();
  const base::SystemTime cutoff = now - ttl_;
  order_.clear();
  entries_.clear();
  for (FileEntry& fe : entries) {
    if (fe.domain.empty() || !fe.addr.Is4() || fe.last_seen < cutoff) continue;
    std::string name = NormalizeDomain(fe.name);
    if (!name.empty() && ExcludedKey(fe.domain, name, *excluded_)) continue;
    Key key{fe.domain, fe.addr.As4Uint32()};
    // For a repeated key the later entry is the newer one after the sort, so it takes the place of
    // the earlier.
    if (auto found = entries_.find(key); found != entries_.end()) RemoveLocked(found->second);
    // A time in the future is cut to now; otherwise the entry would outlive its ttl and sit ahead
    // of fresher sightings.
    order_.push_front(Entry{key, fe.last_seen > now ? now : fe.last_seen, std::move(name)});
    entries_.emplace(std::move(key), order_.begin());
  }
  while (entries_.size() > static_cast<std::size_t>(limit_)) RemoveLocked(std::prev(order_.end()));
  ++seq_;
  if (on_change_) on_change_();
  // Counted after the trim to limit_, which drops the oldest entries and does not add to
  // evictions_.
  return entries_.size();
}

}  // namespace corvane::appc
