#pragma once
// Header fields of HTTP messages: an ordered list of name and value pairs whose names compare
// without regard to case. Light on purpose: every user of the HTTP layer includes it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

struct Field {
  std::string name;
  std::string value;
};

class Header {
 public:
  // The first value of name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field for which pred(name) holds.
  template <class Pred>
  void DelIf(Pred pred) {
    examined_ += fields_.size();
    std::size_t out = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (pred(std::string_view(fields_[i].name))) continue;
      if (out != i) fields_[out] = std::move(fields_[i]);
      ++out;
    }
    fields_.resize(out);
  }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }
  void clear() noexcept { fields_.clear(); }

  // Fields looked at by the lookups and removals of every header on the calling thread so far:
  // lets tests bound the work of code that edits headers.
  static std::uint64_t FieldsExamined() noexcept { return examined_; }

 private:
  static inline thread_local std::uint64_t examined_ = 0;
  std::vector<Field> fields_;
};

// The canonical form of a field name ("content-type" -> "Content-Type"); a name with a byte
// that is not a token character is returned unchanged.
std::string CanonicalKey(std::string_view name);
// Token characters only, at least one.
bool ValidFieldName(std::string_view name);
// No NUL, CR or LF; no other control character but horizontal tab.
bool ValidFieldValue(std::string_view value);
// True when any comma-separated element of the values of name equals token (case-insensitive,
// blanks around elements ignored).
bool HasToken(const Header& h, std::string_view name, std::string_view token);

}  // namespace corvane::http
