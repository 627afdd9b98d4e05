/*
 * Judges the text printed by gpgv and dpkg-deb, and builds the stored package's file name from a
 * version the server chose. InspectPackage passes in the captured output of each tool; the
 * downloader uses the file name to place the package and to derive its signature's name.
 */
#include "app/update/package_checks.h"

#include <unicode/uchar.h>

#include <vector>

#include "base/utf8.h"

namespace corvane::app::update {

namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !Blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool Refuses(std::string_view keyword) {
  for (std::string_view k : {"BADSIG", "ERRSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG", "NO_PUBKEY"}) {
    if (keyword == k) return true;
  }
  return false;
}

}  // namespace

bool HasExpectedSignature(std::string_view output, std::string_view fingerprint) {
  bool answer = false;
  bool any_line = false;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    const auto fields = Fields(line);
    if (fields.empty()) continue;
    any_line = true;
    if (fields[0] != "[GNUPG:]" || fields.size() < 2) continue;
    if (Refuses(fields[1])) return false;
    // Counted from the "[GNUPG:]" tag as field 0, the signing key is field 2 and the primary key
    // field 11, hence the need for 12 fields. A package signed with subkey B of primary key A
    // passes when either A or B is expected.
    if (fields[1] == "VALIDSIG") {
      // VALIDSIG <signing key> <date> <time> <expiry> <version> <reserved> <algorithm>
      // <hash> <class> [<primary key>]
      answer = !fingerprint.empty() && fields.size() >= 3 &&
               (fields[2] == fingerprint || (fields.size() >= 12 && fields[11] == fingerprint));
    }
  }
  return any_line && answer;
}

bool IsApplicationPackage(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  return output == kPackageName;
}

// Slashes are dropped with other punctuation, so the file name stays a single path component:
// "1.2/../3" becomes "1.2..3". Different versions can give the same name, as "1.2+3" and "1.23"
// do.
std::string CleanVersion(std::string_view version) {
  std::string out;
  while (!version.empty()) {
    const auto [rune, size] = base::DecodeRune(version);
    const std::string_view bytes = version.substr(0, size);
    version.remove_prefix(size);
    if (rune == '.' || rune == '-') {
      out += bytes;
      continue;
    }
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(rune));
    if ((mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0) out += bytes;
  }
  return out.empty() ? "update" : out;
}

std::string PackageFileName(std::string_view version) {
  return "Corvane-" + CleanVersion(version) + ".deb";
}

}  // namespace corvane::app::update
