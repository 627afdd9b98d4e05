#pragma once
// The update feed's manifest and the rules its answer must pass: a JSON object with
// "version", "downloadURL", "sha256" and an optional "minimumVersion" (other keys ignored),
// a download address on the maker's domain over HTTPS, versions compared numerically.
// Pure functions, apart from the log lines Evaluate writes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/log.h"
#include "app/models/update.h"
#include "base/error.h"

namespace corvane::app::update {

struct VersionInfo {
  std::string version;
  std::string download_url;  // an absolute URL
  std::string sha256;        // hex, compared ignoring letter case
  std::optional<std::string> minimum_version;
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// A manifest larger than this is refused unread.
inline constexpr std::size_t kMaxManifestBytes = 64 << 10;

// The manifest, strictly: an object whose required keys hold texts, "downloadURL" an absolute
// URL, "minimumVersion" a text when present (null counts as absent). An error for anything
// else, bodies over kMaxManifestBytes included.
base::Result<VersionInfo> DecodeVersionInfo(std::string_view body);

// The scheme is exactly "https"; the host, as written (before any normalisation), equals
// domain or ends in "." + domain. An address with user information, a port or a host of other
// characters than letters, digits, hyphens and dots is refused, as is one that does not parse
// as a URL; an empty domain allows nothing.
bool IsAllowedDownloadURL(std::string_view url, std::string_view domain);

// A check that ended without an answer: a reply other than 200 (or one too large) ...
extern const base::Error kBadServerResponse;
// ... or a download address the rule refuses.
extern const base::Error kUnsupportedURL;

// The answer for a decoded manifest and the running version: required when the minimum is
// above it, available when the version is, up to date otherwise. A refused download address
// fails with kUnsupportedURL ("update.download_url.rejected" at error level when log is given).
base::Result<models::UpdateCheckResult> Evaluate(const VersionInfo& info,
                                                 std::string_view current_version,
                                                 std::string_view domain, const Logger* log);

}  // namespace corvane::app::update
