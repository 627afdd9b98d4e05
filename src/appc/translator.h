#pragma once
// The app connector's address translator: each real IPv4 address that a translatable
// connector domain resolves to gets a virtual address from the network map's pool inside
// 100.96.0.0/12. DNS answers carry the virtual address, the reported domain routes carry its
// /32, and the data path maps it back. Allocation runs round-robin from a cursor; a released
// virtual address sits in quarantine for 24 h before it may serve another real address, while
// its own real address always gets it back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "appc/collector.h"
#include "base/error.h"
#include "base/netip.h"

namespace corvane::appc {

// "appc: translation pool exhausted"
extern const base::Error ErrPoolExhausted;

inline constexpr std::chrono::seconds kQuarantine{86400};
inline constexpr std::chrono::seconds kIdleRelease{600};

// Set, IPv4, length 12..30 and inside 100.96.0.0/12.
bool ValidTranslationPool(const base::Prefix& pool);

class Translator {
 public:
  // on_change runs with the translator's lock held after every change of mappings,
  // quarantine or pool: it must not call back into the translator.
  explicit Translator(WallClock clock = {}, std::function<void()> on_change = {});
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // The frame's pool; an invalid one (logged) or the unset prefix turns translation off.
  void SetPool(base::Prefix pool);
  bool Active() const;
  std::optional<base::Prefix> Pool() const;
  void Reset();

  // The virtual address for real (allocating one), real itself when it is not translated,
  // or ErrPoolExhausted.
  base::Result<base::Addr> Virtual(base::Addr real);
  std::optional<base::Addr> Real(base::Addr virt) const;
  // Real, and also for a virtual address released less than 24 h ago.
  std::optional<base::Addr> RealForRecord(base::Addr virt) const;
  // A copy: virtual -> real.
  std::map<base::Addr, base::Addr> Mappings() const;
  // routes with translatable routes' addresses replaced by virtual ones; releases mappings the
  // routes no longer need after 600 s idle.
  std::vector<DomainRoute> TranslateRoutes(
      const std::vector<DomainRoute>& routes,
      const std::function<bool(std::string_view domain)>& translatable);

  // The snapshot document "address_translations.json".
  std::uint64_t SnapshotSeq() const;
  base::Result<Collector::Snapshot> MarshalSnapshot(const std::string& owner,
                                                    std::uint64_t last) const;
  base::Result<std::size_t> RestoreSnapshot(std::string_view data, const std::string& owner);

  std::size_t InUse() const;

 private:
  struct Translation {
    std::uint32_t virt = 0;
    base::SystemTime last_used;
  };
  struct Released {
    std::uint32_t real = 0;
    base::SystemTime at;
  };

  base::SystemTime Now() const;
  base::Result<std::uint32_t> VirtualLocked(std::uint32_t real, base::SystemTime now);
  void MapLocked(std::uint32_t real, std::uint32_t virt, base::SystemTime now);
  void ReleaseLocked(const std::unordered_set<std::uint32_t>& needed, base::SystemTime now);
  void ReleaseMappingLocked(std::uint32_t real, base::SystemTime now);
  void EraseReleasedLocked(std::unordered_map<std::uint32_t, Released>::iterator it);
  void ResetLocked();
  void NotifyLocked();
  void WarnExhaustedLocked();
  // The taken-offset bitmap of the pool: mapped addresses and the .0 and .255 addresses that
  // are never handed out, so that a search over a nearly full pool skips 64 offsets a step.
  void RebuildTakenLocked();
  void MarkLocked(std::uint32_t virt, bool taken);
  // The first offset in [from, end) whose bit is clear; end when none.
  std::uint64_t NextClearLocked(std::uint64_t from, std::uint64_t end) const;

  mutable std::mutex mu_;
  const WallClock clock_;
  const std::function<void()> on_change_;
  std::optional<base::Prefix> pool_;
  std::optional<base::Prefix> retired_;
  std::unordered_map<std::uint32_t, Translation> to_virtual_;
  std::unordered_map<std::uint32_t, std::uint32_t> to_real_;
  std::unordered_map<std::uint32_t, Released> released_;
  std::unordered_map<std::uint32_t, std::uint32_t> released_by_real_;
  std::uint32_t next_ = 0;
  std::vector<std::uint64_t> taken_;
  std::vector<std::uint64_t> full_;  // bit w: taken_[w] has no clear bit
  std::uint64_t seq_ = 0;
  base::SystemTime last_exhausted_warn_{};
  bool exhausted_warned_ = false;
};

}  // namespace corvane::appc
