#pragma once
// Fetches the package an update offer names, proves that it is the package the manifest
// promised and that the expected key signed it, and hands it to the desktop's installer. The
// checks run after the download ("verify") and again right before the hand-over ("preinstall"),
// when the file at the path must also still be the very file that was hashed. A package that
// fails any check is deleted with its signature. Main thread.
//
//   auto file = co_await downloader->Download(package, on_progress);   // kDownloadFailed
//   if (file) err = co_await downloader->Verify(*file, package);      // kVerificationFailed
//   if (!err) err = co_await downloader->Install(*file, package);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/https/https_client.h"
#include "app/log.h"
#include "app/models/update.h"
#include "app/update/files.h"
#include "app/update/settings.h"
#include "base/error.h"

namespace corvane::app::update {

class Worker;

// Fetching or storing the package (or its signature) failed.
extern const base::Error kDownloadFailed;
// The package was refused, or reading it for the checks failed.
extern const base::Error kVerificationFailed;

// A package larger than this is not downloaded.
inline constexpr std::int64_t kMaxPackageBytes = std::int64_t{2} << 30;
// Nor a signature larger than this.
inline constexpr std::size_t kMaxSignatureBytes = 64 << 10;

// One download's progress reports as the caller hears them: on the main loop, the bytes
// received and the total, a total not (yet) known (below 1) as 0. Without on_progress, none.
class DownloadProgress {
 public:
  using OnProgress = std::function<void(std::int64_t received, std::int64_t total)>;
  explicit DownloadProgress(OnProgress on_progress) : on_progress_(std::move(on_progress)) {}
  void operator()(std::int64_t received, std::int64_t total) const {
    if (on_progress_) on_progress_(received, total < 1 ? 0 : total);
  }

 private:
  OnProgress on_progress_;
};

class UpdateDownloader {
 public:
  // The signature check of a stored package: true to accept. Default: InspectPackage on the
  // downloader's worker thread.
  using VerifyPackage = std::function<boost::asio::awaitable<bool>(std::string path)>;
  // Hands a verified package to the installer; an error when it could not be started.
  using OpenPackage = std::function<base::Error(const std::string& path)>;
  using Progress = DownloadProgress::OnProgress;

  struct Options {
    boost::asio::any_io_executor executor;  // the main loop
    https::Client* http = nullptr;          // outlives the downloader
    DownloadFolder folder;
    UpdateSettings settings = UpdateSettings::Built();
    VerifyPackage verify_package;
    OpenPackage open_package;
    // For the default check's worker: runs a function on the main loop from another thread.
    std::function<void(std::function<void()>)> post_back;
    Logger log;  // category "UpdateDownloader"
  };
  static std::shared_ptr<UpdateDownloader> Create(Options options);
  ~UpdateDownloader();

  // The stored package "<folder>/Corvane-<version>.deb", with its signature beside it. Fails
  // with kDownloadFailed ("update.download_failed"); throws operation_aborted, logging nothing,
  // when the awaiting task is cancelled. Progress comes on the main loop; a total that is not
  // known is 0.
  boost::asio::awaitable<base::Result<std::string>> Download(models::UpdatePackage package,
                                                             Progress on_progress);
  // The digest, then the signature check. Fails with kVerificationFailed; the files are gone.
  boost::asio::awaitable<base::Error> Verify(std::string path, models::UpdatePackage package);
  // Checks again with the file held open, makes sure the path still names that file, and hands
  // it over. Fails with kVerificationFailed, or with the installer's error when it could not be
  // started ("update.package.open_failed"); either way the files are gone.
  boost::asio::awaitable<base::Error> Install(std::string path, models::UpdatePackage package);
  // Deletes a stored package and its signature; errors are ignored.
  void Discard(const std::string& path);

  const DownloadFolder& Folder() const { return options_.folder; }

  // The SHA-256 of what fd holds, from its start, as lower-case hex: read 1 MiB at a time, the
  // main loop running between reads. An error when a read fails.
  static boost::asio::awaitable<base::Result<std::string>> Sha256Hex(int fd);
  // Hex digests equal but for letter case (nothing trimmed).
  static bool DigestsMatch(std::string_view a, std::string_view b);
  // Puts the downloaded temporary file of dir under the version's name (PackageFileName),
  // replacing an earlier package of that name and its signature; the name.
  static base::Result<std::string> MoveIntoPlace(int dir, const std::string& temporary,
                                                 std::string_view version);

 private:
  explicit UpdateDownloader(Options options);
  boost::asio::awaitable<base::Result<std::string>> Store(models::UpdatePackage package,
                                                          Progress on_progress);
  // The file, opened read-only inside the checked folder without following a link.
  base::Result<Fd> OpenStored(const std::string& path) const;
  // Removes path and its signature inside the folder when it is there.
  void Remove(const std::string& path);

  Options options_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace corvane::app::update
