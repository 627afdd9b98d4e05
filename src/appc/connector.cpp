/*
 * Keeps the collector's and the translator's state on disk for one device at a time and connects
 * both to the frame, the sync loop, the network report and access grants. Adopt must name a device
 * before anything is saved: it empties both objects, loads their files and marks what was loaded
 * as saved. Save then writes just the objects whose sequence has moved past that mark. The
 * snapshot's own lock is held across file work and calls into both objects.
 */
#include "appc/connector.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.h"
#include "base/log.h"

namespace corvane::appc {

namespace log = base::log;

DomainRouteSnapshot::DomainRouteSnapshot(std::string dir, std::shared_ptr<Collector> collector,
                                         std::shared_ptr<Translator> translator)
    : dir_(std::move(dir)), collector_(std::move(collector)), translator_(std::move(translator)) {}

std::string DomainRouteSnapshot::Owner() const {
  std::lock_guard lk(mu_);
  return owner_;
}

// The reset comes before owner_ changes, all under one lock, so no Save can write the former
// device's entries under the new id. owner_ is set before the loads because they compare it with
// the owner in the document.
void DomainRouteSnapshot::Adopt(const std::string& device_id) {
  std::lock_guard lk(mu_);
  if (device_id == owner_) return;
  collector_->Reset();
  translator_->Reset();
  owner_ = device_id;
  RestoreLocked(kDomainRoutesFile,
                [&](std::string_view data) { return collector_->RestoreSnapshot(data, owner_); });
  RestoreLocked(kAddressTranslationsFile,
                [&](std::string_view data) { return translator_->RestoreSnapshot(data, owner_); });
  // Taken after the loads, since restoring moves the translator's sequence. A file just loaded, or
  // refused, is then left alone until its object changes.
  saved_ = collector_->SnapshotSeq();
  saved_translations_ = translator_->SnapshotSeq();
}

void DomainRouteSnapshot::RestoreLocked(
    const char* file, const std::function<base::Result<std::size_t>(std::string_view)>& restore) {
  auto data = base::ReadFile(base::JoinPath(dir_, file));
  base::Error err;
  if (data) {
    auto count = restore(*data);
    if (count) {
      log::Info("appc.snapshot.restored", {{"file", file}, {"entries", *count}});
      return;
    }
    err = count.error();
  } else {
    if (data.error().IsErrno(ENOENT)) return;
    err = data.error();
  }
  if (err.Is(ErrSnapshotOwner)) {
    log::Info("appc.snapshot.skipped", {{"file", file}, {"err", err}, {"reason", "other_device"}});
  } else {
    log::Warn("appc.snapshot.unavailable", {{"file", file}, {"err", err}, {"fallback", "empty"}});
  }
}

void DomainRouteSnapshot::Forget() {
  std::lock_guard lk(mu_);
  collector_->Reset();
  translator_->Reset();
  // With no owner, Save and SaveTranslations return at once, so a running save loop can't bring
  // the deleted files back before the next Adopt.
  owner_.clear();
  for (const char* file : {kDomainRoutesFile, kAddressTranslationsFile}) {
    const std::string path = base::JoinPath(dir_, file);
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      log::Warn("appc.snapshot.remove_failed",
                {{"file", file}, {"err", base::Error::FromErrno(errno)}});
    }
  }
}

base::Error DomainRouteSnapshot::SaveLocked(
    const char* file, std::uint64_t& saved,
    const std::function<base::Result<Collector::Snapshot>(const std::string&, std::uint64_t)>&
        marshal) {
  auto snap = marshal(owner_, saved);
  if (!snap) return snap.error();
  if (snap->bytes.empty()) return {};
  if (base::Error err = base::MkdirAll(dir_, 0700)) return err;
  if (base::Error err = base::WriteFileAtomic(base::JoinPath(dir_, file), snap->bytes, 0600))
    return err;
  // Moved on only after the write succeeded, so a failure leaves the old mark and the next save
  // tries again.
  saved = snap->seq;
  return {};
}

base::Error DomainRouteSnapshot::SaveCollectorLocked() {
  return SaveLocked(kDomainRoutesFile, saved_, [&](const std::string& owner, std::uint64_t last) {
    return collector_->MarshalSnapshot(owner, last);
  });
}

