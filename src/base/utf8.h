#pragma once
// UTF-8 decoding and the character classes that quoting and validation need.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid byte, 0 only at end of input
};

// Decodes the rune at the start of s. Overlong forms, surrogates and values above
// U+10FFFF are invalid and consume one byte, as Go's decoder does.
DecodedRune DecodeRune(std::string_view s) noexcept;

bool ValidUTF8(std::string_view s) noexcept;
std::size_t RuneCount(std::string_view s) noexcept;

// s cut to limit bytes for logs, titles and records: a longer text keeps its first limit bytes,
// fewer when the cut would split a multi-byte character, and gets "…" appended.
std::string CutText(std::string_view s, std::size_t limit);

// Appends r encoded as UTF-8; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Unicode category Cf (format characters such as U+200B or U+FEFF).
bool IsFormat(char32_t r) noexcept;
// Category Cc: U+0000-U+001F and U+007F-U+009F.
bool IsControl(char32_t r) noexcept;
// White space as Go's unicode.IsSpace defines it.
bool IsSpace(char32_t r) noexcept;
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space; not
// controls, format characters, separators other than U+0020, surrogates or private use.
bool IsPrint(char32_t r) noexcept;

}  // namespace corvane::base
