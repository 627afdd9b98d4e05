// The host name this device registers under.

#include <openssl/sha.h>

#include <string>

#include "base/encoding.h"
#include "base/strings.h"
#include "managed/frame.h"

namespace corvane::managed {

namespace {

// The length of the code point starting at s[i], or 1 when the bytes there are no valid
// UTF-8 sequence (a stray byte counts as one character).
std::size_t CodePointLength(std::string_view s, std::size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values
  // past U+10FFFF, so they fall through to 1.
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2, cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3, cp = b & 0x0f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4, cp = b & 0x07;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 1;
    // Each continuation byte adds six bits: for c3 a9, 3 shifted left by six plus 0x29 gives 0xe9.
    cp = (cp << 6) | (c & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid too.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 1;
  }
  return n;
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Checks length and digits, not the value, so "999" passes as a part of an address.
bool AllDigits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Each character outside a-z, 0-9 and '-' becomes one dash, and dashes at the ends go: "My PC!"
// becomes "my-pc". The result is empty when nothing else remains, which callers must handle.
std::string SanitizeHostnameLabel(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const char c = lower[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
      ++i;
      continue;
    }
    out += '-';
    // Steps over the whole code point, so a multi-byte character leaves one dash and not one per
    // byte.
    i += CodePointLength(lower, i);
  }
  std::string label(TrimDashes(out));
  // 63 bytes is the DNS limit for a label. The text is ASCII by now, so the cut cannot split a
  // character, but it can expose a dash at the end, hence the second trim.
  if (label.size() > 63) label = std::string(TrimDashes(std::string_view(label).substr(0, 63)));
  return label;
}

// Expects a label already in lower case, as SanitizeHostnameLabel returns it. Twelve hex digits is
// the form of Docker's default container host names, which say nothing about the device.
bool GenericHostname(std::string_view label) {
  if (label == "localhost") return true;
  if (label.size() == 12) {
    bool hex = true;
    for (char c : label) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return true;
  }
  // An IPv4 address written with dashes, alone or between dashes.
  const std::vector<std::string> parts = base::Split(label, "-");
  // Slides a window of four parts along the label: "ip-10-0-0-7" matches at i = 1. Adding to i,
  // and not subtracting from size(), avoids wrapping on short labels.
  for (std::size_t i = 0; i + 4 <= parts.size(); ++i) {
    if (AllDigits(parts[i], 1, 3) && AllDigits(parts[i + 1], 1, 3) &&
        AllDigits(parts[i + 2], 1, 3) && AllDigits(parts[i + 3], 1, 3)) {
      return true;
    }
  }
  return false;
}

// Depends on the key alone, so the same key gives the same name again. Three digest bytes make six
// hex digits after the prefix.
std::string FallbackRegistrationName(const wireguard::keys::PublicKey& key) {
  const std::string hex = key.Hex();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hex.data()), hex.size(), digest);
  return std::string(kFallbackHostnamePrefix) + "-" + base::HexEncode(std::span(digest, 3));
}

std::string RegistrationHostname(std::string_view requested, std::string_view system_hostname,
                                 const wireguard::keys::PublicKey& key) {
  // A requested name skips the generic check, so an explicit "localhost" is kept. One that
  // sanitizes to nothing leads to the fallback, not to the system's name.
  if (!requested.empty()) {
    if (std::string label = SanitizeHostnameLabel(requested); !label.empty()) return label;
    return FallbackRegistrationName(key);
  }
  // Without a dot find returns npos, and substr then takes the whole name.
  const std::string_view first = system_hostname.substr(0, system_hostname.find('.'));
  if (std::string label = SanitizeHostnameLabel(first); !label.empty() && !GenericHostname(label))
    return label;
  return FallbackRegistrationName(key);
}

}  // namespace corvane::managed
