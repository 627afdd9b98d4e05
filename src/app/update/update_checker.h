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

 private:
  Options options_;
};

}  // namespace corvane::app::update
