#pragma once
// Reading JSON records strictly, over Boost.JSON, with errors instead of exceptions.
// Include <boost/json/value.hpp> (or object.hpp) where the parsed values are used.
//
//   auto doc = base::ParseJson(body);
//   if (!doc) return doc.error();
//   auto obj = base::AsObject(*doc);                      // "want object"
//   if (!obj) return obj.error();
//   auto name = base::GetString(**obj, "name");            // missing or not a string: error
//   auto port = base::GetOptionalInt64(**obj, "port");     // missing or null: std::nullopt

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {

// One JSON value, nothing but white space after it. Bad input gives an error that names the
// byte offset ("json: invalid character 'x' at offset 7"); invalid UTF-8 inside strings is
// rejected. Nesting is allowed as deep as Go allows (10000).
Result<boost::json::value> ParseJson(std::string_view text);

// The value as an object or array, or "json: want object, got array".
Result<const boost::json::object*> AsObject(const boost::json::value& v);
Result<const boost::json::array*> AsArray(const boost::json::value& v);

// Required fields: a missing field, null or another type is an error naming the field:
// `field "name": missing`, `field "name": want string, got number`.
// Integers must be written without fraction or exponent and fit the type, as Go requires
// when it reads into an integer field. GetDouble takes any number.
Result<std::string> GetString(const boost::json::object& o, std::string_view key);
Result<std::int64_t> GetInt64(const boost::json::object& o, std::string_view key);
Result<std::uint64_t> GetUint64(const boost::json::object& o, std::string_view key);
Result<double> GetDouble(const boost::json::object& o, std::string_view key);
Result<bool> GetBool(const boost::json::object& o, std::string_view key);
// Pointers into o.
Result<const boost::json::object*> GetObject(const boost::json::object& o, std::string_view key);
Result<const boost::json::array*> GetArray(const boost::json::object& o, std::string_view key);
Result<std::vector<std::string>> GetStrings(const boost::json::object& o, std::string_view key);
Result<std::map<std::string, std::string>> GetStringMap(const boost::json::object& o,
                                                        std::string_view key);

// Optional fields: missing or null gives std::nullopt (nullptr for the pointers), as Go
// leaves a field alone for null; another type is still an error.
Result<std::optional<std::string>> GetOptionalString(const boost::json::object& o,
                                                     std::string_view key);
Result<std::optional<std::int64_t>> GetOptionalInt64(const boost::json::object& o,
                                                     std::string_view key);
Result<std::optional<std::uint64_t>> GetOptionalUint64(const boost::json::object& o,
                                                       std::string_view key);
Result<std::optional<double>> GetOptionalDouble(const boost::json::object& o, std::string_view key);
Result<std::optional<bool>> GetOptionalBool(const boost::json::object& o, std::string_view key);
Result<const boost::json::object*> GetOptionalObject(const boost::json::object& o,
                                                     std::string_view key);
Result<const boost::json::array*> GetOptionalArray(const boost::json::object& o,
                                                   std::string_view key);
Result<std::optional<std::vector<std::string>>> GetOptionalStrings(const boost::json::object& o,
                                                                   std::string_view key);
Result<std::optional<std::map<std::string, std::string>>> GetOptionalStringMap(
    const boost::json::object& o, std::string_view key);

}  // namespace corvane::base
