/*
 * Turns the results of update checks and downloads into the texts, buttons and rows that show
 * them, and counts install attempts per version. UpdateCheckResult becomes a SoftwareUpdateState
 * through From; the two Resolve functions then combine that with an UpdateDownloadState, letting a
 * download in progress or failed speak before the check result. CompareVersions supplies the
 * version order that UpdateAttemptLog uses to decide when its record is out of date. The log's
 * data lives in the store, under a version key and a count key that belong together.
 */
#include "app/models/update.h"

#include <limits>

#include "app/models/network.h"
#include "app/models/platform_words.h"
#include "app/preferences.h"
#include "app/text/text.h"

namespace corvane::app::models {

// The package counts only in these two kinds; in the others the field is not reported, whatever it
// holds.
std::optional<UpdatePackage> SoftwareUpdateState::Package() const {
  if (kind == Kind::kAvailable || kind == Kind::kRequired) return package;
  return std::nullopt;
}

// Maps a finished check, so kIdle, kChecking and kFailed do not come from here and have to be set
// by the caller.
SoftwareUpdateState SoftwareUpdateState::From(const UpdateCheckResult& result) {
  switch (result.kind) {
    case UpdateCheckResult::Kind::kUpdateAvailable:
      return {Kind::kAvailable, result.package};
    case UpdateCheckResult::Kind::kUpdateRequired:
      return {Kind::kRequired, result.package};
    case UpdateCheckResult::Kind::kUpToDate:
      break;
  }
  return {Kind::kUpToDate, {}};
}

// Unlike the check state, this one reports its package in each kind but kIdle, a failed download
// included, so the rows can still name the version.
std::optional<UpdatePackage> UpdateDownloadState::Package() const {
  if (kind == Kind::kIdle) return std::nullopt;
  return package;
}

// Returns -1, 0 or 1, walking both texts together. Digit runs compare as numbers and other
// characters by byte: for 1.10 against 1.9 the "1" and "." match, then "10" is longer than "9", so
// the result is 1. Plain text order would put 1.9 first.
int CompareVersions(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Two digit runs: by value, without converting (runs may be of any length).
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Skips leading zeros but keeps the last digit, so "007" becomes "7" and "000" becomes "0".
      // Thus 1.02 equals 1.2.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      const std::string_view x = a.substr(si, ei - si), y = b.substr(sj, ej - sj);
      // Without leading zeros the longer run is the larger number; at equal length, text order is
      // the same as numeric order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    // Compares as unsigned so that bytes above 127 sort after ASCII whether or not plain char is
    // signed.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // The text with characters left over is the greater: 1.2.0 is above 1.2.
  const bool a_left = i < a.size(), b_left = j < b.size();
  // The loop ends once either text is used up, so equal flags mean both are.
  if (a_left == b_left) return 0;
  return a_left ? 1 : -1;
}

namespace {

// Initialized at program start, so F2 and F3 must not be called from another file's static
// initializers.
const std::string kDomain = CORVANE_WEBSITE_DOMAIN;

std::string F1() {
  return std::string(words::kInstallingFooter);
}
std::string F2() {
  return "The update wasn't installed. Try again, or download Corvane from " + kDomain + ".";
}
std::string F3(const UpdatePackage& p) {
  return "Corvane tried to update to " + p.version + " but is still running this version. " +
         "Download Corvane from " + kDomain + ".";
}

// Cuts off instead of rounding: 0.999 gives "99", so 100 does not appear before the download is
// complete.
std::string WholePercent(double fraction) {
  return std::to_string(static_cast<std::int64_t>(fraction * 100.0));
}

}  // namespace

// None when the total size is unknown (zero or negative), which also avoids dividing by zero.
// Receiving more than announced, such as 150 of 100 bytes, is held at 1.0.
std::optional<double> UpdateDownloadState::Fraction() const {
  if (kind != Kind::kDownloading || total <= 0) return std::nullopt;
  return std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
}

std::optional<std::string> UpdateDownloadState::ProgressText() const {
  if (kind != Kind::kDownloading) return std::nullopt;
  // A negative count is shown as zero, because the cast to unsigned would turn it into a huge
  // number.
  const std::string got =
      ByteFormat::Bytes(received > 0 ? static_cast<std::uint64_t>(received) : 0);
  // Fraction has a value only for a total above zero, so the cast of total below cannot wrap.
  if (auto f = Fraction()) {
    return WholePercent(*f) + "% · " + got + " of " +
           ByteFormat::Bytes(static_cast<std::uint64_t>(total));
  }
  // Without a total there is no percentage, and before the first byte there is no text at all.
  if (received >= 1) return got + " downloaded";
  return std::nullopt;
}

// A kDownload failure has no footer; StatusText still reports it.
std::optional<std::string> UpdateDownloadState::Footer() const {
  if (kind == Kind::kReadyToInstall) return F1();
  if (kind != Kind::kFailed) return std::nullopt;
  if (failure == UpdateDownloadFailure::kVerification) return F2();
  if (failure == UpdateDownloadFailure::kIneffective) return F3(package);
  return std::nullopt;
}

std::optional<std::string> UpdateDownloadState::StatusText() const {
  switch (kind) {
    case Kind::kVerifying:
      return "Verifying…";
    case Kind::kReadyToInstall:
      return "Ready to install";
    case Kind::kFailed:
      switch (failure) {
        case UpdateDownloadFailure::kDownload:
          return "Download failed";
        case UpdateDownloadFailure::kVerification:
          return "Couldn't verify download";
        case UpdateDownloadFailure::kIneffective:
          return "Update didn't take effect";
      }
      break;
    case Kind::kDownloading:
    case Kind::kIdle:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> UpdateDownloadState::ButtonTitle() const {
  switch (kind) {
    case Kind::kDownloading:
      return "Cancel";
    case Kind::kReadyToInstall:
      return "Install";
    case Kind::kFailed:
      // kIneffective offers no retry; its footer sends the user to the website instead.
      if (failure != UpdateDownloadFailure::kIneffective) return "Try Again";
      break;
    case Kind::kVerifying:
    case Kind::kIdle:
      break;
  }
  return std::nullopt;
}

std::string SoftwareUpdateRow::LastCheckedText(std::optional<TimePoint> last_checked,
                                               TimePoint now) {
  if (!last_checked) return "Not checked yet";
  std::int64_t us = 0;
  // The times may lie so far apart that their difference does not fit in 64 bits. The builtin
  // reports that instead of running into signed overflow.
  if (__builtin_sub_overflow(now.time_since_epoch().count(),
                             last_checked->time_since_epoch().count(), &us)) {
    return "Checked just now";
  }
  // Microseconds: below one minute reads as just now, and so does a last check in the future,
  // where the difference is negative. From 60,000,000 on, RelativeTime gets whole seconds, here
  // 60.
  if (us < 60'000'000) return "Checked just now";
  return "Last checked " + text::RelativeTime(us / 1'000'000);
}

// The download is looked at first and the check result only when the download is kIdle, so a check
// running meanwhile cannot replace the progress or failure on the row.
SoftwareUpdateRow SoftwareUpdateRow::Resolve(const SoftwareUpdateState& update,
                                             const UpdateDownloadState& download,
                                             const std::string& current,
                                             std::optional<TimePoint> last_checked, TimePoint now) {
  using DK = UpdateDownloadState::Kind;
  const std::string& v = download.package.version;
  SoftwareUpdateRow row;
  switch (download.kind) {
    case DK::kDownloading:
      row.icon = Icon::kAvailable;
      row.title = "Downloading Corvane " + v;
      row.progress = Progress{download.Fraction(), download.ProgressText()};
      return row;
    case DK::kVerifying:
      row.icon = Icon::kBusy;
      row.title = "Verifying Corvane " + v + "…";
      return row;
    case DK::kReadyToInstall:
      row.icon = Icon::kAvailable;
      row.title = "Corvane " + v + " is ready to install";
      row.detail = F1();
      row.button_title = "Install";
      row.is_prominent = true;
      return row;
    case DK::kFailed:
      row.icon = Icon::kFailed;
      row.title = "Couldn't update";
      switch (download.failure) {
        case UpdateDownloadFailure::kDownload:
          row.detail = "The download was interrupted.";
          row.button_title = "Try Again";
          break;
        case UpdateDownloadFailure::kVerification:
          row.detail = F2();
          row.button_title = "Try Again";
          break;
        case UpdateDownloadFailure::kIneffective:
          row.detail = F3(download.package);
          break;
      }
      return row;
    case DK::kIdle:
      break;
  }
  using UK = SoftwareUpdateState::Kind;
  switch (update.kind) {
    case UK::kAvailable:
    case UK::kRequired:
      row.icon = Icon::kAvailable;
      row.title = "Corvane " + update.package.version + " is available";
      row.detail = "You have " + current;
      // Extends the detail set just above: "You have 1.2" becomes "You have 1.2. Required by your
      // network."
      if (update.kind == UK::kRequired) *row.detail += ". Required by your network.";
      row.button_title = "Update";
      row.is_prominent = true;
      break;
    case UK::kIdle:
      row.icon = Icon::kUnknown;
      row.title = "Corvane " + current;
      row.detail = LastCheckedText(last_checked, now);
      row.button_title = "Check for Updates";
      break;
    case UK::kChecking:
      row.icon = Icon::kBusy;
      row.title = "Checking for updates…";
      row.button_title = "Checking…";
      row.is_disabled = true;
      break;
    case UK::kUpToDate:
      row.icon = Icon::kUpToDate;
      row.title = "Corvane " + current + " is up to date";
      row.detail = LastCheckedText(last_checked, now);
      row.button_title = "Check for Updates";
      break;
    case UK::kFailed:
      row.icon = Icon::kFailed;
      row.title = "Couldn't check for updates";
      row.detail = "Check your connection and try again.";
      row.button_title = "Try Again";
      break;
  }
  return row;
}

std::optional<PanelUpdateRow> PanelUpdateRow::Resolve(const SoftwareUpdateState& update,
                                                      const UpdateDownloadState& download) {
  // The version being downloaded takes precedence, as a later check may name a different one. With
  // neither package there is no row.
  auto package = download.Package();
  if (!package) package = update.Package();
  if (!package) return std::nullopt;
  const std::string& v = package->version;
  using DK = UpdateDownloadState::Kind;
  switch (download.kind) {
    case DK::kVerifying:
      return PanelUpdateRow{"Verifying update", std::nullopt};
    case DK::kReadyToInstall:
      return PanelUpdateRow{"Install " + v, std::nullopt};
    case DK::kDownloading: {
      auto f = download.Fraction();
      return PanelUpdateRow{"Downloading " + v,
                            f ? std::optional(WholePercent(*f) + "%") : std::nullopt};
    }
    case DK::kFailed:
      // Hides the row after an update that had no effect. The other failures fall through to
      // "Update to", which offers the update again.
      if (download.failure == UpdateDownloadFailure::kIneffective) return std::nullopt;
      break;
    case DK::kIdle:
      break;
  }
  return PanelUpdateRow{"Update to " + v, std::nullopt};
}

// Counts up for the version already stored and starts again at 1 for another: 2.0 stored with 2
// becomes 3, while recording 2.1 next gives 1.
void UpdateAttemptLog::Record(const std::string& version) {
  const auto stored = store_->GetString(kVersionKey);
  const std::int64_t before =
      stored.Present() && stored.value() == version ? store_->GetInt(kCountKey).value_or(0) : 0;
  // Stays at the largest value instead of overflowing, and treats a negative stored count as zero.
  const std::int64_t count = before < std::numeric_limits<std::int64_t>::max()
                                 ? std::max<std::int64_t>(before, 0) + 1
                                 : before;
  // The count goes first: if only this write took effect, the new version would not inherit the
  // old one's count.
  store_->Set(kCountKey, count);
  store_->Set(kVersionKey, version);
}

// The stored count belongs to one version, so a question about a different one is answered with 0.
std::int64_t UpdateAttemptLog::Attempts(const std::string& version) const {
  const auto stored = store_->GetString(kVersionKey);
  if (!stored.Present() || stored.value() != version) return 0;
  return store_->GetInt(kCountKey).value_or(0);
}

void UpdateAttemptLog::ClearIfReached(const std::string& current_version) {
  const auto stored = store_->GetString(kVersionKey);
  if (!stored.Present()) return;
  // Keeps the record while the recorded version is still ahead: 1.10 recorded and 1.9 running
  // stays, but running 1.10 or anything newer clears it.
  if (CompareVersions(stored.value(), current_version) > 0) return;
  store_->Remove(kVersionKey);
  store_->Remove(kCountKey);
}

}  // namespace corvane::app::models
