/*
 * Assembles the settings the update checks run with. Built turns the build's constants into one
 * shared object; ParseEndpoints copies it, replaces the fields a JSON object names and then checks
 * the combined result, so built values left in place go through the same tests. The first error
 * ends the parse, and no partly changed settings are returned. The installer cannot be replaced
 * this way.
 */
#include "app/update/settings.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/update/update_build_config.h"
#include "base/file.h"
#include "base/json_read.h"

namespace corvane::app::update {

namespace {

bool IsDomain(std::string_view d) {
  if (d.empty() || d.front() == '.' || d.back() == '.') return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    // d[i - 1] stays in range because the first character is known not to be a dot. The test
    // refuses empty labels, as in "a..b".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || (c == '.' && d[i - 1] != '.');
    if (!ok) return false;
  }
  return true;
}

// Absolute, and nothing a log line or an argument list would trip over.
bool IsProgramPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (char c : p) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as a control
    // character; unsigned, it is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> NormalizeFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return base::Error::New("fingerprint: want hexadecimal digits");
    }
    out.push_back(c);
  }
  // Empty is let through and means that no signer is accepted. "ab cd" becomes "ABCD" and fails
  // here, having 4 digits.
  if (!out.empty() && out.size() != 40 && out.size() != 64) {
    return base::Error::New("fingerprint: want 40 or 64 hexadecimal digits");
  }
  return out;
}

const UpdateSettings& UpdateSettings::Built() {
  static const UpdateSettings kSettings = [] {
    UpdateSettings s;
    s.download_domain = kBuiltDownloadDomain;
    s.dpkg_deb = kBuiltDpkgDeb;
    s.gpgv = kBuiltGpgv;
    s.keyring = kBuiltKeyring;
    // A malformed build setting refuses every package rather than some other signer's.
    s.signer_fingerprint = NormalizeFingerprint(kBuiltSignerFingerprint).value_or("");
    s.installer = kBuiltInstaller;
    return s;
  }();
  return kSettings;
}

base::Result<UpdateSettings> UpdateSettings::ParseEndpoints(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc) return base::Error::Wrap("endpoints", doc.error());
  auto obj = base::AsObject(*doc);
  if (!obj) return base::Error::Wrap("endpoints", obj.error());
  UpdateSettings s = Built();
  auto text = [&](const char* key, std::string& field) -> base::Error {
    // Two layers: the outer one is an error for a value of the wrong type, the inner one is empty
    // when the key is absent, which leaves the built value in place.
    auto value = base::GetOptionalString(**obj, key);
    if (!value) return base::Error::Wrap("endpoints", value.error());
    if (*value) field = std::move(**value);
    return {};
  };
  for (auto [key, field] :
       {std::pair{"update_download_domain", &s.download_domain}, std::pair{"dpkg_deb", &s.dpkg_deb},
        std::pair{"gpgv", &s.gpgv}, std::pair{"update_keyring", &s.keyring},
        std::pair{"update_signer_fingerprint", &s.signer_fingerprint}}) {
    if (auto err = text(key, *field)) return err;
  }
  if (!IsDomain(s.download_domain)) {
    return base::Error::New("endpoints: update_download_domain: want a host name");
  }
  for (auto [key, field] : {std::pair{"dpkg_deb", &s.dpkg_deb}, std::pair{"gpgv", &s.gpgv},
                            std::pair{"update_keyring", &s.keyring}}) {
    if (!IsProgramPath(*field)) {
      return base::Error::New(std::string("endpoints: ") + key + ": want an absolute path");
    }
  }
  // Unlike in Built, a malformed fingerprint is reported here instead of being turned into an
  // empty one.
  auto fingerprint = NormalizeFingerprint(s.signer_fingerprint);
  if (!fingerprint) {
    return base::Error::Wrap("endpoints: update_signer_fingerprint", fingerprint.error());
  }
  s.signer_fingerprint = std::move(*fingerprint);
  return s;
}

base::Result<UpdateSettings> UpdateSettings::LoadEndpoints(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Error::Wrap("endpoints " + path, text.error());
  return ParseEndpoints(*text);
}

std::string_view CurrentVersion() {
  return kBuiltVersion;
}

}  // namespace corvane::app::update
