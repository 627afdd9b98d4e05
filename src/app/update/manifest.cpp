/*
 * Turns the body of the update feed into a VersionInfo, and that into an answer for the running
 * version. CheckForUpdates decodes first and then calls Evaluate, which tests the download address
 * before it compares versions. The address rule stands on its own because the downloader applies
 * it again to the package, its signature and the addresses that finally served them.
 */
#include "app/update/manifest.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "app/update/update_checker.h"
#include "base/json_read.h"

namespace corvane::app::update {

const base::Error kBadServerResponse = base::Error::New("bad server response");
const base::Error kUnsupportedURL = base::Error::New("unsupported URL");

base::Result<VersionInfo> DecodeVersionInfo(std::string_view body) {
  if (body.size() > kMaxManifestBytes) return base::Error::New("manifest: too large");
  auto doc = base::ParseJson(body);
  if (!doc) return base::Error::Wrap("manifest", doc.error());
  auto obj = base::AsObject(*doc);
  if (!obj) return base::Error::Wrap("manifest", obj.error());
  VersionInfo info;
  // The first missing or mistyped field ends the decoding; info is local, so a half-filled one
  // does not get out.
  for (auto [key, field] :
       {std::pair{"version", &info.version}, std::pair{"downloadURL", &info.download_url},
        std::pair{"sha256", &info.sha256}}) {
    auto value = base::GetString(**obj, key);
    if (!value) return base::Error::Wrap("manifest", value.error());
    *field = std::move(*value);
  }
  auto minimum = base::GetOptionalString(**obj, "minimumVersion");
  if (!minimum) return base::Error::Wrap("manifest", minimum.error());
  info.minimum_version = std::move(*minimum);
  // Syntax only: a relative path fails for want of a scheme, while an ftp address passes here and
  // is refused later by IsAllowedDownloadURL.
  if (!boost::urls::parse_uri(info.download_url)) {
    return base::Error::New("manifest: field \"downloadURL\": not a URL");
  }
  return info;
}

bool UpdateChecker::IsAllowedDownloadURL(std::string_view url, std::string_view domain) {
  if (domain.empty() || !boost::urls::parse_uri(url)) return false;
  constexpr std::string_view kPrefix = "https://";
  if (!url.starts_with(kPrefix)) return false;
  const std::string_view rest = url.substr(kPrefix.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Letters, digits, hyphens and dots only: a port, user information or percent-escapes are
  // not how the maker publishes, and "@", ":" and "%00" are what addresses use to look like
  // another host.
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  if (host == domain) return true;
  // The dot before the suffix is what makes it a subdomain. With domain "a.test" (6 characters),
  // "dl.a.test" passes because host[9 - 6 - 1] is '.', "bada.test" fails because host[2] is 'd',
  // and ".a.test" fails on length, 7 not being above 7.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

base::Result<models::UpdateCheckResult> UpdateChecker::Evaluate(const VersionInfo& info,
                                                                std::string_view current_version,
                                                                std::string_view domain,
                                                                const Logger* log) {
  using Kind = models::UpdateCheckResult::Kind;
  if (!IsAllowedDownloadURL(info.download_url, domain)) {
    if (log) {
      log->Error("update.download_url.rejected",
                 {{"reason", "not_allowed"}, {"url", info.download_url}});
    }
    return kUnsupportedURL;
  }
  if (log) {
    log->Debug("update.check.completed",
               {{"current_version", current_version}, {"latest_version", info.version}});
  }
  const models::UpdatePackage package{info.version, info.download_url, info.sha256};
  // The minimum is tested first, since a version below it is usually below the latest too and
  // would otherwise be reported as merely available: running 1.0 with minimum 1.2 and latest 1.5
  // is required.
  if (info.minimum_version && models::CompareVersions(*info.minimum_version, current_version) > 0) {
    return models::UpdateCheckResult{Kind::kUpdateRequired, package, *info.minimum_version};
  }
  if (models::CompareVersions(info.version, current_version) > 0) {
    return models::UpdateCheckResult{Kind::kUpdateAvailable, package, ""};
  }
  return models::UpdateCheckResult{Kind::kUpToDate, {}, ""};
}

}  // namespace corvane::app::update
