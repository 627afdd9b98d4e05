#include "appc/translator.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <set>
#include <utility>

#include "appc/snapshot_json.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"

namespace corvane::appc {

namespace log = base::log;

const base::Error ErrPoolExhausted = base::Error::New("appc: translation pool exhausted");

namespace {

constexpr base::Prefix kTranslationRange(base::Addr::From4(0x64600000u), 12);  // 100.96.0.0/12

std::uint64_t PoolSize(const base::Prefix& p) {
  return std::uint64_t{1} << (32 - p.Bits());
}

base::Addr A4(std::uint32_t v) {
  return base::Addr::From4(v);
}

}  // namespace

bool ValidTranslationPool(const base::Prefix& pool) {
  return pool.IsValid() && pool.Addr().Is4() && pool.Bits() >= 12 && pool.Bits() <= 30 &&
         kTranslationRange.Contains(pool.Addr());
}

Translator::Translator(WallClock clock, std::function<void()> on_change)
    : clock_(std::move(clock)), on_change_(std::move(on_change)) {
  ++seq_;
}

base::SystemTime Translator::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Translator::NotifyLocked() {
  ++seq_;
  if (on_change_) on_change_();
}

// Leaves pool_ alone: callers set it first, because the rebuild at the end sizes the bitmap from
// it. The maps are emptied before that, or their old addresses would be marked.
void Translator::ResetLocked() {
  retired_.reset();
  to_virtual_.clear();
  to_real_.clear();
  released_.clear();
  released_by_real_.clear();
  next_ = 0;
  ++seq_;
  RebuildTakenLocked();
}

void Translator::RebuildTakenLocked() {
  taken_.clear();
  full_.clear();
  if (!pool_) return;
  const std::uint64_t size = PoolSize(*pool_);
  taken_.assign((size + 63) / 64, 0);
  const std::uint32_t base = pool_->Addr().As4Uint32();
  for (std::uint64_t o = 0; o < taken_.size() * 64; ++o) {
    const std::uint32_t last_octet = (base + static_cast<std::uint32_t>(o)) & 0xff;
    if (o >= size || last_octet == 0 || last_octet == 255)
      taken_[o / 64] |= std::uint64_t{1} << (o % 64);
  }
  full_.assign((taken_.size() + 63) / 64, 0);
  for (std::size_t w = 0; w < taken_.size(); ++w)
    if (taken_[w] == ~std::uint64_t{0}) full_[w / 64] |= std::uint64_t{1} << (w % 64);
  for (const auto& [v, real] : to_real_) MarkLocked(v, true);
}

void Translator::MarkLocked(std::uint32_t virt, bool taken) {
  if (!pool_ || taken_.empty() || !pool_->Contains(A4(virt))) return;
  const std::uint32_t o = virt - pool_->Addr().As4Uint32();
  const std::uint32_t last_octet = virt & 0xff;
  // These bits stay set for good. A restored mapping may sit on such an address, and clearing its
  // bit on release would open it to the search.
  if (last_octet == 0 || last_octet == 255) return;
  const std::uint64_t bit = std::uint64_t{1} << (o % 64);
  const std::uint64_t w = o / 64;
  const std::uint64_t full_bit = std::uint64_t{1} << (w % 64);
  if (taken) {
    taken_[w] |= bit;
    if (taken_[w] == ~std::uint64_t{0}) full_[w / 64] |= full_bit;
  } else {
    taken_[w] &= ~bit;
    full_[w / 64] &= ~full_bit;
  }
}

// Returns the first clear offset from from up to, but not including, end, or end when there is
// none. Bits below from are masked off: from 70, word 1 is masked by 6 bits, and if 70 to 72 are
// taken and 73 is clear, the lowest set bit of free is 9 and o is 64 + 9 = 73. The zero tests
// matter because __builtin_ctzll is undefined for 0.
std::uint64_t Translator::NextClearLocked(std::uint64_t from, std::uint64_t end) const {
  while (from < end) {
    const std::uint64_t w = from / 64;
    const std::uint64_t free = ~taken_[w] & (~std::uint64_t{0} << (from % 64));
    if (free != 0) {
      const std::uint64_t o = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(free));
      return o < end ? o : end;
    }
    // The next word with a clear bit, 64 words per step of the summary.
    std::uint64_t next_w = w + 1;
    // Summary bits beyond the last word stay clear, so a hit there means the search is over: in a
    // /24 with words 1 to 3 full, next_w becomes 4, from becomes 256 and the outer loop ends.
    while (next_w * 64 < end) {
      const std::uint64_t open = ~full_[next_w / 64] & (~std::uint64_t{0} << (next_w % 64));
      if (open != 0) {
        next_w = next_w / 64 * 64 + static_cast<std::uint64_t>(__builtin_ctzll(open));
        break;
      }
      next_w = next_w / 64 * 64 + 64;
    }
    from = next_w * 64;
  }
  return end;
}

