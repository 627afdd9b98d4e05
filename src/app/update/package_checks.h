#pragma once
// Reading what the package tools say, and naming the stored package. Pure functions.
//
// The signature check runs `gpgv --status-fd 1 --keyring KEYRING PACKAGE.sig PACKAGE`; its
// status lines ("[GNUPG:] KEYWORD ...") and messages arrive in one stream.

#include <string>
#include <string_view>

namespace corvane::app::update {

// Whether gpgv's output shows a good signature by the expected key. Empty lines and surrounding
// spaces and tabs do not count; a BADSIG, ERRSIG, EXPSIG, EXPKEYSIG, REVKEYSIG or NO_PUBKEY
// status refuses at once; otherwise the last VALIDSIG status decides, by whether it names
// fingerprint as the signing key or its primary key. No such status, no lines, or an empty
// fingerprint: refused.
bool HasExpectedSignature(std::string_view output, std::string_view fingerprint);

// Whether `dpkg-deb --field PACKAGE Package` printed the application's package name and
// nothing else.
bool IsApplicationPackage(std::string_view output);
inline constexpr std::string_view kPackageName = "corvane";

// The version kept to letters and numbers of any script, full stops and hyphens ("update"
// when nothing is left), in the stored package's name "Corvane-<version>.deb".
std::string CleanVersion(std::string_view version);
std::string PackageFileName(std::string_view version);
// The detached signature stored beside the package.
inline constexpr std::string_view kSignatureSuffix = ".sig";

}  // namespace corvane::app::update
