#pragma once
// Strict reading of the daemon's JSON records: a required key must be present, not null and of
// its type; an optional key may be missing or null but not of another type; unknown keys are
// ignored. Any breach throws DecodeError, which fails the whole reply or event, lists included.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/event_stream.h"

namespace corvane::app::daemon {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses bytes as JSON; DecodeError when they are not.
boost::json::value ParseJson(std::string_view bytes);

// How a record type is built from one JSON value: T::FromJson unless specialised (the app's
// shared model types are specialised beside the records that carry them).
template <class T>
struct JsonRecord {
  static T FromJson(const boost::json::value& v) { return T::FromJson(v); }
};

class Fields {
 public:
  // DecodeError unless v is an object.
  explicit Fields(const boost::json::value& v);

  std::string Text(std::string_view key) const;
  std::optional<std::string> OptText(std::string_view key) const;
  bool Flag(std::string_view key) const;
  std::optional<bool> OptFlag(std::string_view key) const;
  double Number(std::string_view key) const;
  std::optional<double> OptNumber(std::string_view key) const;
  // A number without fraction that fits 64 bits; 4.0 counts (JSON does not tell it from 4).
  std::int64_t Integer(std::string_view key) const;
  std::optional<std::int64_t> OptInteger(std::string_view key) const;
  // A number without fraction in [0, max]; unsigned 64-bit counts may exceed the signed range.
  std::uint64_t Unsigned(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  // An RFC 3339 string; "Unparseable timestamp: <text>" when it is not one.
  TimePoint Time(std::string_view key) const;
  std::optional<TimePoint> OptTime(std::string_view key) const;
  // The raw member: required (present, not null) or optional (nullptr when missing or null).
  const boost::json::value& Value(std::string_view key) const;
  const boost::json::value* OptValue(std::string_view key) const;

  template <class T>
  T Record(std::string_view key) const {
    return JsonRecord<T>::FromJson(Value(key));
  }
  template <class T>
  std::optional<T> OptRecord(std::string_view key) const {
    const auto* v = OptValue(key);
    if (v == nullptr) return std::nullopt;
    return JsonRecord<T>::FromJson(*v);
  }
  // An array whose every element decodes; one bad element fails the list.
  template <class T>
  std::vector<T> List(std::string_view key) const {
    return ListOf<T>(Value(key), key);
  }
  template <class T>
  std::optional<std::vector<T>> OptList(std::string_view key) const {
    const auto* v = OptValue(key);
    if (v == nullptr) return std::nullopt;
    return ListOf<T>(*v, key);
  }

 private:
  template <class T>
  static std::vector<T> ListOf(const boost::json::value& v, std::string_view key) {
    if (!v.is_array()) WrongType(key);
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& element : v.get_array()) out.push_back(JsonRecord<T>::FromJson(element));
    return out;
  }
  [[noreturn]] static void WrongType(std::string_view key);
  const boost::json::object* object_;
};

std::optional<std::int64_t> JsonInteger(const boost::json::value& v);
std::optional<std::uint64_t> JsonUnsigned(const boost::json::value& v);
// "Unparseable timestamp: <text>" when text is not RFC 3339.
TimePoint DecodeTime(std::string_view text);

}  // namespace corvane::app::daemon
