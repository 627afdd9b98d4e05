#pragma once
// The update feed's manifest: a JSON object with "version", "downloadURL", "sha256" and an
// optional "minimumVersion" (other keys ignored). The rules its answer must pass are
// UpdateChecker's (update_checker.h); both are pure functions, defined in manifest.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// A check that ended without an answer: a reply other than 200 (or one too large) ...
extern const base::Error kBadServerResponse;
// ... or a download address the rule refuses.
extern const base::Error kUnsupportedURL;

}  // namespace corvane::app::update
