#pragma once
// The update check and download as the app keeps them, and the log of installs that did not
// take effect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/terminal.h"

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
  friend bool operator==(const UpdateDownloadState&, const UpdateDownloadState&) = default;
};

// Numeric comparison of dotted version texts ("2.10" > "2.9"; missing parts count as 0).
int CompareVersions(std::string_view a, std::string_view b);

// Installs handed to the installer, per version, under two preference keys.
class UpdateAttemptLog {
 public:
  static constexpr const char* kVersionKey = "corvane.update.attemptedVersion";
  static constexpr const char* kCountKey = "corvane.update.attemptCount";
  explicit UpdateAttemptLog(Preferences* store) : store_(store) {}
  void Record(const std::string& version);
  std::int64_t Attempts(const std::string& version) const;
  // Forgets the attempts once the running version has reached the attempted one.
  void ClearIfReached(const std::string& current_version);

 private:
  Preferences* store_;
};

}  // namespace corvane::app::models
