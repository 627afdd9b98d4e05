/*
 * Parses JSON text into a Boost.JSON tree and reads typed fields out of objects, reporting
 * failures as errors that name the field and what was found. A getter passes a converter to
 * Required, Optional or OptionalPointer; these look the key up through Field and run the converter
 * on the value. Required getters reject a missing or null field, the optional ones report both as
 * absent, and a wrong type is an error in either case. Scalars, strings, lists and maps are
 * returned as copies, while objects and arrays come back as pointers into the tree, which must
 * outlive them.
 */
#include "base/json_read.h"

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace corvane::base {

namespace json = boost::json;

namespace {

// The offset must be inside text; ParseJson checks that before calling. Printable ASCII is shown
// as itself, other bytes in hex, so a line break reads "invalid byte 0x0a" and does not split the
// message.
std::string DescribeByte(std::string_view text, std::size_t offset) {
  const unsigned char c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7f) return Sprintf("invalid character '%s'", std::string(1, c));
  return Sprintf("invalid byte 0x%02x", static_cast<unsigned>(c));
}

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    // The three ways the parser stores a number share one name, since the difference means nothing
    // to whoever wrote the JSON.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "unknown";
}

// The number as written back for an error message.
std::string NumberText(const json::value& v) {
  // Sprintf picks signed or unsigned printing from the argument's type, so %d also shows values
  // above the int64 range correctly.
  if (v.is_int64()) return Sprintf("%d", v.get_int64());
  if (v.is_uint64()) return Sprintf("%d", v.get_uint64());
  return FormatFloat(v.get_double(), 'g', -1);
}

// Numbers are shown with their value because the kind alone would not explain a range or fraction
// failure: reading 1.5 as an integer gives: want int64, got number 1.5.
Error WantError(std::string_view key, std::string_view want, const json::value& got) {
  if (got.is_number())
    return Errorf("field %q: want %s, got number %s", key, want, NumberText(got));
  return Errorf("field %q: want %s, got %s", key, want, KindName(got));
}

// The field's value; nullptr when it is missing or null and may be.
Result<const json::value*> Field(const json::object& o, std::string_view key, bool optional) {
  // if_contains gives nullptr for an absent key, which lets the errors below tell a missing field
  // from one that is null.
  const json::value* v = o.if_contains(json::string_view(key.data(), key.size()));
  if (v && !v->is_null()) return v;
  // A success that holds nullptr, not an error. Callers have to test twice: first the Result, then
  // the pointer inside it.
  if (optional) return static_cast<const json::value*>(nullptr);
  if (!v) return Errorf("field %q: missing", key);
  return Errorf("field %q: want a value, got null", key);
}

Result<std::string> ToString(std::string_view key, const json::value& v) {
  if (!v.is_string()) return WantError(key, "string", v);
  // Built from pointer and size, so a zero character inside the string does not cut it short.
  return std::string(v.get_string().data(), v.get_string().size());
}

Result<std::int64_t> ToInt64(std::string_view key, const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The limit is cast to unsigned so that both sides compare as uint64. 9223372036854775807 passes
  // and 9223372036854775808 falls through to the error. Numbers stored as doubles are refused too,
  // even whole ones such as 1.0.
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return WantError(key, "int64", v);
}

Result<std::uint64_t> ToUint64(std::string_view key, const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // The parser stores integers that fit in int64 as signed, so ordinary values such as 5 arrive
  // through this branch. The sign check stops -1 from wrapping to a huge number.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return WantError(key, "uint64", v);
}

Result<double> ToDouble(std::string_view key, const json::value& v) {
  if (!v.is_number()) return WantError(key, "number", v);
  // Integers are accepted and converted as well. Beyond 2^53 not every integer has an exact
  // double, so 9007199254740993 is read as 9007199254740992.
  const double d = v.to_number<double>();
  // The parser reads 1e999 as infinity where Go reports the number out of range.
  if (!std::isfinite(d)) return Errorf("field %q: number out of range", key);
  return d;
}

Result<bool> ToBool(std::string_view key, const json::value& v) {
  if (!v.is_bool()) return WantError(key, "bool", v);
  return v.get_bool();
}

