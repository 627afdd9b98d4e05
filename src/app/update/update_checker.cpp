/*
 * Fetches the manifest with one request capped at kMaxManifestBytes, decodes it and leaves the
 * verdict to Evaluate; the first step that fails supplies the returned error.
 */
#include "app/update/update_checker.h"

#include "app/update/manifest.h"
#include "app/update/settings.h"

namespace corvane::app::update {

UpdateChecker::UpdateChecker(Options options) : options_(std::move(options)) {
  if (options_.current_version.empty())
    options_.current_version = std::string(update::CurrentVersion());
}

boost::asio::awaitable<base::Result<models::UpdateCheckResult>> UpdateChecker::CheckForUpdates() {
  if (options_.http == nullptr) co_return base::Error::New("no HTTPS client");
  https::Response reply;
  https::Request request;
  request.url = options_.endpoint;
  request.max_body = kMaxManifestBytes;
  // Only https::Error becomes a returned error; other exceptions, such as the operation_aborted of
  // a cancelled wait, pass through to the awaiting caller.
  try {
    reply = co_await options_.http->Send(std::move(request));
  } catch (const https::Error& e) {
    if (e.kind() == https::Error::Kind::kTooLarge) co_return kBadServerResponse;
    co_return base::Error::New(e.what());
  }
  if (reply.status != 200) co_return kBadServerResponse;
  auto info = DecodeVersionInfo(reply.body);
  if (!info) co_return info.error();
  co_return UpdateChecker::Evaluate(*info, options_.current_version, options_.download_domain,
                                    &options_.log);
}

}  // namespace corvane::app::update