void Translator::EraseReleasedLocked(std::unordered_map<std::uint32_t, Released>::iterator it) {
  // The reverse entry goes only if it still points here. A snapshot can list one real address
  // under two released virtual ones; the later owns the entry, and the earlier's expiry must not
  // remove it.
  if (auto by = released_by_real_.find(it->second.real);
      by != released_by_real_.end() && by->second == it->first)
    released_by_real_.erase(by);
  released_.erase(it);
}

// Clears the bitmap bit but files the address under released_, which VirtualLocked checks before
// giving it to another host. Nothing is notified here, so callers can release several and notify
// once.
void Translator::ReleaseMappingLocked(std::uint32_t real, base::SystemTime now) {
  auto it = to_virtual_.find(real);
  if (it == to_virtual_.end()) return;
  const std::uint32_t v = it->second.virt;
  to_virtual_.erase(it);
  to_real_.erase(v);
  MarkLocked(v, false);
  released_[v] = Released{real, now};
  released_by_real_[real] = v;
}

// Both addresses must be unmapped on entry; that isn't checked. Dropping the released entry first
// keeps a virtual address from being live and quarantined at once.
void Translator::MapLocked(std::uint32_t real, std::uint32_t virt, base::SystemTime now) {
  if (auto it = released_.find(virt); it != released_.end()) EraseReleasedLocked(it);
  to_virtual_[real] = Translation{virt, now};
  to_real_[virt] = real;
  MarkLocked(virt, true);
  NotifyLocked();
}

void Translator::SetPool(base::Prefix pool) {
  std::optional<base::Prefix> want;
  if (pool.IsValid()) {
    pool = pool.Masked();
    if (ValidTranslationPool(pool)) {
      want = pool;
    } else {
      log::Warn("appc.translation_pool.invalid",
                {{"pool", pool.String()}, {"fallback", "disabled"}});
    }
  }
  std::lock_guard lk(mu_);
  if (want == pool_) return;
  if (want) {
    // When the pool that was switched off comes back, released_ still knows its old addresses, so
    // a host with an entry there gets its former one again through released_by_real_. Another pool
    // starts from nothing.
    if (want == retired_) {
      pool_ = want;
      retired_.reset();
      RebuildTakenLocked();
    } else {
      pool_ = want;
      ResetLocked();
    }
  } else {
    const base::SystemTime now = Now();
    std::vector<std::uint32_t> reals;
    reals.reserve(to_virtual_.size());
    for (const auto& [real, t] : to_virtual_) reals.push_back(real);
    for (std::uint32_t r : reals) ReleaseMappingLocked(r, now);
    retired_ = pool_;
    pool_.reset();
    RebuildTakenLocked();
  }
  NotifyLocked();
}

bool Translator::Active() const {
  std::lock_guard lk(mu_);
  return pool_.has_value();
}

std::optional<base::Prefix> Translator::Pool() const {
  std::lock_guard lk(mu_);
  return pool_;
}

void Translator::Reset() {
  std::lock_guard lk(mu_);
  pool_.reset();
  ResetLocked();
  if (on_change_) on_change_();
}

// pool_ must be set. Tries the live mapping, then the host's own released address, which needs no
// quarantine wait because it still means the same host, then the search.
base::Result<std::uint32_t> Translator::VirtualLocked(std::uint32_t real, base::SystemTime now) {
  if (auto it = to_virtual_.find(real); it != to_virtual_.end()) {
    it->second.last_used = now;
    return it->second.virt;
  }
  if (auto by = released_by_real_.find(real);
      by != released_by_real_.end() && pool_->Contains(A4(by->second))) {
    const std::uint32_t v = by->second;
    MapLocked(real, v, now);
    return v;
  }
  // Offsets from the cursor to the end of the pool, then from its start to the cursor; the
  // bitmap skips mapped and never-used offsets, quarantined ones are checked here.
  const std::uint32_t base = pool_->Addr().As4Uint32();
  const std::uint64_t size = PoolSize(*pool_);
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{next_, size}, {0, next_}};
  for (const auto& [from, end] : ranges) {
    for (std::uint64_t o = NextClearLocked(from, end); o < end; o = NextClearLocked(o + 1, end)) {
      const std::uint32_t cand = base + static_cast<std::uint32_t>(o);
      if (auto rel = released_.find(cand);
          rel != released_.end() && now - rel->second.at < kQuarantine)
        continue;
      MapLocked(real, cand, now);
      next_ = static_cast<std::uint32_t>((o + 1) % size);
      return cand;
    }
  }
  return ErrPoolExhausted;
}

