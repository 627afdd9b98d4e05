/*
 * Implements the display rules for text, mostly by converting UTF-8 to ICU's UTF-16 strings,
 * working there and converting back. Several functions take a shortcut for pure ASCII, which must
 * give the same result as the ICU path. Search folds both sides to a common form and then looks
 * for plain bytes, while sorting goes through one shared collator. When ICU reports an error, most
 * callers get a simpler result instead of a failure. The number, duration and time phrases are
 * built by hand, so the process locale has no influence on them.
 */
#include "app/text/text.h"

#include <pwd.h>
#include <stdlib.h>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace corvane::app::text {
namespace {

bool IsAscii(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString Unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string Utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The collator of the fixed display locale: secondary strength ignores case and keeps
// accents; numeric collation compares digit runs by value. Built once; its compare and
// sort-key calls are const and safe to share.
const icu::Collator& StandardCollator() {
  static const std::unique_ptr<icu::Collator> kCollator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("en_US"), status));
    if (U_FAILURE(status) || !c) {
      // ICU functions return at once when handed a failed status, so it is reset before the root
      // collator is tried.
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (c) {
      c->setStrength(icu::Collator::SECONDARY);
      c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return c;
  }();
  return *kCollator;
}

const icu::Normalizer2& NfdNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFDInstance(status);
}

const icu::Normalizer2& NfcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFCInstance(status);
}

bool IsMark(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

// Zero means equal for display, not identical: "node2" and "Node2" compare as 0, so a stable order
// needs a tie-break. If ICU fails, the order falls back to plain bytes.
int StandardCompare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = StandardCollator().compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string StandardSortKey(std::string_view s) {
  const icu::UnicodeString u = Unicode(s);
  std::string key(64, '\0');
  int32_t n = StandardCollator().getSortKey(u, reinterpret_cast<uint8_t*>(key.data()),
                                            static_cast<int32_t>(key.size()));
  // getSortKey returns the length it needs, including the final zero, even when the buffer is too
  // small. A key of 90 bytes thus takes a second call with a buffer of 90 and ends up 89 long.
  if (n > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(n));
    n = StandardCollator().getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), n);
  }
  key.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);  // without the terminating zero
  return key;
}

// Decomposes, drops the accents, folds case and composes again. "Zürich" becomes "Zu" plus a
// combining diaeresis and "rich", then "Zurich", then "zurich".
std::string SearchFold(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = NfdNormalizer().normalize(Unicode(s), status);
  if (U_FAILURE(status)) decomposed = Unicode(s);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // Only non-spacing marks go; spacing marks, which some scripts use for vowels, stay part of
    // the text.
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  bare.foldCase();
  status = U_ZERO_ERROR;
  // Composing rejoins what decomposition split without involving accents, such as Hangul
  // syllables. Left in parts, a syllable would also match a longer one that begins with the same
  // parts.
  icu::UnicodeString composed = NfcNormalizer().normalize(bare, status);
  return Utf8(U_FAILURE(status) ? bare : composed);
}

bool StandardContains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return FoldedContains(SearchFold(haystack), SearchFold(needle));
}

std::string Nfc(std::string_view s) {
  if (IsAscii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString u = Unicode(s);
  icu::UnicodeString composed = NfcNormalizer().normalize(u, status);
  return Utf8(U_FAILURE(status) ? u : composed);
}

bool CodePointLess(std::string_view a, std::string_view b) {
  // ASCII text is already in NFC, so its bytes can be compared directly. Bytes compare as unsigned
  // values, which puts "z" before "é".
  if (IsAscii(a) && IsAscii(b)) return a < b;
  return Nfc(a) < Nfc(b);
}

std::size_t GraphemeCount(std::string_view s) {
  // In ASCII only CR followed by LF forms one character out of two bytes. "a\r\n" therefore goes
  // to ICU and counts as 2.
  if (IsAscii(s) && s.find('\r') == std::string_view::npos) return s.size();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString u = Unicode(s);
  // Without a break iterator the count is of code points, which can be higher than the number of
  // visible characters.
  if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
  it->setText(u);
  std::size_t n = 0;
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
  return n;
}

std::string GraphemePrefix(std::string_view s, std::size_t n) {
  if (IsAscii(s) && s.find('\r') == std::string_view::npos) return std::string(s.substr(0, n));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString u = Unicode(s);
  if (U_FAILURE(status) || !it) return std::string(s);
  it->setText(u);
  std::size_t count = 0;
  int32_t end = 0;
  // end keeps the last boundary passed. For "e" with a combining accent followed by "x", n = 1
  // stops at end = 2, so the accent stays with its letter; n = 0 leaves end at 0 and gives an
  // empty string.
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE && count < n; p = it->next()) {
    end = p;
    ++count;
  }
  return Utf8(u.tempSubString(0, end));
}

std::string Upper(std::string_view s) {
  icu::UnicodeString u = Unicode(s);
  // The root locale keeps the result the same everywhere; under Turkish rules "i" would become a
  // dotted capital.
  u.toUpper(icu::Locale::getRoot());
  return Utf8(u);
}

