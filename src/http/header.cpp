/*
 * Stores header fields in a flat list and finds them by linear, case-insensitive search, so order
 * and duplicates are kept. Lookups return views into the stored strings, which stay valid only
 * until the header is changed. The free functions check and normalise names and values by byte
 * class, and HasToken builds on Values to search comma-separated lists.
 */
#include "http/header.h"

#include "base/strings.h"

namespace corvane::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z; bytes from 0x80 up keep their high bit and stay outside
  // the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    ++examined_;
    if (base::EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    ++examined_;
    if (base::EqualFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  examined_ += fields_.size();
  std::vector<std::string_view> out;
  for (const Field& f : fields_)
    if (base::EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

// The new field goes to the end, not to the old position. Del runs first, so name and value must
// not be views into this header.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  DelIf([name](std::string_view n) { return base::EqualFold(n, name); });
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return out;
  // A letter is raised at the start and after each hyphen and lowered elsewhere: "x-REQUEST-id"
  // becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool ValidFieldValue(std::string_view value) {
  // Unsigned, so that bytes from 0x80 up are accepted; as negative chars they would fail the test
  // below 0x20. An empty value is valid.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    for (const std::string& part : base::Split(v, ",")) {
      if (base::EqualFold(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

}  // namespace corvane::http
