#pragma once
// Request bodies of the local API: the first JSON value of the body (as far as the route's cap
// let the server read it) decoded into a request record. Bytes after that value are ignored,
// unknown keys are ignored, a key matches a field by its exact name first and otherwise
// without regard to ASCII letter case, null leaves a field as it is (an optional becomes
// empty), and a value of the wrong JSON type is an error. A top-level null is an empty record.
//
//   pingRequest req;
//   const BodyField fields[] = {BodyField::String("nodeId", &req.nodeId),
//                               BodyField::Int("count", &req.count)};
//   if (base::Error err = DecodeBody(r.body, r.body_truncated, fields)) ... // 400
//   if (err.Is(ErrEmptyBody)) ...                                           // no value at all

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::daemon {

// The body holds no JSON value (it is empty or white space only).
inline const base::Error ErrEmptyBody = base::Error::New("EOF");
// The first value did not end within the cap.
inline const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

struct BodyField {
  enum class Kind { kString, kBool, kInt, kOptionalString, kOptionalBool };

  static BodyField String(std::string_view name, std::string* target) {
    return {name, Kind::kString, target};
  }
  static BodyField Bool(std::string_view name, bool* target) { return {name, Kind::kBool, target}; }
  // A whole number that fits 64 bits: 1.0 or 1e2 are not.
  static BodyField Int(std::string_view name, std::int64_t* target) {
    return {name, Kind::kInt, target};
  }
  static BodyField OptionalString(std::string_view name, std::optional<std::string>* target) {
    return {name, Kind::kOptionalString, target};
  }
  static BodyField OptionalBool(std::string_view name, std::optional<bool>* target) {
    return {name, Kind::kOptionalBool, target};
  }

  std::string_view name;
  Kind kind;
  void* target;
};

// truncated: the body went on past its cap, so a value that has not ended within body is an
// error rather than a value at the end of the input.
base::Error DecodeBody(std::string_view body, bool truncated, std::span<const BodyField> fields);

}  // namespace corvane::daemon