base::Error DomainRouteSnapshot::SaveTranslatorLocked() {
  return SaveLocked(kAddressTranslationsFile, saved_translations_,
                    [&](const std::string& owner, std::uint64_t last) {
                      return translator_->MarshalSnapshot(owner, last);
                    });
}

void DomainRouteSnapshot::Save() {
  std::lock_guard lk(mu_);
  if (owner_.empty()) return;
  // Both saves run before either result is looked at, so a failing first file doesn't hold back
  // the second. failing_ limits the warning to the first of a row of failures.
  base::Error a = SaveCollectorLocked();
  base::Error b = SaveTranslatorLocked();
  if (!a && !b) {
    failing_ = false;
    return;
  }
  if (!failing_) {
    log::Warn("appc.snapshot.persist_failed",
              {{"err", base::Error::Join({a, b})}, {"action", "retry"}});
  }
  failing_ = true;
}

void DomainRouteSnapshot::SaveTranslations() {
  std::lock_guard lk(mu_);
  if (owner_.empty()) return;
  if (base::Error err = SaveTranslatorLocked()) {
    log::Warn("appc.snapshot.persist_failed",
              {{"file", kAddressTranslationsFile}, {"err", err}, {"action", "retry"}});
  }
}

void DomainRouteSnapshot::Run(const base::Context& ctx, base::TimerQueue& timers) {
  base::Ticker ticker(timers, kSnapshotSaveInterval);
  while (ticker.Wait(ctx) && !ctx.Done()) Save();
}

std::optional<base::Prefix> FrameTranslationPool(const netmap::NetMapFrame& frame) {
  const std::string& text = frame.self.connector_translation_prefix;
  if (text.empty()) return std::nullopt;
  auto p = base::ParsePrefix(text);
  if (!p) {
    log::Warn("appc.translation_pool.invalid",
              {{"prefix", text}, {"err", p.error()}, {"fallback", "disabled"}});
    return std::nullopt;
  }
  return *p;
}

void RunTranslationSync(const base::Context& ctx, TranslationSignal& signal,
                        const std::function<void()>& on_change, const std::function<void()>& sync,
                        base::TimerQueue& timers) {
  // next follows a fixed schedule rather than now plus the interval, so slow callbacks don't shift
  // later ticks: started at 100 s, they fall due at 130, 160 and 190 s.
  base::MonoTime next = timers.clock().Now() + kTranslationSyncInterval;
  // The tick and the change share one wake-up signal; the flags tell them apart.
  base::Timer tick(timers, [&] {
    next += kTranslationSyncInterval;
    signal.ticked_.store(true);
    signal.wake_.Signal();
    tick.ResetAt(next);
  });
  tick.ResetAt(next);
  while (signal.wake_.Wait(ctx)) {
    if (ctx.Done()) break;
    // exchange clears the flag before the callback runs, so a Notify arriving during on_change
    // sets it again and causes another round.
    if (signal.changed_.exchange(false) && on_change) on_change();
    if (signal.ticked_.exchange(false) && sync) sync();
  }
  tick.Stop();
}

std::function<std::vector<DomainRoute>()> TranslatedDomainRoutes(
    std::shared_ptr<Translator> translator, std::shared_ptr<Collector> collector) {
  return [translator = std::move(translator), collector = std::move(collector)] {
    // DomainRoutes has finished before TranslateRoutes takes the translator's lock, but the
    // predicate runs with that lock held.
    return translator->TranslateRoutes(collector->DomainRoutes(), [&](std::string_view domain) {
      return !collector->PublicDomain(domain);
    });
  };
}

}  // namespace corvane::appc

namespace corvane::appc {

void GrantResolvedAccess(const GrantFunc& grant, const Collector& collector,
                         const Translator& translator, const ResourceIDFunc& resource_id,
                         const AnsweredQuery& query) {
  if (!grant || !query.remote || !query.src.IsValid() || query.addrs.empty()) return;
  for (const base::Addr& a : query.addrs) {
    const base::Addr real = translator.Real(a).value_or(a);
    std::vector<std::string> ids;
    for (const std::string& pattern : collector.LearnedDomains(query.name, real)) {
      if (!resource_id) break;
      if (auto id = resource_id(pattern)) ids.push_back(std::move(*id));
    }
    if (!ids.empty()) grant(query.src, std::span<const base::Addr>(&a, 1), ids);
  }
}

}  // namespace corvane::appc
