/*
 * Wires an update checker and an update downloader to one set of options and returns both, along
 * with the installer opener when the settings name one.
 */
#include "app/update/update_services.h"

namespace corvane::app::update {

UpdateServices MakeUpdateServices(UpdateServicesOptions options) {
  UpdateServices out;
  auto logger = [&](const char* category) {
    return options.log ? options.log->For(category) : Logger();
  };
  out.checker = std::make_shared<UpdateChecker>(
      UpdateChecker::Options{.http = options.http,
                             .endpoint = options.manifest_url,
                             .download_domain = options.settings.download_domain,
                             .current_version = "",
                             .log = logger("UpdateChecker")});
  LocalPathOpener* opener = options.opener;
  // A named installer wins over options.opener, even when both are given.
  if (!options.settings.installer.empty()) {
    out.installer = std::make_shared<XdgLocalPathOpener>(options.executor, logger("Url"),
                                                         options.settings.installer);
    opener = out.installer.get();
  }
  UpdateDownloader::Options d;
  d.executor = options.executor;
  d.http = options.http;
  d.settings = options.settings;
  d.post_back = options.post_back;
  d.log = logger("UpdateDownloader");
  // The callback keeps a plain pointer, so the opener behind it, possibly out.installer, must live
  // as long as the downloader can call it. With no opener at all, open_package stays empty.
  if (opener != nullptr) {
    d.open_package = [opener](const std::string& path) { return opener->Open(path); };
  }
  out.downloader = UpdateDownloader::Create(std::move(d));
  return out;
}

}  // namespace corvane::app::update
