#pragma once
// What ties the collector and translator to the rest of the daemon: their snapshot files in
// the state directory, kept for one device at a time; the translation pool named by a frame;
// the translation-change signal and its sync loop; and the translated domain routes the
// network report carries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "appc/collector.h"
#include "appc/translator.h"
#include "base/context.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "netmap/netmap.h"

namespace corvane::appc {

inline constexpr char kDomainRoutesFile[] = "domain_routes.json";
inline constexpr char kAddressTranslationsFile[] = "address_translations.json";
inline constexpr std::chrono::seconds kSnapshotSaveInterval{60};
inline constexpr std::chrono::seconds kTranslationSyncInterval{30};

// Loads and saves both snapshots in dir for the adopted device only.
class DomainRouteSnapshot {
 public:
  DomainRouteSnapshot(std::string dir, std::shared_ptr<Collector> collector,
                      std::shared_ptr<Translator> translator);
  DomainRouteSnapshot(const DomainRouteSnapshot&) = delete;
  DomainRouteSnapshot& operator=(const DomainRouteSnapshot&) = delete;

  // Switches to device_id: resets both objects and loads that device's files. The current
  // owner again is a no-op.
  void Adopt(const std::string& device_id);
  // Empties both objects, drops the owner and deletes both files.
  void Forget();
  // Writes each file whose object changed since it was last written or loaded.
  void Save();
  void SaveTranslations();
  // Saves every kSnapshotSaveInterval until ctx ends; blocks (a task-group thread).
  void Run(const base::Context& ctx, base::TimerQueue& timers = base::TimerQueue::Default());

  std::string Owner() const;

 private:
  void RestoreLocked(const char* file,
                     const std::function<base::Result<std::size_t>(std::string_view)>& restore);
  base::Error SaveLocked(
      const char* file, std::uint64_t& saved,
      const std::function<base::Result<Collector::Snapshot>(const std::string&, std::uint64_t)>&
          marshal);
  base::Error SaveCollectorLocked();
  base::Error SaveTranslatorLocked();

  const std::string dir_;
  const std::shared_ptr<Collector> collector_;
  const std::shared_ptr<Translator> translator_;
  mutable std::mutex mu_;
  std::string owner_;
  std::uint64_t saved_ = 0;
  std::uint64_t saved_translations_ = 0;
  bool failing_ = false;
};

// The frame's connector translation pool (host bits as written); none when empty or not a
// prefix (the latter logged).
std::optional<base::Prefix> FrameTranslationPool(const netmap::NetMapFrame& frame);

// The translation-change signal: Notify never blocks and any number of notifications before
// the sync loop looks collapse into one.
class TranslationSignal {
 public:
  void Notify() {
    changed_.store(true);
    wake_.Signal();
  }
  // The translator's change callback.
  std::function<void()> NotifyFunc() {
    return [this] { Notify(); };
  }

 private:
  friend void RunTranslationSync(const base::Context&, TranslationSignal&,
                                 const std::function<void()>&, const std::function<void()>&,
                                 base::TimerQueue&);
  base::Notify wake_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> ticked_{false};
};

// Calls sync every kTranslationSyncInterval and on_change for each (collapsed) signal, until
// ctx ends; blocks (a task-group thread).
void RunTranslationSync(const base::Context& ctx, TranslationSignal& signal,
                        const std::function<void()>& on_change, const std::function<void()>& sync,
                        base::TimerQueue& timers = base::TimerQueue::Default());

// The network report's domain-route source: the collector's routes through the translator,
// public patterns keeping their real addresses.
std::function<std::vector<DomainRoute>()> TranslatedDomainRoutes(
    std::shared_ptr<Translator> translator, std::shared_ptr<Collector> collector);

}  // namespace corvane::appc

namespace corvane::appc {

// A DNS answer as the resolved-access grant sees it.
struct AnsweredQuery {
  std::string name;
  bool remote = false;  // asked by a peer over the tunnel
  base::Addr src;       // the querier
  std::vector<base::Addr> addrs;
};
using GrantFunc = std::function<void(base::Addr src, std::span<const base::Addr> dsts,
                                     std::span<const std::string> resource_ids)>;
// The resource id of a pattern key, if the current network map names one.
using ResourceIDFunc = std::function<std::optional<std::string>(std::string_view pattern)>;

// A peer that resolved a connector name gets access to the resources behind each answered
// address whose real address was learned under that name's patterns: one grant per answered
// address (the virtual one when the answer was translated).
void GrantResolvedAccess(const GrantFunc& grant, const Collector& collector,
                         const Translator& translator, const ResourceIDFunc& resource_id,
                         const AnsweredQuery& query);

}  // namespace corvane::appc