base::Result<base::Addr> Translator::Virtual(base::Addr real) {
  // Without a pool, or for an address that can't be learned, the answer is the input itself; only
  // an exhausted pool gives an error.
  if (!Learnable(real)) return real;
  std::lock_guard lk(mu_);
  if (!pool_) return real;
  auto v = VirtualLocked(real.As4Uint32(), Now());
  if (!v) {
    WarnExhaustedLocked();
    return ErrPoolExhausted;
  }
  return A4(*v);
}

std::optional<base::Addr> Translator::Real(base::Addr virt) const {
  if (!virt.Is4()) return std::nullopt;
  std::lock_guard lk(mu_);
  if (auto it = to_real_.find(virt.As4Uint32()); it != to_real_.end()) return A4(it->second);
  return std::nullopt;
}

// Also answers during quarantine, where Real finds nothing, so a late record for a released
// address still resolves to its former host.
std::optional<base::Addr> Translator::RealForRecord(base::Addr virt) const {
  if (!virt.Is4()) return std::nullopt;
  const std::uint32_t v = virt.As4Uint32();
  std::lock_guard lk(mu_);
  if (auto it = to_real_.find(v); it != to_real_.end()) return A4(it->second);
  if (auto rel = released_.find(v); rel != released_.end() && Now() - rel->second.at < kQuarantine)
    return A4(rel->second.real);
  return std::nullopt;
}

std::map<base::Addr, base::Addr> Translator::Mappings() const {
  std::lock_guard lk(mu_);
  std::map<base::Addr, base::Addr> out;
  for (const auto& [v, r] : to_real_) out.emplace(A4(v), A4(r));
  return out;
}

std::size_t Translator::InUse() const {
  std::lock_guard lk(mu_);
  return to_virtual_.size();
}

// A needed address is refreshed; others go once idle for kIdleRelease. One released in this call
// is stamped now, so its quarantine starts with the sweep below rather than ending in it. The
// whole batch gives one notification.
void Translator::ReleaseLocked(const std::unordered_set<std::uint32_t>& needed,
                               base::SystemTime now) {
  bool changed = false;
  std::vector<std::uint32_t> idle;
  for (auto& [real, t] : to_virtual_) {
    if (needed.contains(real)) {
      t.last_used = now;
    } else if (now - t.last_used >= kIdleRelease) {
      idle.push_back(real);
    }
  }
  for (std::uint32_t r : idle) ReleaseMappingLocked(r, now);
  changed = !idle.empty();
  for (auto it = released_.begin(); it != released_.end();) {
    auto next = std::next(it);
    if (now - it->second.at >= kQuarantine) {
      EraseReleasedLocked(it);
      changed = true;
    }
    it = next;
  }
  if (changed) NotifyLocked();
}

