/*
 * Turns JSON text into a value and reads typed members from an object, throwing DecodeError at the
 * first breach. The readers of Fields rest on two lookups: OptValue treats a missing key and null
 * alike, and Value builds on it to demand a member. Type checks and number conversion come after
 * the lookup, and times are read as text first and then go through DecodeTime.
 */
#include "app/daemon/json_fields.h"

#include <boost/json/parse.hpp>
#include <cmath>

namespace corvane::app::daemon {

// The error_code overload reports bad syntax without throwing, so callers see a DecodeError and
// not a Boost exception. Text left over after the first complete value is an error as well.
boost::json::value ParseJson(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  if (ec) throw DecodeError("The data is not valid JSON.");
  return v;
}

// Keeps a pointer into v and copies nothing, so v must outlive this object and stay unmodified
// while it is used.
Fields::Fields(const boost::json::value& v) {
  if (!v.is_object()) throw DecodeError("Expected a JSON object.");
  object_ = &v.get_object();
}

// [[noreturn]] is what lets the readers dereference their optional right after the check.
void Fields::WrongType(std::string_view key) {
  throw DecodeError("Wrong type for key \"" + std::string(key) + "\".");
}

const boost::json::value* Fields::OptValue(std::string_view key) const {
  const auto* v = object_->if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// A null member is reported as missing, not as a wrong type, because OptValue has already folded
// the two cases together.
const boost::json::value& Fields::Value(std::string_view key) const {
  const auto* v = OptValue(key);
  if (v == nullptr) throw DecodeError("Missing key \"" + std::string(key) + "\".");
  return *v;
}

std::optional<std::string> Fields::OptText(std::string_view key) const {
  const auto* v = OptValue(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) WrongType(key);
  return std::string(v->get_string());
}

std::string Fields::Text(std::string_view key) const {
  const auto& v = Value(key);
  if (!v.is_string()) WrongType(key);
  return std::string(v.get_string());
}

std::optional<bool> Fields::OptFlag(std::string_view key) const {
  const auto* v = OptValue(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) WrongType(key);
  return v->get_bool();
}

bool Fields::Flag(std::string_view key) const {
  const auto& v = Value(key);
  if (!v.is_bool()) WrongType(key);
  return v.get_bool();
}

namespace {
// The parser stores whole numbers as int64 or uint64 and others as double, so all three must be
// accepted: 12 and 12.5 arrive as different kinds. Integers beyond 2^53 may be rounded.
std::optional<double> JsonNumber(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> JsonInteger(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A value above INT64_MAX is refused here; the cast would otherwise turn it negative.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      // These checks must precede the cast, since converting an out-of-range double to an integer
      // is undefined behaviour. 4.0 passes; 4.5 fails because trunc gives 4.
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> JsonUnsigned(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    // Without this test, -1 would become 18446744073709551615.
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // 2^64 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::uint64_t Fields::Unsigned(std::string_view key, std::uint64_t max) const {
  auto n = JsonUnsigned(Value(key));
  // The limit lets callers narrow the result without loss: with max 65535, 65536 is reported as a
  // wrong type.
  if (!n || *n > max) WrongType(key);
  return *n;
}

double Fields::Number(std::string_view key) const {
  auto n = JsonNumber(Value(key));
  if (!n) WrongType(key);
  return *n;
}

std::optional<double> Fields::OptNumber(std::string_view key) const {
  const auto* v = OptValue(key);
  if (v == nullptr) return std::nullopt;
  auto n = JsonNumber(*v);
  // A present value of another type throws; only a missing or null one gives nullopt.
  if (!n) WrongType(key);
  return n;
}

std::int64_t Fields::Integer(std::string_view key) const {
  auto n = JsonInteger(Value(key));
  if (!n) WrongType(key);
  return *n;
}

std::optional<std::int64_t> Fields::OptInteger(std::string_view key) const {
  const auto* v = OptValue(key);
  if (v == nullptr) return std::nullopt;
  auto n = JsonInteger(*v);
  if (!n) WrongType(key);
  return n;
}

TimePoint DecodeTime(std::string_view text) {
  auto t = RFC3339Parser::Date(text);
  if (!t) throw DecodeError("Unparseable timestamp: " + std::string(text));
  return *t;
}

TimePoint Fields::Time(std::string_view key) const {
  // Two failures are possible: a non-string is a wrong type from Text, while a string that does
  // not parse is reported with its text by DecodeTime.
  return DecodeTime(Text(key));
}

std::optional<TimePoint> Fields::OptTime(std::string_view key) const {
  auto text = OptText(key);
  // Tests whether the member is present, not whether it has characters, so an empty string goes on
  // to DecodeTime too.
  if (!text) return std::nullopt;
  return DecodeTime(*text);
}

}  // namespace corvane::app::daemon
