/*
 * Converts between UTF-8 bytes and code points, and classifies code points by range tests.
 * Validation and counting both walk the input by dropping the bytes DecodeRune consumed, so they
 * agree on where each character begins. Format characters and separators come from two sorted
 * tables searched by InRanges, and IsPrint combines those with fixed exclusions.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace corvane::base {

DecodedRune DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // Has no bounds check of its own, so an index must pass cont first.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]) & 0x3F; };
  // C0 and C1 could only begin overlong forms, so they fall through to the final error. C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | at(1)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // The lead byte alone cannot rule these out: F4 90 80 80 assembles to 0x110000, just past
    // kMaxRune.
    if (r < 0x10000 || r > kMaxRune) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) noexcept {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A properly encoded U+FFFD also yields kRuneError, but with size 3, so only the size tells it
    // from a bad byte.
    if (r == kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::size_t RuneCount(std::string_view s) noexcept {
  std::size_t count = 0;
  while (!s.empty()) {
    // The size is at least 1 for non-empty input, so the loop ends; each undecodable byte counts
    // as one rune.
    s.remove_prefix(DecodeRune(s).size);
    ++count;
  }
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Unicode 15 category Cf.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Separators (Zs, Zl, Zp) other than U+0020.
constexpr Range kSeparator[] = {
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// The ranges must be sorted and must not overlap. The search finds the first range starting above
// r, so only the one before it can hold r: for 0x2029 in kSeparator it stops at 0x202F and checks
// 0x2028-0x2029.
template <std::size_t N>
bool InRanges(const Range (&ranges)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const Range& x) { return v < x.lo; });
  return it != std::begin(ranges) && r <= std::prev(it)->hi;
}

}  // namespace

bool IsFormat(char32_t r) noexcept {
  return InRanges(kFormat, r);
}

bool IsControl(char32_t r) noexcept {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F);
}

bool IsSpace(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune || IsControl(r) || IsFormat(r) || InRanges(kSeparator, r)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;                              // surrogates
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  // The mask ignores the lowest bit, so one test catches the last two code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  return true;
}

std::string CutText(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[n] is in bounds because the text is longer than limit. Cutting 61 C3 A9 at 2 lands on A9,
  // steps back to 1 and keeps only the 61. The ellipsis comes on top, so the result can reach
  // limit + 3 bytes.
  std::size_t n = limit;
  // A continuation byte right at the cut: go back to where its character begins.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string out(s.substr(0, n));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace corvane::base