std::vector<DomainRoute> Translator::TranslateRoutes(
    const std::vector<DomainRoute>& routes,
    const std::function<bool(std::string_view domain)>& translatable) {
  std::lock_guard lk(mu_);
  if (!pool_) return routes;
  const base::SystemTime now = Now();
  std::unordered_set<std::uint32_t> needed;
  std::set<base::Addr> needed_sorted;
  for (const DomainRoute& r : routes) {
    if (!translatable(r.domain)) continue;
    for (const std::string& text : r.prefixes) {
      auto p = base::ParsePrefix(text);
      if (!p) continue;
      needed_sorted.insert(p->Addr());
      if (p->Addr().Is4()) needed.insert(p->Addr().As4Uint32());
    }
  }
  ReleaseLocked(needed, now);
  int failures = 0;
  for (const base::Addr& a : needed_sorted)
    if (Learnable(a) && !VirtualLocked(a.As4Uint32(), now)) ++failures;

  std::vector<DomainRoute> out;
  for (const DomainRoute& r : routes) {
    const bool tr = translatable(r.domain);
    std::vector<std::uint32_t> addrs;
    for (const std::string& text : r.prefixes) {
      auto p = base::ParsePrefix(text);
      if (!p || !Learnable(p->Addr())) continue;
      const std::uint32_t a = p->Addr().As4Uint32();
      if (auto it = to_virtual_.find(a); it != to_virtual_.end()) {
        addrs.push_back(it->second.virt);
      } else if (!tr) {
        addrs.push_back(a);
      }
    }
    if (addrs.empty()) continue;
    std::sort(addrs.begin(), addrs.end());
    DomainRoute row;
    row.domain = r.domain;
    for (std::uint32_t a : addrs) row.prefixes.push_back(A4(a).String() + "/32");
    out.push_back(std::move(row));
  }
  if (failures > 0) WarnExhaustedLocked();
  std::stable_sort(out.begin(), out.end(),
                   [](const DomainRoute& a, const DomainRoute& b) { return a.domain < b.domain; });
  return out;
}

void Translator::WarnExhaustedLocked() {
  const base::SystemTime now = Now();
  if (exhausted_warned_ && now - last_exhausted_warn_ < std::chrono::seconds(600)) return;
  exhausted_warned_ = true;
  last_exhausted_warn_ = now;
  log::Warn("appc.translation_pool.unavailable", {{"reason", "exhausted"},
                                                  {"action", "servfail"},
                                                  {"pool", pool_ ? pool_->String() : std::string()},
                                                  {"in_use", to_virtual_.size()},
                                                  {"quarantined", released_.size()}});
}

// ---- snapshot ----

std::uint64_t Translator::SnapshotSeq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

