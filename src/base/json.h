#pragma once
// The one JSON writer. Its bytes match Go's encoding/json (json.Marshal, and
// json.MarshalIndent for an indented writer), because peers and stored files compare them.
//
//   base::JsonWriter w;                          // or JsonWriter(JsonWriter::Indent{"", "  "})
//   w.BeginObject();
//   w.Member("name", name);                      // strings, bools, any integer, doubles, times
//   w.OptionalMember("expiry", expiry);          // nothing when the optional is empty
//   w.MemberOmitEmpty("tags", tags);             // Go's `omitempty`
//   w.Key("peers").BeginArray(); ... w.EndArray();
//   w.EndObject();
//   if (w.error()) return w.error();             // NaN or ±Inf cannot be encoded
//   std::string out = w.Take();
//
// Misuse (a value without a key inside an object, unbalanced End) asserts in debug builds
// only.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace corvane::base {

class JsonWriter {
 public:
  // Go's MarshalIndent(v, prefix, indent): every member and element starts on a new line
  // holding prefix and one indent per level; the output itself does not start with prefix.
  struct Indent {
    std::string prefix;
    std::string indent;
  };

  JsonWriter() = default;
  explicit JsonWriter(Indent indent);

  // Go's SetEscapeHTML: on by default, writing < > & inside strings as \u003c \u003e \u0026.
  JsonWriter& SetEscapeHTML(bool on) {
    escape_html_ = on;
    return *this;
  }
  // Invalid UTF-8 bytes become U+FFFD either way; on, the character itself is written (three
  // bytes) instead of Go's \ufffd escape. For line formats whose readers are not JSON-aware
  // byte counters: recordings and the audit log.
  JsonWriter& SetRawReplacement(bool on) {
    raw_replacement_ = on;
    return *this;
  }
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  // NaN and ±Inf record error() and write null in their place.
  JsonWriter& Double(double v);
  // A Go float32: shortest digits that read back as the same float.
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON, re-laid out as Go does with a json.RawMessage: whitespace between
  // tokens is dropped (or replaced by this writer's indentation) and strings get this
  // writer's HTML escaping. The text must be valid JSON; it is not checked. Empty gives null.
  JsonWriter& Raw(std::string_view json);
  // Go's time.Time form: RFC 3339 with nanoseconds, trailing zeros dropped, in UTC.
  JsonWriter& Time(std::chrono::system_clock::time_point t);
  // The same in the time's own zone: "Z" for offset 0, else "+hh:mm".
  JsonWriter& Time(const ZonedTime& t);
  // Time's form, with the zero time point as the first instant of year 1
  // ("0001-01-01T00:00:00Z"), the zero time of the control plane's records.
  JsonWriter& WireTime(std::chrono::system_clock::time_point t);
  // Go encodes a nil slice or map as null; these have no nil and write [] and {} when empty.
  JsonWriter& Strings(const std::vector<std::string>& values);
  // Keys in the map's (byte-wise) order, which is the order Go sorts map keys in.
  JsonWriter& StringMap(const std::map<std::string, std::string>& values);

  // Any value the writer knows: strings (std::string, string_view, const char*, literals),
  // bool, every integer type but plain char, float, double, time points (also zoned), durations (in
  // nanoseconds, as Go's time.Duration), nullptr, std::optional (null when empty, as Go
  // writes a nil pointer), sequences of values (arrays) and ordered maps with string keys
  // (objects).
  template <class T>
  JsonWriter& Value(const T& v);

  template <class T>
  JsonWriter& Member(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  // Writes nothing when v is empty.
  template <class T>
  JsonWriter& OptionalMember(std::string_view key, const std::optional<T>& v) {
    if (v) Member(key, *v);
    return *this;
  }
  // Go's `omitempty`: leaves out false, 0, "", empty containers and empty optionals. Like Go,
  // a time is never empty, and a present optional is written even if it holds an empty value.
  template <class T>
  JsonWriter& MemberOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Member(key, v);
    return *this;
  }

  // The first failure (an unsupported value); the output is not usable when set.
  const Error& error() const noexcept { return error_; }
  bool ok() const noexcept { return !error_; }

  const std::string& str() const& noexcept { return out_; }
  // Hands over the text and starts over.
  std::string Take();
  // Starts over, keeping the buffer's capacity.
  void Clear();

 private:
  template <class T>
  static bool IsEmpty(const T& v);

  template <class T>
  static constexpr bool kStringLike =
      std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
  template <class T>
  static constexpr bool kMapLike = requires(const T& m) {
    typename T::key_type;
    typename T::mapped_type;
    typename T::key_compare;  // ordered: Go sorts keys, an unordered map would not
    m.begin()->first;
    m.begin()->second;
  };
  template <class T>
  static constexpr bool kSequence = requires(const T& s) {
    s.begin();
    s.end();
    s.empty();
  };
  template <class T>
  static constexpr bool kDuration = requires {
    typename T::rep;
    typename T::period;
    T::zero();
  };
  template <class>
  static constexpr bool kAlwaysFalse = false;
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  // Comma and line break before a value in an array (or nothing after a key).
  void BeforeValue();
  void NewLine();
  void AppendString(std::string_view s);
  void Open(char bracket, bool object);
  void Close(char bracket, bool object);

  std::string out_;
  Indent indent_;
  int depth_ = 0;
  bool indented_ = false;
  bool escape_html_ = true;
  bool raw_replacement_ = false;
  bool first_ = true;       // nothing written yet in the innermost object or array
  bool after_key_ = false;  // a key was written and waits for its value
  std::string open_;        // 'o'/'a' per open level; kept in debug builds only, for asserts
  Error error_;
};

template <class T>
JsonWriter& JsonWriter::Value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<T, char>) {
    static_assert(kAlwaysFalse<T>, "char is ambiguous: write a string or a number explicitly");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Null();
  } else if constexpr (kStringLike<T>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::chrono::system_clock::time_point> ||
                       std::is_same_v<T, ZonedTime>) {
    return Time(v);
  } else if constexpr (kDuration<T>) {
    // Go's time.Duration is an int64 of nanoseconds and encodes as that number.
    return Int(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (IsOptional<T>::value) {
    return v ? Value(*v) : Null();
  } else if constexpr (kMapLike<T>) {
    static_assert(kStringLike<typename T::key_type>, "JSON object keys must be strings");
    BeginObject();
    for (const auto& [key, value] : v) Member(std::string_view(key), value);
    return EndObject();
  } else if constexpr (kSequence<T>) {
    BeginArray();
    for (const auto& e : v) Value(e);
    return EndArray();
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON encoding for this type");
  }
}

template <class T>
bool JsonWriter::IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (kStringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (kDuration<T>) {
    return v == T::zero();
  } else if constexpr (kMapLike<T> || kSequence<T>) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace corvane::base
