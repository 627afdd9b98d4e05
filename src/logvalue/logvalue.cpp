/*
 * Turns any byte string into one log argument in two passes. The first pass scans for a unit that
 * forces quoting and stops at the first one; without one the text is appended as it stands.
 * Otherwise the second pass starts again from the beginning and writes the text between quotes,
 * copying plain runs in bulk and escaping the rest one unit at a time. Both passes use the same
 * decoder and printable test, and the shared tables are constant.
 */
#include "logvalue/logvalue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/utf8.h"

namespace corvane::logvalue {
namespace {

struct Range {
  char32_t lo, hi;
};

// Must stay sorted by lo with no overlaps: IsPrintable searches it by halves and looks at one
// candidate range only.
constexpr Range kNonPrintable[] = {
#include "logvalue/nonprintable.inc"
};

// A code point, or an invalid byte of the input (is_byte, value 0-255).
struct Unit {
  char32_t value;
  std::size_t size;
  bool is_byte;
};

Unit Next(std::string_view s) {
  auto [r, n] = base::DecodeRune(s);
  // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same value but
  // takes three bytes.
  if (r == base::kRuneError && n == 1) return {static_cast<unsigned char>(s[0]), 1, true};
  return {r, n, false};
}

bool NeedsQuoting(const Unit& u) {
  if (u.is_byte) return true;
  const char32_t c = u.value;
  if (c < 0x80) return c == ' ' || c == '=' || c == '"' || c < 0x20;
  return !IsPrintable(c);
}

// Bytes that stand for themselves inside quotes: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> kPlainInQuotes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Eight such bytes in a row (word-at-a-time byte tests, exact for these bounds).
bool PlainInQuotes8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // A byte of 0x1F wraps to 0xFF and sets its high bit; 0x20 gives 0x00 and doesn't. A borrow can
  // disturb the next byte only when this one has already failed, so the combined answer holds.
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  // Adding 1 turns 0x7F into 0x80, while 0x7E stays below it; or-ing in w catches bytes from 0x80
  // up.
  const bool above_tilde = (((w + kOnes * (127 - 0x7E)) | w) & kHigh) != 0;
  return !below_space && !above_tilde && !has_zero(w ^ (kOnes * '"')) &&
         !has_zero(w ^ (kOnes * '\\'));
}

void AppendHex(std::string& out, char prefix, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  // Highest digit first, padded with zeros: 0x1B with two digits gives 1b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrintable(char32_t c) noexcept {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > base::kMaxRune) return false;
  // Finds the first range that starts after c, so only the range before it can hold c.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it == std::begin(kNonPrintable) || c > std::prev(it)->hi;
}

// The text must not point into out, whose buffer may move while the text is still being read.
void AppendLogValue(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "\"\"";
    return;
  }
  bool quote = false;
  for (std::string_view rest = text; !rest.empty();) {
    const auto c = static_cast<unsigned char>(rest.front());
    if (c < 0x80) {
      // A backslash alone doesn't force quotes: C:\tmp stays as it is, but C:\my dir becomes
      // "C:\\my dir".
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) {
        quote = true;
        break;
      }
      rest.remove_prefix(1);
      continue;
    }
    Unit u = Next(rest);
    if (NeedsQuoting(u)) {
      quote = true;
      break;
    }
    rest.remove_prefix(u.size);
  }
  if (!quote) {
    out += text;
    return;
  }
  out.reserve(out.size() + text.size() + 8);
  out.push_back('"');
  for (std::string_view rest = text; !rest.empty();) {
    // Printable ASCII that needs no escape, a run at a time: the common case.
    std::size_t run = 0;
    while (run + 8 <= rest.size() && PlainInQuotes8(rest.data() + run)) run += 8;
    while (run < rest.size() && kPlainInQuotes[static_cast<unsigned char>(rest[run])]) ++run;
    if (run > 0) {
      out.append(rest.substr(0, run));
      rest.remove_prefix(run);
      continue;
    }
    Unit u = Next(rest);
    std::string_view raw = rest.substr(0, u.size);
    rest.remove_prefix(u.size);
    if (u.is_byte) {
      AppendHex(out, 'x', u.value, 2);
      continue;
    }
    // Each continue moves on to the next unit of the outer loop; only the default case reaches the
    // code below.
    switch (u.value) {
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (IsPrintable(u.value)) {
      out += raw;
    } else if (u.value <= 0x7F) {
      AppendHex(out, 'x', u.value, 2);
    } else if (u.value <= 0xFFFF) {
      AppendHex(out, 'u', u.value, 4);
    } else {
      AppendHex(out, 'U', u.value, 8);
    }
  }
  out.push_back('"');
}

std::string LogValue(std::string_view text) {
  std::string out;
  AppendLogValue(out, text);
  return out;
}

}  // namespace corvane::logvalue
