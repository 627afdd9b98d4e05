#pragma once
// The update check and download as the app keeps them, and the log of installs that did not
// take effect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/terminal.h"
#include "app/models/time_point.h"

namespace corvane::app {
class Preferences;
}  // namespace corvane::app

namespace corvane::app::models {

// The update checker's verdict.
struct UpdateCheckResult {
  enum class Kind { kUpdateAvailable, kUpdateRequired, kUpToDate };
  Kind kind = Kind::kUpToDate;
  UpdatePackage package;        // kUpdateAvailable, kUpdateRequired
  std::string minimum_version;  // kUpdateRequired
};

struct SoftwareUpdateState {
  enum class Kind { kAvailable, kRequired, kIdle, kChecking, kUpToDate, kFailed };
  Kind kind = Kind::kIdle;
  UpdatePackage package;  // kAvailable, kRequired

  std::optional<UpdatePackage> Package() const;
  static SoftwareUpdateState From(const UpdateCheckResult& result);
  friend bool operator==(const SoftwareUpdateState&, const SoftwareUpdateState&) = default;
};

enum class UpdateDownloadFailure { kDownload, kVerification, kIneffective };

struct UpdateDownloadState {
  enum class Kind { kDownloading, kVerifying, kReadyToInstall, kFailed, kIdle };
  Kind kind = Kind::kIdle;
  UpdatePackage package;                                             // all but kIdle
  std::int64_t received = 0;                                         // kDownloading
  std::int64_t total = 0;                                            // kDownloading
  std::string file;                                                  // kReadyToInstall
  UpdateDownloadFailure failure = UpdateDownloadFailure::kDownload;  // kFailed

  std::optional<UpdatePackage> Package() const;
  bool IsBusy() const { return kind == Kind::kDownloading || kind == Kind::kVerifying; }
  bool IsVerifying() const { return kind == Kind::kVerifying; }
  bool IsAlert() const {
    return kind == Kind::kFailed && failure != UpdateDownloadFailure::kDownload;
  }
  bool IsEngaged() const { return kind != Kind::kIdle; }
  // received / total, at most 1, while downloading with a known total.
  std::optional<double> Fraction() const;
  // "50% · 512 B of 1 KB", or "12 MB downloaded" without a total.
  std::optional<std::string> ProgressText() const;
  std::optional<std::string> Footer() const;
  std::optional<std::string> StatusText() const;
  std::optional<std::string> ButtonTitle() const;
  friend bool operator==(const UpdateDownloadState&, const UpdateDownloadState&) = default;
};

// The Settings page's update row.
struct SoftwareUpdateRow {
  enum class Icon { kUnknown, kUpToDate, kBusy, kAvailable, kFailed };
  struct Progress {
    std::optional<double> fraction;
    std::optional<std::string> text;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  Icon icon = Icon::kUnknown;
  std::string title;
  std::optional<std::string> detail;
  std::optional<Progress> progress;
  std::optional<std::string> button_title;
  bool is_prominent = false;
  bool is_disabled = false;

  // The download decides; the check only while no download is under way.
  static SoftwareUpdateRow Resolve(const SoftwareUpdateState& update,
                                   const UpdateDownloadState& download, const std::string& current,
                                   std::optional<TimePoint> last_checked, TimePoint now);
  // "Not checked yet", "Checked just now" or "Last checked 5 minutes ago".
  static std::string LastCheckedText(std::optional<TimePoint> last_checked, TimePoint now);
  friend bool operator==(const SoftwareUpdateRow&, const SoftwareUpdateRow&) = default;
};

// The compact update row of the panel and the sidebar.
struct PanelUpdateRow {
  std::string title;
  std::optional<std::string> trailing;
  static std::optional<PanelUpdateRow> Resolve(const SoftwareUpdateState& update,
                                               const UpdateDownloadState& download);
  friend bool operator==(const PanelUpdateRow&, const PanelUpdateRow&) = default;
};

// Numeric comparison of version texts, walked in step: digit runs compare by value (any
// length, so 1.10 > 1.9), every other character by its value; a text that runs out first is
// the lower (1.2 < 1.2.0 < 1.2.0-beta). -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);

// Installs handed to the installer, per version, under two preference keys.
class UpdateAttemptLog {
 public:
  static constexpr const char* kVersionKey = "corvane.update.attemptedVersion";
  static constexpr const char* kCountKey = "corvane.update.attemptCount";
  explicit UpdateAttemptLog(Preferences* store) : store_(store) {}
  // The count stops at the largest whole number.
  void Record(const std::string& version);
  std::int64_t Attempts(const std::string& version) const;
  // Handed over more than once without the running version reaching it.
  bool IsIneffective(const std::string& version) const { return Attempts(version) > 1; }
  // Forgets the attempts once the running version has reached the attempted one.
  void ClearIfReached(const std::string& current_version);

 private:
  Preferences* store_;
};

}  // namespace corvane::app::models