Result<const json::object*> ToObject(std::string_view key, const json::value& v) {
  if (!v.is_object()) return WantError(key, "object", v);
  // Points into v without copying, so the result is valid as long as the tree that holds v is
  // alive and unchanged.
  return &v.get_object();
}

Result<const json::array*> ToArray(std::string_view key, const json::value& v) {
  if (!v.is_array()) return WantError(key, "array", v);
  return &v.get_array();
}

// All or nothing: the first element that is not a string ends the conversion, and null elements
// count as such. For ["a", 1] the error names element 1, as the index starts at zero.
Result<std::vector<std::string>> ToStrings(std::string_view key, const json::value& v) {
  if (!v.is_array()) return WantError(key, "array of strings", v);
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (std::size_t i = 0; i < v.get_array().size(); ++i) {
    const json::value& e = v.get_array()[i];
    if (!e.is_string())
      return Errorf("field %q: element %d: want string, got %s", key, i, KindName(e));
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return out;
}

// As with lists, one value that is not a string fails the whole field, and the error names the
// inner key. The result is in byte order of the keys, not in the order of the document.
Result<std::map<std::string, std::string>> ToStringMap(std::string_view key, const json::value& v) {
  if (!v.is_object()) return WantError(key, "object of strings", v);
  std::map<std::string, std::string> out;
  for (const json::key_value_pair& kv : v.get_object()) {
    if (!kv.value().is_string())
      return Errorf("field %q: key %q: want string, got %s", key,
                    std::string_view(kv.key().data(), kv.key().size()), KindName(kv.value()));
    out.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

// T appears only in the return type, so callers must spell it out; the converter's type is
// deduced.
template <class T, class Convert>
Result<T> Required(const json::object& o, std::string_view key, Convert convert) {
  auto v = Field(o, key, false);
  if (!v) return v.error();
  // The first star opens the Result and the second follows the pointer. That pointer cannot be
  // null here, because Field called with optional set to false returns an error in place of
  // nullptr.
  return convert(key, **v);
}

template <class T, class Convert>
Result<std::optional<T>> Optional(const json::object& o, std::string_view key, Convert convert) {
  auto v = Field(o, key, true);
  if (!v) return v.error();
  // Absence is a success with an empty optional. A field that is present with the wrong type still
  // fails below, so a caller can tell the two apart.
  if (!*v) return std::optional<T>();
  Result<T> r = convert(key, **v);
  if (!r) return r.error();
  return std::optional<T>(std::move(r).value());
}

// For converters that already return a pointer: nullptr itself says the field is absent, so no
// std::optional is wrapped around it. T is the pointed-to type, without const or star.
template <class T, class Convert>
Result<const T*> OptionalPointer(const json::object& o, std::string_view key, Convert convert) {
  auto v = Field(o, key, true);
  if (!v) return v.error();
  if (!*v) return static_cast<const T*>(nullptr);
  return convert(key, **v);
}

}  // namespace

Result<json::value> ParseJson(std::string_view text) {
  json::parse_options options;
  // Boost.JSON stops at 32 nested levels by default; this accepts far deeper documents while still
  // bounding them. Exceeding it ends in the general error at the bottom.
  options.max_depth = 10000;
  json::parser parser(json::storage_ptr(), options);
  boost::system::error_code ec;
  // write expects the whole document in one call, so text that stops early or goes on after the
  // first value sets ec. The return value is the number of characters consumed, which serves as
  // the error position.
  const std::size_t offset = parser.write(text.data(), text.size(), ec);
  if (!ec) return parser.release();
  // Tested first because the problem is the end of the text and there is no byte to show. Empty
  // input also ends here, at offset 0.
  if (ec == json::error::incomplete)
    return Errorf("json: unexpected end of JSON input at offset %d", offset);
  // For {}x the offset is 2 and the message names 'x'. The offset check keeps DescribeByte from
  // reading past the end; without a byte to show, the general message below is used.
  if (ec == json::error::extra_data && offset < text.size())
    return Errorf("json: %s after top-level value at offset %d", DescribeByte(text, offset),
                  offset);
  if (ec == json::error::syntax && offset < text.size())
    return Errorf("json: %s at offset %d", DescribeByte(text, offset), offset);
  return Errorf("json: %s at offset %d", ec.message(), offset);
}

// For values that have no field name, such as the root returned by ParseJson, which is why the
// message carries no key. The pointer refers into v, so v has to be kept alive.
Result<const json::object*> AsObject(const json::value& v) {
  if (!v.is_object()) return Errorf("json: want object, got %s", KindName(v));
  return &v.get_object();
}

Result<const json::array*> AsArray(const json::value& v) {
  if (!v.is_array()) return Errorf("json: want array, got %s", KindName(v));
  return &v.get_array();
}

Result<std::string> GetString(const json::object& o, std::string_view key) {
  return Required<std::string>(o, key, ToString);
}
Result<std::int64_t> GetInt64(const json::object& o, std::string_view key) {
  return Required<std::int64_t>(o, key, ToInt64);
}
Result<std::uint64_t> GetUint64(const json::object& o, std::string_view key) {
  return Required<std::uint64_t>(o, key, ToUint64);
}
Result<double> GetDouble(const json::object& o, std::string_view key) {
  return Required<double>(o, key, ToDouble);
}
Result<bool> GetBool(const json::object& o, std::string_view key) {
  return Required<bool>(o, key, ToBool);
}
// The returned pointer is not null on success, but it refers into o. Keep the parsed document
// alive while using it, and do not modify it meanwhile.
Result<const json::object*> GetObject(const json::object& o, std::string_view key) {
  return Required<const json::object*>(o, key, ToObject);
}
Result<const json::array*> GetArray(const json::object& o, std::string_view key) {
  return Required<const json::array*>(o, key, ToArray);
}
Result<std::vector<std::string>> GetStrings(const json::object& o, std::string_view key) {
  return Required<std::vector<std::string>>(o, key, ToStrings);
}
Result<std::map<std::string, std::string>> GetStringMap(const json::object& o,
                                                        std::string_view key) {
  return Required<std::map<std::string, std::string>>(o, key, ToStringMap);
}

// The outer Result tells whether the field was acceptable, the inner optional whether it was
// there. An empty string in the JSON gives a present, empty value, unlike a missing or null field.
Result<std::optional<std::string>> GetOptionalString(const json::object& o, std::string_view key) {
  return Optional<std::string>(o, key, ToString);
}
Result<std::optional<std::int64_t>> GetOptionalInt64(const json::object& o, std::string_view key) {
  return Optional<std::int64_t>(o, key, ToInt64);
}
Result<std::optional<std::uint64_t>> GetOptionalUint64(const json::object& o,
                                                       std::string_view key) {
  return Optional<std::uint64_t>(o, key, ToUint64);
}
Result<std::optional<double>> GetOptionalDouble(const json::object& o, std::string_view key) {
  return Optional<double>(o, key, ToDouble);
}
Result<std::optional<bool>> GetOptionalBool(const json::object& o, std::string_view key) {
  return Optional<bool>(o, key, ToBool);
}
// Success may hold nullptr, for a missing or null field, so check the pointer as well as the
// Result before using it.
Result<const json::object*> GetOptionalObject(const json::object& o, std::string_view key) {
  return OptionalPointer<json::object>(o, key, ToObject);
}
Result<const json::array*> GetOptionalArray(const json::object& o, std::string_view key) {
  return OptionalPointer<json::array>(o, key, ToArray);
}
// An empty array gives a present but empty vector, while a missing or null field gives no vector
// at all; callers can rely on that difference.
Result<std::optional<std::vector<std::string>>> GetOptionalStrings(const json::object& o,
                                                                   std::string_view key) {
  return Optional<std::vector<std::string>>(o, key, ToStrings);
}
Result<std::optional<std::map<std::string, std::string>>> GetOptionalStringMap(
    const json::object& o, std::string_view key) {
  // The same holds for maps: {} is a present, empty map, and null reads as absent.
  return Optional<std::map<std::string, std::string>>(o, key, ToStringMap);
}

}  // namespace corvane::base
