/*
 * Converts bytes to and from Base64 and hex text. The encoders have no error result, and their
 * string_view forms forward to the span forms; the decoders stop at the first problem they meet
 * and return an error instead of partial output. Base64 works in groups of three bytes to four
 * characters, hex in one byte to two.
 */
#include "base/encoding.h"

#include "base/format.h"

namespace corvane::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Anything outside the alphabet gives -1, '=' included, so a caller that allows padding must
// handle it first.
int Base64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error Illegal(std::size_t at) {
  return Errorf("illegal base64 data at input byte %d", at);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // v holds 24 bits, so v >> 18 needs no mask. "Man" is 0x4D616E, which splits into 19, 22, 5
    // and 46: "TWFu".
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" gives 19 and 16, then two pads, "TQ==".
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Unsigned bytes keep values from 0x80 up from sign-extending over the other bits when shifted.
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size()) {
      // A final group shorter than four characters.
      for (std::size_t j = i; j < text.size(); ++j)
        if (Base64Index(text[j]) < 0) return Illegal(j);
      // Every character was legal, so the error points at the start of the short group: "TWFuTQ"
      // reports byte 4.
      return Illegal(i);
    }
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, at positions 2 and 3 ("xx==" or "xxx=").
        if (i + 4 != text.size() || j < 2 || (j == 2 && text[i + 3] != '=')) return Illegal(i + j);
        // The zero only fills its place in n; pad decides how many bytes come out, one for "TQ=="
        // and two for "TWE=".
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = Base64Index(c)) < 0) return Illegal(i + j);
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    if (hi < 0) return Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i]));
    // Tested after the first digit, so "abz" reports an invalid byte and "abc" the odd length.
    // Returning here also keeps the write below inside out, which has no room for half a byte.
    if (i + 1 >= text.size()) return Error::New("encoding/hex: odd length hex string");
    const int lo = HexValue(text[i + 1]);
    if (lo < 0) return Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i + 1]));
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace corvane::base
