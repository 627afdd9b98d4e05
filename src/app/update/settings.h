#pragma once
// What the update checks rely on besides the feed's address: the domain packages must come
// from, the tools that check a package, the keyring installed with the application, the signer
// it must name, the installer the package is handed to, and the running version. Build
// settings; `--endpoints FILE` replaces them for a run, like the outside addresses.

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::app::update {

struct UpdateSettings {
  std::string download_domain;     // packages come from it or a subdomain, over HTTPS
  std::string dpkg_deb;            // reads the package's name
  std::string gpgv;                // checks the package's detached signature
  std::string keyring;             // the keys gpgv may accept
  std::string signer_fingerprint;  // upper-case hex; empty refuses every package
  std::string installer;           // program handed the package; empty: the desktop's default

  static const UpdateSettings& Built();
  // The built settings with those of a JSON object replaced; its optional texts
  // "update_download_domain", "dpkg_deb", "gpgv", "update_keyring" and
  // "update_signer_fingerprint" (other keys belong to others and are ignored).
  static base::Result<UpdateSettings> ParseEndpoints(std::string_view json);
  static base::Result<UpdateSettings> LoadEndpoints(const std::string& path);
};

// The running build's version.
std::string_view CurrentVersion();

// A fingerprint as gpgv prints it: spaces dropped, upper-case, 40 or 64 hex digits (or
// empty); an error otherwise.
base::Result<std::string> NormalizeFingerprint(std::string_view text);

}  // namespace corvane::app::update