base::Result<Collector::Snapshot> Translator::MarshalSnapshot(const std::string& owner,
                                                              std::uint64_t last) const {
  struct Row {
    std::uint32_t virt, real;
    base::SystemTime t;
  };
  std::vector<Row> mappings, released;
  std::optional<base::Prefix> pool, retired;
  std::uint32_t next = 0;
  std::uint64_t seq = 0;
  {
    // Only the copy is made under the lock; sorting and writing follow without it. seq is read
    // with the data, so a change made meanwhile has a higher number and isn't taken as saved.
    std::lock_guard lk(mu_);
    seq = seq_;
    if (seq == last) return Collector::Snapshot{{}, seq};
    pool = pool_;
    retired = retired_;
    next = next_;
    mappings.reserve(to_virtual_.size());
    for (const auto& [real, t] : to_virtual_) mappings.push_back({t.virt, real, t.last_used});
    released.reserve(released_.size());
    for (const auto& [v, rel] : released_) released.push_back({v, rel.real, rel.at});
  }
  auto by_virtual = [](const Row& a, const Row& b) { return a.virt < b.virt; };
  // Hash map order is unspecified; sorting by the unique virtual address gives equal state equal
  // bytes.
  std::sort(mappings.begin(), mappings.end(), by_virtual);
  std::sort(released.begin(), released.end(), by_virtual);
  base::JsonWriter w;
  w.BeginObject();
  w.Member("version", 1);
  w.Member("owner", owner);
  w.Member("pool", pool ? pool->String() : std::string());
  w.Member("retired", retired ? retired->String() : std::string());
  w.Member("next", next);
  w.Key("mappings").BeginArray();
  for (const Row& m : mappings) {
    w.BeginObject();
    w.Member("real", A4(m.real).String());
    w.Member("virtual", A4(m.virt).String());
    w.Key("last_used").Time(m.t);
    w.EndObject();
  }
  w.EndArray();
  w.Key("released").BeginArray();
  for (const Row& r : released) {
    w.BeginObject();
    w.Member("virtual", A4(r.virt).String());
    w.Member("real", A4(r.real).String());
    w.Key("at").Time(r.t);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (!w.ok()) return w.error();
  return Collector::Snapshot{w.Take(), seq};
}

namespace {

struct FileRow {
  base::Addr real, virt;
  base::SystemTime t{};
};

struct TranslationFile {
  std::int64_t version = 0;
  std::string owner;
  base::Prefix pool, retired;
  std::uint32_t next = 0;
  std::vector<FileRow> mappings, released;
};

base::Error DecodeRows(const boost::json::value& v, std::string_view field,
                       std::string_view time_key, std::vector<FileRow>& rows) {
  using detail::KeyIs;
  rows.clear();
  return detail::ForEachElement(v, field, [&](const boost::json::value& ev) {
    FileRow row;
    base::Error err = detail::ForEachMember(
        ev, field, [&](std::string_view k, const boost::json::value& m) -> base::Error {
          if (KeyIs(k, "real")) return detail::ReadAddr(m, "real", row.real);
          if (KeyIs(k, "virtual")) return detail::ReadAddr(m, "virtual", row.virt);
          if (KeyIs(k, time_key)) return detail::ReadTime(m, time_key, row.t);
          return {};
        });
    if (!err) rows.push_back(row);
    return err;
  });
}

base::Error DecodeTranslations(std::string_view data, TranslationFile& f) {
  auto doc = base::ParseJson(data);
  if (!doc) return doc.error();
  return detail::ForEachMember(
      *doc, "snapshot", [&](std::string_view key, const boost::json::value& v) -> base::Error {
        using detail::KeyIs;
        if (KeyIs(key, "version")) return detail::ReadInt(v, "version", f.version);
        if (KeyIs(key, "owner")) return detail::ReadString(v, "owner", f.owner);
        if (KeyIs(key, "pool")) return detail::ReadPrefix(v, "pool", f.pool);
        if (KeyIs(key, "retired")) return detail::ReadPrefix(v, "retired", f.retired);
        if (KeyIs(key, "next")) return detail::ReadUint32(v, "next", f.next);
        if (KeyIs(key, "mappings")) return DecodeRows(v, "mappings", "last_used", f.mappings);
        if (KeyIs(key, "released")) return DecodeRows(v, "released", "at", f.released);
        return {};
      });
}

}  // namespace

// Every refusal comes before the lock, so a malformed document or another device's leaves the
// current state as it was.
base::Result<std::size_t> Translator::RestoreSnapshot(std::string_view data,
                                                      const std::string& owner) {
  TranslationFile f;
  if (base::Error err = DecodeTranslations(data, f))
    return base::Errorf("parse address translation snapshot: %w", err);
  if (f.version != 1)
    return base::Error::New(base::Sprintf(
        "unsupported address translation snapshot version %d, want %d", f.version, 1));
  if (f.owner != owner)
    return base::Errorf("%w: snapshot owner %q, current device %q", ErrSnapshotOwner, f.owner,
                        owner);
  // A hand-edited pool with host bits set is taken in its masked form, as SetPool would.
  std::optional<base::Prefix> pool, retired;
  if (ValidTranslationPool(f.pool)) pool = f.pool.Masked();
  if (!pool && ValidTranslationPool(f.retired)) retired = f.retired.Masked();

  std::lock_guard lk(mu_);
  pool_ = pool;
  // Has to stand between the two assignments: it builds the bitmap from pool_ and clears retired_.
  ResetLocked();
  retired_ = retired;
  const base::SystemTime now = Now();
  const std::optional<base::Prefix> ref = pool ? pool : retired;
  if (ref) {
    for (const FileRow& r : f.released) {
      if (!ref->Contains(r.virt) || !Learnable(r.real) || now - r.t >= kQuarantine) continue;
      if (!r.virt.Is4()) continue;
      const std::uint32_t v = r.virt.As4Uint32(), real = r.real.As4Uint32();
      // A virtual address listed twice: the later entry replaces the earlier one whole.
      if (auto old = released_.find(v); old != released_.end()) EraseReleasedLocked(old);
      released_[v] = Released{real, r.t};
      released_by_real_[real] = v;
    }
    // A cursor beyond the pool would send VirtualLocked's second range past the end of taken_, so
    // in that case the 0 from ResetLocked stays.
    if (f.next < PoolSize(*ref)) next_ = f.next;
  }
  if (pool) {
    for (const FileRow& m : f.mappings) {
      if (!pool->Contains(m.virt) || !Learnable(m.real)) continue;
      const std::uint32_t v = m.virt.As4Uint32(), real = m.real.As4Uint32();
      // The first row wins here, which keeps both maps one to one.
      if (to_virtual_.contains(real) || to_real_.contains(v)) continue;
      // A time ahead of the clock would delay idle release: one hour ahead adds an hour. MapLocked
      // also removes a released row for the same virtual address, so the mappings come after the
      // released rows.
      MapLocked(real, v, m.t > now ? now : m.t);
    }
  }
  if (on_change_) on_change_();
  return to_virtual_.size();
}

}  // namespace corvane::appc