std::string FirstMark(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return "";
  const icu::UnicodeString u = Unicode(s);
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    // Only the first code point of a cluster is tested, but the whole cluster is returned. In
    // "(élan)" the bracket is skipped and the result is "É", even if its accent is a separate code
    // point.
    if (IsMark(u.char32At(start))) {
      icu::UnicodeString cluster(u, start, end - start);
      cluster.toUpper(icu::Locale::getRoot());
      return Utf8(cluster);
    }
  }
  return "";
}

std::vector<std::string> SplitAtWhitespace(std::string_view s) {
  std::vector<std::string> words;
  const icu::UnicodeString u = Unicode(s);
  icu::UnicodeString word;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    // Advances by code units: 2 for a character outside the basic plane, so a surrogate pair is
    // never split.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // Within a run of whitespace the word is already empty from the second character on, so no
      // empty pieces arise.
      if (!word.isEmpty()) words.push_back(Utf8(word));
      word.remove();
    } else {
      word.append(c);
    }
  }
  if (!word.isEmpty()) words.push_back(Utf8(word));
  return words;
}

std::string OneDecimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  // Fixed notation writes out every digit, so a huge value such as 1e80 does not fit the buffer
  // and yields the dash.
  if (ec != std::errc()) return "—";
  return std::string(buf, end);
}

std::string AbbreviateHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home of "/" would otherwise turn every absolute path into a "~" path.
  if (home.empty() || home == "/" || !path.starts_with(home)) return std::string(path);
  const std::string_view rest = path.substr(home.size());
  if (rest.empty()) return "~";
  // "/home/ab" starts with "/home/a", but the rest, "b", shows that it is a different folder.
  if (rest.front() != '/') return std::string(path);
  return "~" + std::string(rest);
}

std::string HomeFolder() {
  // A relative HOME is treated like an unset one, and the user database is asked instead.
  if (const char* h = ::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::string NarrowDuration(std::int64_t seconds, std::uint8_t units, int max_units) {
  struct Step {
    Unit unit;
    std::int64_t size;
    char letter;
  };
  static constexpr Step kSteps[] = {{Unit::kDays, 86400, 'd'},
                                    {Unit::kHours, 3600, 'h'},
                                    {Unit::kMinutes, 60, 'm'},
                                    {Unit::kSeconds, 1, 's'}};
  std::int64_t rest = std::max<std::int64_t>(seconds, 0);
  std::string out;
  char smallest = 's';
  int shown = 0;
  for (const Step& step : kSteps) {
    // A unit left out of the mask keeps its time in rest for the smaller ones: 90000 seconds
    // without days gives "25h".
    if ((units & static_cast<std::uint8_t>(step.unit)) == 0) continue;
    // Recorded before any unit is skipped as zero, so 20 seconds with hours and minutes allowed
    // gives "0m".
    smallest = step.letter;
    const std::int64_t count = rest / step.size;
    rest %= step.size;
    // A zero count does not use up a place: 3605 seconds with all units and a maximum of 2 gives
    // "1h 5s".
    if (count == 0 || shown >= max_units) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(count);
    out += step.letter;
    ++shown;
  }
  if (out.empty()) return std::string("0") + smallest;
  return out;
}

std::string RelativeTime(std::int64_t seconds_before_now) {
  // For a future moment the magnitude is formed in two steps: -90 becomes 89, and 1 is added back
  // as unsigned, giving 90 and "in 1 minute".
  const bool ahead = seconds_before_now < 0;
  // Negating the smallest value would overflow; a second less changes nothing shown.
  const std::uint64_t s = ahead ? static_cast<std::uint64_t>(-(seconds_before_now + 1)) + 1
                                : static_cast<std::uint64_t>(seconds_before_now);
  struct Step {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Step kSteps[] = {
      {365ULL * 86400, "year"}, {30ULL * 86400, "month"}, {7ULL * 86400, "week"}, {86400, "day"},
      {3600, "hour"},           {60, "minute"},           {1, "second"}};
  std::uint64_t count = s;
  const char* name = "second";
  // The sizes must stay in descending order, as the first one that fits wins. 360 days is below a
  // year and reads "12 months ago"; 0 fits none and keeps the defaults, "0 seconds ago".
  for (const Step& step : kSteps) {
    if (s >= step.size) {
      count = s / step.size;
      name = step.name;
      break;
    }
  }
  std::string phrase = std::to_string(count) + " " + name + (count == 1 ? "" : "s");
  return ahead ? "in " + phrase : phrase + " ago";
}

std::optional<std::int64_t> WholeSeconds(double seconds) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 ||
      seconds < -9223372036854775808.0) {
    return std::nullopt;
  }
  // The cast drops the fraction toward zero, so -1.5 gives -1. It is undefined for values out of
  // range, which is why the check comes first.
  return static_cast<std::int64_t>(seconds);
}

}  // namespace corvane::app::text
