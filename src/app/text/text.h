#pragma once
// The text rules of every display model: the locale-aware order and search of names, the
// code-point order of tie-breaks, user-perceived characters, and the fixed English forms of
// numbers, durations and relative times (whatever the process locale is). UTF-8 throughout;
// invalid UTF-8 is read with replacement characters and never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::text {

// Localized standard comparison: case-insensitive, runs of digits compared by value
// ("node2" < "Node10"). Negative, zero or positive.
int StandardCompare(std::string_view a, std::string_view b);
// A byte key whose plain byte order is StandardCompare's order, for sorting many names.
std::string StandardSortKey(std::string_view s);

// Whether `haystack` contains `needle` ignoring case and diacritics ("Zürich" has "URI").
// The empty needle is contained in everything.
bool StandardContains(std::string_view haystack, std::string_view needle);
// The form StandardContains compares: folded once, searched with FoldedContains many times.
std::string SearchFold(std::string_view s);
inline bool FoldedContains(std::string_view folded_haystack, std::string_view folded_needle) {
  return folded_haystack.find(folded_needle) != std::string_view::npos;
}

// The canonically composed (NFC) text; ASCII comes back unchanged without work.
std::string Nfc(std::string_view s);
// Plain code-point order of the NFC forms (for UTF-8, byte order of the NFC texts).
bool CodePointLess(std::string_view a, std::string_view b);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t GraphemeCount(std::string_view s);
// The first n user-perceived characters of s (all of it when it has no more).
std::string GraphemePrefix(std::string_view s, std::size_t n);
// Full Unicode upper-casing (one character may become several: "ß" -> "SS").
std::string Upper(std::string_view s);
// The first user-perceived character that is a letter or a number, upper-cased; empty when
// there is none.
std::string FirstMark(std::string_view s);

// The pieces between runs of Unicode whitespace, empty pieces dropped.
std::vector<std::string> SplitAtWhitespace(std::string_view s);

// "%.1f" with a period, whatever the locale.
std::string OneDecimal(double value);

// The path with the home folder written as "~" ("/home/a/x" -> "~/x"); other paths unchanged.
std::string AbbreviateHome(std::string_view path, std::string_view home);
// $HOME, or the user database's home folder when it is unset.
std::string HomeFolder();

// Duration units, largest first.
enum class Unit : std::uint8_t { kDays = 1, kHours = 2, kMinutes = 4, kSeconds = 8 };
constexpr std::uint8_t operator|(Unit a, Unit b) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr std::uint8_t operator|(std::uint8_t a, Unit b) {
  return static_cast<std::uint8_t>(a | static_cast<std::uint8_t>(b));
}
// A narrow duration: count and unit letter, units joined by a space ("2h 5m"). Of the allowed
// units (a mask of Unit), at most `max_units` of the largest non-zero ones; what is below the
// smallest allowed unit is dropped; "0" and the smallest unit's letter when nothing is left.
// Negative seconds count as 0.
std::string NarrowDuration(std::int64_t seconds, std::uint8_t units, int max_units);

// "N unit ago" for a moment `seconds` before now, "in N unit" for one after it, in the largest
// whole unit of seconds, minutes, hours, days, weeks, months (30 days) and years (365 days).
std::string RelativeTime(std::int64_t seconds_before_now);

// Whole seconds of a double that is finite and within the 64-bit range, else none.
std::optional<std::int64_t> WholeSeconds(double seconds);

}  // namespace corvane::app::text
