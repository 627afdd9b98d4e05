/*
 * Builds JSON text by appending to one string, with commas and line breaks decided as each token
 * arrives. The value methods go through BeforeValue, which reads depth_, first_ and after_key_ to
 * choose the separator; Key writes its own separator and sets after_key_ so that the value
 * following it adds none. Open and Close move depth_ and reset first_, and strings and keys share
 * AppendString for escaping. Calls must therefore come in document order: a key, then its value,
 * with each Begin matched by its End. A number JSON cannot hold leaves null in the text and an
 * error in error_ while writing goes on.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"

namespace corvane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte inside a string needs.
enum ByteClass : std::uint8_t {
  kPlain = 0,  // copied as it is
  kEscape,     // always escaped: quote, backslash, controls
  kHTML,       // < > &, escaped unless HTML escaping is off
  kMultiByte,  // starts (or wrongly continues) a UTF-8 sequence
};

// Built at compile time so that AppendString classifies a byte with one lookup. Entries not set
// here stay 0, which is kPlain; that includes 0x7f, which JSON allows unescaped.
constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHTML;
  t['>'] = kHTML;
  t['&'] = kHTML;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}
constexpr std::array<std::uint8_t, 256> kByteClass = MakeByteClasses();

// Go's float encoding: shortest digits that read back as the same value; exponent form for
// very small and very large magnitudes with "e-07" shortened to "e-7"; plain decimals
// otherwise, with the shortest digits padded by zeros (not the exact binary value).
template <class F>
void AppendFloat(std::string& out, F v) {
  char buf[64];
  // The overload for F picks the digits, so a float must not be widened first: 0.1f gives "1e-01"
  // here, while the same value as a double would need many more digits.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = r.ptr;
  const F abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but must print as a plain decimal. The lower bound
  // stays decimal and the upper one does not: 1e-6 gives 0.000001, 1e21 gives 1e+21.
  if (abs != 0 && (abs < F(1e-6) || abs >= F(1e21))) {
    const std::size_t n = static_cast<std::size_t>(end - p);
    // to_chars writes at least two exponent digits. For "1e-07" n is 5, so "1e-" is copied and
    // then the '7'; "1e-10" has no leading zero and is copied whole. Positive exponents start at
    // 21 here and need no trimming.
    if (n >= 4 && p[n - 4] == 'e' && p[n - 3] == '-' && p[n - 2] == '0') {
      out.append(p, n - 2);
      out.push_back(p[n - 1]);
    } else {
      out.append(p, n);
    }
    return;
  }
  AppendScientificAsDecimal(out, std::string_view(p, static_cast<std::size_t>(end - p)));
}

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

JsonWriter::JsonWriter(Indent indent) : indent_(std::move(indent)), indented_(true) {}

// Does nothing for a compact writer, so callers need not test indented_. At depth 2 with an empty
// prefix and a two-space indent it writes a line break and four spaces.
void JsonWriter::NewLine() {
  if (!indented_) return;
  out_.push_back('\n');
  out_.append(indent_.prefix);
  for (int i = 0; i < depth_; ++i) out_.append(indent_.indent);
}

void JsonWriter::BeforeValue() {
  // Key has already written the comma and line break and cleared first_, so the value follows
  // directly on its line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  assert(open_.empty() ? first_ : open_.back() == 'a');  // one top-level value; keys in objects
  if (depth_ > 0) {
    if (!first_) out_.push_back(',');
    NewLine();
  }
  first_ = false;
}

void JsonWriter::Open(char bracket, bool object) {
  // Must run before depth_ and first_ change: the bracket is itself a value of the enclosing level
  // and takes that level's comma and indentation.
  BeforeValue();
  out_.push_back(bracket);
  ++depth_;
  first_ = true;
#ifndef NDEBUG
  open_.push_back(object ? 'o' : 'a');
#else
  (void)object;
#endif
}

void JsonWriter::Close(char bracket, bool object) {
  assert(!open_.empty() && open_.back() == (object ? 'o' : 'a') && !after_key_);
#ifndef NDEBUG
  open_.pop_back();
#else
  (void)object;
#endif
  // Lowered before NewLine so that the closing bracket lines up with the line that opened the
  // container. An empty container skips the line break and stays as {} or [].
  --depth_;
  if (!first_) NewLine();
  out_.push_back(bracket);
  // The enclosing level's first_ was overwritten by Open, but no copy is needed: that level now
  // holds at least this container, so false is right for it.
  first_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{', true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  Close('}', true);
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[', false);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Close(']', false);
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!open_.empty() && open_.back() == 'o' && !after_key_);
  if (!first_) out_.push_back(',');
  first_ = false;
  NewLine();
  AppendString(key);
  out_.push_back(':');
  if (indented_) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

// Copies plain stretches in one append and breaks them only where a byte needs replacing. For a"b
// it appends a, then the escaped quote, then b after the loop.
void JsonWriter::AppendString(std::string_view s) {
  out_.push_back('"');
  const std::size_t n = s.size();
  std::size_t done = 0;  // s[done, i) is plain and not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::uint8_t cls = kByteClass[c];
    if (cls == kPlain || (cls == kHTML && !escape_html_)) {
      ++i;
      continue;
    }
    if (cls == kMultiByte) {
      const DecodedRune r = DecodeRune(s.substr(i));
      // The size test matters: a U+FFFD that is really in the text takes three bytes and is kept,
      // while a bad byte decodes with size 1 and is replaced.
      const bool invalid = r.rune == kRuneError && r.size == 1;
      // Valid JSON either way, but they end a line in JavaScript: Go always escapes them.
      const bool separator = r.rune == 0x2028 || r.rune == 0x2029;
      if (!invalid && !separator) {
        i += r.size;
        continue;
      }
      out_.append(s.data() + done, i - done);
      if (invalid) {
        out_.append(raw_replacement_ ? "\xEF\xBF\xBD" : "\\ufffd");
      } else {
        out_.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += r.size;
      // Moves the copy start past the replaced bytes so that they are not also written raw. Each
      // invalid byte gets its own replacement.
      done = i;
      continue;
    }
    out_.append(s.data() + done, i - done);
    out_.push_back('\\');
    switch (c) {
      case '"':
        out_.push_back('"');
        break;
      case '\\':
        out_.push_back('\\');
        break;
      case '\n':
        out_.push_back('n');
        break;
      case '\r':
        out_.push_back('r');
        break;
      case '\t':
        out_.push_back('t');
        break;
      case '\b':
        out_.push_back('b');
        break;
      case '\f':
        out_.push_back('f');
        break;
      default: {
        const char u[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out_.append(u, sizeof u);
      }
    }
    done = ++i;
  }
  out_.append(s.data() + done, n - done);
  out_.push_back('"');
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(s);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  // The longest results, the smallest int64 and the largest uint64, take 20 characters. to_chars
  // adds no terminator, so the returned pointer marks the end.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    // Keeps the first error and ignores later ones. Null then fills the slot, so a pending key
    // still gets its value and the commas stay right.
    if (!error_) error_ = Errorf("json: unsupported value: %s", FormatFloat(v, 'g', -1));
    return Null();
  }
  BeforeValue();
  AppendFloat(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Float(float v) {
  if (!std::isfinite(v)) {
    if (!error_) error_ = Errorf("json: unsupported value: %s", FormatFloat(v, 'g', -1));
    return Null();
  }
  BeforeValue();
  AppendFloat(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // all_of is true for an empty range, so empty text and text of whitespace alone both become null
  // and a key before it is not left without a value.
  if (std::all_of(json.begin(), json.end(), IsSpaceByte)) return Null();
  BeforeValue();
  // The loop uses depth_ for its own indentation. Restoring it at the end keeps the writer's level
  // independent of how the brackets in the text pair up.
  const int outer_depth = depth_;
  const std::size_t n = json.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '"': {
        std::size_t j = i + 1;
        while (j < n && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        // A backslash as the last byte moves j one past the end; this brings it back before j is
        // used as a bound.
        j = std::min(j, n);
        out_.push_back('"');
        // Go compacts a raw message with the encoder's HTML escaping, which also covers the
        // line and paragraph separators; the rest of the string stays as written.
        for (std::size_t k = i + 1; k < j; ++k) {
          const char b = json[k];
          if (escape_html_ && (b == '<' || b == '>' || b == '&')) {
            const char u[] = {'\\', 'u', '0', '0', kHex[(b >> 4) & 0xf], kHex[b & 0xf]};
            out_.append(u, sizeof u);
          } else if (escape_html_ && b == '\xe2' && k + 2 < j && json[k + 1] == '\x80' &&
                     (json[k + 2] == '\xa8' || json[k + 2] == '\xa9')) {
            out_.append(json[k + 2] == '\xa8' ? "\\u2028" : "\\u2029");
            // Together with the loop's own increment this passes all three bytes of the separator.
            // The k + 2 < j test above keeps the look-ahead inside the string.
            k += 2;
          } else {
            out_.push_back(b);
          }
        }
        if (j < n) out_.push_back('"');
        i = j + 1;
        break;
      }
      case '{':
      case '[': {
        out_.push_back(c);
        // Looks past whitespace for the matching bracket, so "{ }" comes out as "{}" without
        // raising depth_. Otherwise the level is raised here and lowered at the closing bracket.
        std::size_t j = i + 1;
        while (j < n && IsSpaceByte(json[j])) ++j;
        if (j < n && json[j] == (c == '{' ? '}' : ']')) {
          out_.push_back(json[j]);  // empty stays on one line
          i = j + 1;
        } else {
          ++depth_;
          NewLine();
          i = j;
        }
        break;
      }
      case '}':
      case ']':
        --depth_;
        NewLine();
        out_.push_back(c);
        ++i;
        break;
      case ',':
        out_.push_back(',');
        NewLine();
        ++i;
        break;
      case ':':
        out_.push_back(':');
        if (indented_) out_.push_back(' ');
        ++i;
        break;
      // Numbers, true, false and null pass through one character at a time, so their original
      // spelling is kept, such as 1.0 or 1E5.
      default:
        out_.push_back(c);
        ++i;
    }
  }
  depth_ = outer_depth;
  return *this;
}

JsonWriter& JsonWriter::WireTime(std::chrono::system_clock::time_point t) {
  // The clock's epoch stands for "no time" here, so a real time of exactly that instant cannot be
  // written by this method; Time writes it as 1970.
  if (t == std::chrono::system_clock::time_point{}) return String("0001-01-01T00:00:00Z");
  return Time(t);
}

JsonWriter& JsonWriter::Time(std::chrono::system_clock::time_point t) {
  BeforeValue();
  // Quoted by hand, without AppendString, because RFC 3339 text holds no character that needs
  // escaping.
  out_.push_back('"');
  out_.append(FormatRFC3339Nano(t));
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Time(const ZonedTime& t) {
  BeforeValue();
  out_.push_back('"');
  out_.append(FormatRFC3339Nano(t.time, t.offset_seconds));
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const std::string& v : values) String(v);
  return EndArray();
}

JsonWriter& JsonWriter::StringMap(const std::map<std::string, std::string>& values) {
  BeginObject();
  for (const auto& [key, value] : values) {
    Key(key);
    String(value);
  }
  return EndObject();
}

std::string JsonWriter::Take() {
  std::string out = std::move(out_);
  // Also resets error_, so error() has to be read before Take. The assignment after it gives out_
  // a fresh string, as a moved-from one has no specified state.
  Clear();
  out_ = std::string();
  return out;
}

// Resets the state of the document but not the settings: indentation, HTML escaping and raw
// replacement carry over to the next one.
void JsonWriter::Clear() {
  out_.clear();
  depth_ = 0;
  first_ = true;
  after_key_ = false;
  open_.clear();
  error_ = Error();
}

}  // namespace corvane::base
