#pragma once
// The update services as the program builds them: the checker over the feed's manifest and the
// downloader over the private folder, whose verified packages go to the desktop's installer.
//
//   auto updates = update::MakeUpdateServices({.executor = ex, .post_back = ..., .http = client,
//       .manifest_url = config.UpdateCheckURL(), .settings = settings, .log = &log,
//       .opener = &path_opener});
//   state->UseUpdateServices(updates.checker, updates.downloader);

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/https/https_client.h"
#include "app/log.h"
#include "app/update/settings.h"
#include "app/update/update_checker.h"
#include "app/update/update_downloader.h"
#include "app/url_opener.h"

namespace corvane::app::update {

struct UpdateServicesOptions {
  boost::asio::any_io_executor executor;
  std::function<void(std::function<void()>)> post_back;  // MainLoop::PostFromAnyThread
  https::Client* http = nullptr;
  std::string manifest_url;
  UpdateSettings settings = UpdateSettings::Built();
  AppLog* log = nullptr;
  // The desktop's handler of local files (xdg-open); used unless the settings name an installer.
  LocalPathOpener* opener = nullptr;
};

struct UpdateServices {
  std::shared_ptr<UpdateChecker> checker;
  std::shared_ptr<UpdateDownloader> downloader;
  std::shared_ptr<LocalPathOpener> installer;  // the settings' installer, when they name one
};

UpdateServices MakeUpdateServices(UpdateServicesOptions options);

}  // namespace corvane::app::update
