#pragma once
// Finds out whether a newer build is published, or whether this one is too old to keep
// running: one GET of the feed's manifest per check, nothing cached between checks.
//
//   UpdateChecker checker({.http = client, .endpoint = config.UpdateCheckURL(),
//                          .download_domain = settings.download_domain, .log = log});
//   auto result = co_await checker.CheckForUpdates();   // main thread

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/https/https_client.h"
#include "app/log.h"
#include "app/models/update.h"
#include "app/update/manifest.h"
#include "base/error.h"

namespace corvane::app::update {

class UpdateChecker {
 public:
  struct Options {
    https::Client* http = nullptr;  // outlives the checker
    std::string endpoint;           // the manifest's address
    std::string download_domain;
    std::string current_version;  // empty: the build's
    Logger log;                   // category "UpdateChecker"
  };
  explicit UpdateChecker(Options options);

  // The answer, or the failure: a transport error, kBadServerResponse for a reply other than
  // 200 (or one over the manifest's size limit), the manifest's decoding error, or
  // kUnsupportedURL. Throws only operation_aborted, when the awaiting task is cancelled.
  boost::asio::awaitable<base::Result<models::UpdateCheckResult>> CheckForUpdates();

  const std::string& CurrentVersion() const { return options_.current_version; }

  // The answer for a decoded manifest and the running version: required when the minimum is
  // above it, available when the version is, up to date otherwise. A refused download address
  // fails with kUnsupportedURL ("update.download_url.rejected" at error level when log is
  // given). Pure apart from the log lines.
  static base::Result<models::UpdateCheckResult> Evaluate(const VersionInfo& info,
                                                          std::string_view current_version,
                                                          std::string_view domain,
                                                          const Logger* log);
  // The scheme is exactly "https"; the host, as written (before any normalisation), equals
  // domain or ends in "." + domain. An address with user information, a port or a host of
  // other characters than letters, digits, hyphens and dots is refused, as is one that does
  // not parse as a URL; an empty domain allows nothing.
  static bool IsAllowedDownloadURL(std::string_view url, std::string_view domain);

 private:
  Options options_;
};

}  // namespace corvane::app::update
