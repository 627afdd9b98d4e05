// The update slice of the state: the periodic check, the result of the last one, the download,
// verification and hand-over of a package, packages that no longer match the offer, and an
// update that was installed but did not take effect. Main thread; the checker and downloader
// log their own events, this slice none.

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/state/app_state.h"
#include "app/update/settings.h"
#include "app/update/update_checker.h"
#include "app/update/update_downloader.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::state {

namespace {
namespace asio = boost::asio;
using models::SoftwareUpdateState;
using models::UpdateDownloadFailure;
using models::UpdateDownloadState;
using models::UpdatePackage;
using DK = UpdateDownloadState::Kind;

// Starts from a fresh state, so a file, count or failure of an earlier phase can't leak into the
// next one.
UpdateDownloadState Of(DK kind, const UpdatePackage& p) {
  UpdateDownloadState d;
  d.kind = kind;
  d.package = p;
  return d;
}
UpdateDownloadState Downloading(const UpdatePackage& p, std::int64_t received, std::int64_t total) {
  UpdateDownloadState d = Of(DK::kDownloading, p);
  d.received = received;
  d.total = total;
  return d;
}
UpdateDownloadState Verifying(const UpdatePackage& p) {
  return Of(DK::kVerifying, p);
}
UpdateDownloadState ReadyToInstall(const UpdatePackage& p, std::string file) {
  UpdateDownloadState d = Of(DK::kReadyToInstall, p);
  d.file = std::move(file);
  return d;
}
UpdateDownloadState Failed(const UpdatePackage& p, UpdateDownloadFailure failure) {
  UpdateDownloadState d = Of(DK::kFailed, p);
  d.failure = failure;
  return d;
}

// Asio reports a cancelled operation as an exception with this code. The callers use it to tell a
// stop from a real failure.
bool IsAborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Lets the loop turn once, so that a task's handle is stored before its body acts.
asio::awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

void AppState::UseUpdateServices(std::shared_ptr<update::UpdateChecker> checker,
                                 std::shared_ptr<update::UpdateDownloader> downloader) {
  // Work already under way keeps its own shared pointer to the old service; the new one serves the
  // next check, download or install. Either may be null, and the users below test for it.
  update_checker_ = std::move(checker);
  update_downloader_ = std::move(downloader);
}

std::string AppState::UpdateCurrentVersion() const {
  return update_checker_ ? update_checker_->CurrentVersion()
                         : std::string(update::CurrentVersion());
}

void AppState::StartUpdateChecks(Duration interval) {
  // While a handle is stored, a second call does nothing, and its interval is ignored.
  if (update_check_task.Peek()) return;
  std::weak_ptr<AppState> weak = weak_from_this();
  Clock* boot = clocks_.boot;
  update_check_task.Set(MainTask::Start(ex_, [weak, boot, interval]() -> asio::awaitable<void> {
    co_await Yield();
    for (;;) {
      {
        // The strong reference lives only in this block. It is gone before the long sleep, so the
        // loop doesn't keep the state alive between checks; once the state is destroyed, the next
        // lock fails and the loop ends.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->PerformUpdateCheck(Duration::zero());
      }
      // From the end of one check to the start of the next, also across sleep.
      try {
        co_await boot->Sleep(interval);
      } catch (const boost::system::system_error& e) {
        // An aborted sleep alone doesn't end the loop; ThrowIfCancelled below settles whether the
        // task itself was cancelled.
        if (!IsAborted(e)) throw;
      }
      co_await ThrowIfCancelled();
    }
  }));
}

asio::awaitable<void> AppState::PerformUpdateCheck(Duration minimum_duration) {
  // Keeps the periodic and the manual check from overlapping. There is no suspension between this
  // test and the Set below, so on the main thread two callers can't both pass.
  if (software_update.Peek().kind == SoftwareUpdateState::Kind::kChecking) co_return;
  software_update.Set({SoftwareUpdateState::Kind::kChecking, {}});
  Clock* monotonic = clocks_.monotonic;
  // Measured from the start, so the check's own time counts. With a minimum of 1 s, an answer
  // after 300 ms leaves 700 ms to wait, and one after 2 s leaves nothing.
  const Duration deadline = monotonic->Now() + minimum_duration;
  // Begins as an error, so that having no checker takes the same path as a failed check.
  base::Result<models::UpdateCheckResult> result = base::Error::New("no update checker");
  // The local copy keeps the checker alive across the wait, even if UseUpdateServices replaces it
  // meanwhile.
  if (auto checker = update_checker_) {
    try {
      result = co_await checker->CheckForUpdates();
    } catch (const boost::system::system_error& e) {
      if (!IsAborted(e)) throw;
      // A cancelled check still has to reach the code below: a state left at kChecking would make
      // every later call return at once.
      result = base::Error::New("the check was cancelled");
    }
  }
  // A check the user started stays visible for a moment, however fast the answer came.
  try {
    co_await monotonic->Sleep(deadline - monotonic->Now());
  } catch (const boost::system::system_error& e) {
    // Cancelling here only cuts the pause short; the result already obtained is still applied.
    if (!IsAborted(e)) throw;
  }
  if (!result) {
    // A known requirement survives a failed check.
    if (const auto& requirement = update_requirement.Peek()) {
      software_update.Set({SoftwareUpdateState::Kind::kRequired, requirement->package});
    } else {
      software_update.Set({SoftwareUpdateState::Kind::kFailed, {}});
    }
    // Leaves before the clean-up below, so a failed check doesn't throw away a package that is
    // ready to install, nor move the time of the last check.
    co_return;
  }
  last_update_check.Set(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  software_update.Set(SoftwareUpdateState::From(*result));
  if (result->kind == models::UpdateCheckResult::Kind::kUpdateRequired) {
    update_requirement.Set(
        UpdateRequirement{result->minimum_version, UpdateCurrentVersion(), result->package});
  } else {
    update_requirement.Set(std::nullopt);
  }
  // Both steps compare against the offer just stored in software_update, so they must come after
  // that Set.
  DiscardDownloadIfStale();
  FlagIneffectiveUpdate();
}

// One button, whose meaning depends on the download first and the offer second: cancel, install,
// retry, start, or check when there is nothing to fetch. Verification can't be interrupted from
// here.
void AppState::HandleUpdateAction() {
  switch (update_download.Peek().kind) {
    case DK::kDownloading:
      CancelUpdateDownload();
      return;
    case DK::kVerifying:
      return;
    case DK::kReadyToInstall:
      InstallUpdate();
      return;
    case DK::kFailed:
      StartUpdateDownload();
      return;
    case DK::kIdle:
      break;
  }
  if (software_update.Peek().Package()) {
    StartUpdateDownload();
    return;
  }
  // A manual check; it holds the state until it ends.
  Spawn([self = shared_from_this()]() -> asio::awaitable<void> {
    co_await self->PerformUpdateCheck(std::chrono::seconds(1));
  });
}

void AppState::StartUpdateDownload() {
  auto package = software_update.Peek().Package();
  // A retry must work even when the offer is gone: after a failed check software_update may hold
  // no package, but the failed download still knows its own.
  if (!package) package = update_download.Peek().Package();
  if (!package) return;
  if (update_download.Peek().IsBusy()) return;
  if (update_download_task.Peek()) update_download_task.Peek().Cancel();
  // Marks earlier tasks as outdated. A task started as generation 4 finds 5 here and no longer
  // touches the state, even if its cancellation arrives late.
  const std::uint64_t generation = update_download_generation.Peek() + 1;
  update_download_generation.Set(generation);
  update_handed_to_installer.Set(false);
  // Set before the task starts, so the state is busy at once and a second press cancels instead of
  // starting another download.
  update_download.Set(Downloading(*package, 0, 0));
  std::weak_ptr<AppState> weak = weak_from_this();
  auto downloader = update_downloader_;
  update_download_task.Set(MainTask::Start(
      ex_, [weak, generation, package = *package, downloader]() -> asio::awaitable<void> {
        // The state, while this download is still the current one.
        auto current = [weak, generation]() -> std::shared_ptr<AppState> {
          auto self = weak.lock();
          return self && self->update_download_generation.Peek() == generation ? self : nullptr;
        };
        auto fail = [&](UpdateDownloadFailure why) {
          if (auto self = current()) self->update_download.Set(Failed(package, why));
        };
        try {
          // Without a downloader the body would otherwise reach its end without waiting, and could
          // clear the task handle before the Set around it has stored it.
          co_await Yield();
          if (!downloader) {
            fail(UpdateDownloadFailure::kDownload);
          } else {
            // Named: GCC 12 destroys a temporary argument of a co_await-ed call twice.
            update::UpdateDownloader::Progress on_progress =
                [current, package](std::int64_t received, std::int64_t total) {
                  if (auto self = current()) {
                    self->update_download.Set(Downloading(package, received, total));
                  }
                };
            auto file = co_await downloader->Download(package, std::move(on_progress));
            if (!file) {
              fail(UpdateDownloadFailure::kDownload);
            } else if (auto self = current(); !self) {
              // No state will record this file any more, so it has to be removed here or it would
              // stay on disk.
              downloader->Discard(*file);
            } else {
              self->update_download.Set(Verifying(package));
              // Drops the strong reference before the next wait, so that verification doesn't
              // prolong the state's life.
              self.reset();
              const std::string path = *file;
              base::Error err = co_await downloader->Verify(path, package);
              if (err) {
                // Only a package that fails verification is reported as such; an error that kept
                // the check from being done counts as a failed download.
                fail(err.Is(update::kVerificationFailed) ? UpdateDownloadFailure::kVerification
                                                         : UpdateDownloadFailure::kDownload);
              } else if (auto now = current()) {
                now->update_download.Set(ReadyToInstall(package, path));
              } else {
                downloader->Discard(path);
              }
            }
          }
        } catch (const boost::system::system_error& e) {
          if (!IsAborted(e)) {
            fail(UpdateDownloadFailure::kDownload);
          } else if (auto self = current()) {
            // A cancelled download goes back to idle and shows no failure. An outdated task skips
            // this, since it would wipe the state of its successor.
            self->update_download.Set(UpdateDownloadState{});
          }
        }
        // Only the current task clears the handle; an older one would drop the handle of the
        // download that replaced it.
        if (auto self = current(); self && self->update_download_task.Peek()) {
          self->update_download_task.Set(MainTask());
        }
      }));
}

void AppState::CancelUpdateDownload() {
  // The state isn't changed here: the task returns it to idle when the abort reaches it.
  if (update_download_task.Peek()) update_download_task.Peek().Cancel();
}

void AppState::InstallUpdate() {
  const UpdateDownloadState ready = update_download.Peek();
  if (ready.kind != DK::kReadyToInstall) return;
  // A second press while the hand-over is still being checked does not open a second installer.
  if (update_install_task_.Running()) return;
  update_attempts_.Record(ready.package.version);
  // Set before the task runs, so that from this point DiscardUnlessInstalling leaves the file for
  // the installer.
  update_handed_to_installer.Set(true);
  std::weak_ptr<AppState> weak = weak_from_this();
  auto downloader = update_downloader_;
  update_install_task_ = MainTask::Start(ex_, [weak, downloader, ready]() -> asio::awaitable<void> {
    co_await Yield();
    // Not a co_await inside ?: (GCC 12 destroys its result twice).
    base::Error err = base::Error::New("no downloader");
    if (downloader) err = co_await downloader->Install(ready.file, ready.package);
    // On success the mark stays set and the package stays ready, so later clean-up doesn't delete
    // a file the installer may still be reading.
    if (!err) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->update_handed_to_installer.Set(false);
    const UpdateDownloadState& now = self->update_download.Peek();
    // A check may have replaced the package during the wait; the failure is shown only if this
    // same package is still the one on offer to install.
    if (now.kind == DK::kReadyToInstall && now.package == ready.package) {
      self->update_download.Set(Failed(ready.package, UpdateDownloadFailure::kVerification));
    }
  });
}

void AppState::DiscardDownloadIfStale() {
  const UpdateDownloadState download = update_download.Peek();
  const auto offer = software_update.Peek().Package();
  // A download of the offered package stays. With no offer a failed or ready one is stale, as it
  // is when 1.4 is ready and 1.5 is offered. A running download has no branch below and goes on.
  if (offer && download.Package() == offer) return;
  if (download.kind == DK::kFailed) {
    update_download.Set(UpdateDownloadState{});
  } else if (download.kind == DK::kReadyToInstall) {
    DiscardUnlessInstalling(download.file);
    update_download.Set(UpdateDownloadState{});
  }
}

void AppState::FlagIneffectiveUpdate() {
  update_attempts_.ClearIfReached(UpdateCurrentVersion());
  const auto package = software_update.Peek().Package();
  if (!package) return;
  // One attempt may simply not have been completed, so the first recorded hand-over changes
  // nothing; from the second on, a version that is still being offered is marked as ineffective.
  if (update_attempts_.Attempts(package->version) < 2) return;
  const UpdateDownloadState download = update_download.Peek();
  if (download.IsBusy()) return;
  if (download.kind == DK::kReadyToInstall) DiscardUnlessInstalling(download.file);
  update_download.Set(Failed(*package, UpdateDownloadFailure::kIneffective));
}

void AppState::DiscardUnlessInstalling(const std::string& file) {
  // Once handed over, the file belongs to the installer until InstallUpdate reports an error and
  // clears the mark.
  if (update_handed_to_installer.Peek() || !update_downloader_) return;
  update_downloader_->Discard(file);
}

void AppState::DiscardUpdateForExit() {
  const UpdateDownloadState& download = update_download.Peek();
  // Only a ready package has its path in the state, so there is no file to remove for the other
  // kinds.
  if (download.kind == DK::kReadyToInstall) DiscardUnlessInstalling(download.file);
}

}  // namespace corvane::app::state
