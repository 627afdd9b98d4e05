/*
 * Decodes the first JSON value of a request body and stores its members through the typed pointers
 * of a BodyField table. DecodeBody skips leading white space, parses one value and walks the
 * object's members in order; FieldFor picks the table entry for a key, and Set checks the type and
 * writes the target. The first mismatch ends the walk, so targets written by earlier members keep
 * their new values when an error is returned.
 */
#include "daemon/body.h"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::daemon {

namespace json = boost::json;

namespace {

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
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
  return "value";
}

// Optional and plain kinds share a name, so the error text does not show which sort of target the
// field has.
const char* TypeName(BodyField::Kind k) {
  switch (k) {
    case BodyField::Kind::kString:
    case BodyField::Kind::kOptionalString:
      return "string";
    case BodyField::Kind::kBool:
    case BodyField::Kind::kOptionalBool:
      return "bool";
    case BodyField::Kind::kInt:
      return "int";
  }
  return "value";
}

// Two passes make an exact name win wherever it stands in the table. With entries "ID" and "id",
// the key "id" picks the second, while "Id" matches neither exactly and picks the first.
const BodyField* FieldFor(std::span<const BodyField> fields, std::string_view key) {
  for (const BodyField& f : fields) {
    if (f.name == key) return &f;
  }
  for (const BodyField& f : fields) {
    if (base::EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

base::Error Mismatch(const BodyField& f, const json::value& v) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), f.name,
                      TypeName(f.kind));
}

// The target is an untyped pointer, so f.kind alone decides the cast. The BodyField factories keep
// the two in step; a field built by hand with the wrong kind would write through the wrong type.
base::Error Set(const BodyField& f, const json::value& v) {
  // Handled before the switch, whose type checks would report null as a mismatch.
  if (v.is_null()) {
    if (f.kind == BodyField::Kind::kOptionalString) {
      static_cast<std::optional<std::string>*>(f.target)->reset();
    } else if (f.kind == BodyField::Kind::kOptionalBool) {
      static_cast<std::optional<bool>*>(f.target)->reset();
    }
    return {};
  }
  switch (f.kind) {
    case BodyField::Kind::kString:
    case BodyField::Kind::kOptionalString: {
      if (!v.is_string()) return Mismatch(f, v);
      std::string s(v.get_string().data(), v.get_string().size());
      if (f.kind == BodyField::Kind::kString) {
        *static_cast<std::string*>(f.target) = std::move(s);
      } else {
        *static_cast<std::optional<std::string>*>(f.target) = std::move(s);
      }
      return {};
    }
    case BodyField::Kind::kBool:
      if (!v.is_bool()) return Mismatch(f, v);
      *static_cast<bool*>(f.target) = v.get_bool();
      return {};
    case BodyField::Kind::kOptionalBool:
      if (!v.is_bool()) return Mismatch(f, v);
      *static_cast<std::optional<bool>*>(f.target) = v.get_bool();
      return {};
    case BodyField::Kind::kInt:
      if (v.is_int64()) {
        *static_cast<std::int64_t*>(f.target) = v.get_int64();
        return {};
      }
      // The parser yields uint64 for integers above the int64 range, and the bound keeps the cast
      // from wrapping: 9223372036854775808 fails it and ends in Mismatch, as does 1.0, which is
      // parsed as a double.
      if (v.is_uint64() &&
          v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *static_cast<std::int64_t*>(f.target) = static_cast<std::int64_t>(v.get_uint64());
        return {};
      }
      return Mismatch(f, v);
  }
  return {};
}

}  // namespace

base::Error DecodeBody(std::string_view body, bool truncated, std::span<const BodyField> fields) {
  std::size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r')) {
    ++start;
  }
  // With only white space seen, a cut body may still have had a value past the cap, so it must not
  // be reported as empty: PostKubeSync accepts ErrEmptyBody as a valid request.
  if (start == body.size()) return truncated ? ErrBodyTooLarge : ErrEmptyBody;
  const std::string_view text = body.substr(start);

  json::parse_options options;
  // Deeper nesting makes the parser fail through ec. The library's default limit is 32.
  options.max_depth = 10000;
  json::stream_parser parser(json::storage_ptr(), options);
  boost::system::error_code ec;
  // Unlike write, write_some stops after one complete value without treating the bytes that follow
  // as an error.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (used < text.size()) {
      // The parser counts from text, so the skipped white space is added back: 3 spaces and an
      // error after 4 parsed bytes give offset 7.
      return base::Errorf("json: invalid input at offset %d: %s", start + used, ec.message());
    }
    return base::Errorf("json: %s", ec.message());
  }
  if (!parser.done()) {
    // The input ended inside the value. Only a value that ends at the end of the body (a
    // number) completes here; a cut body is too large, not a shorter value.
    if (truncated) return ErrBodyTooLarge;
    // Tells the parser that no more input is coming. A body such as {"a":1 still has its object
    // open, so this sets ec.
    parser.finish(ec);
    if (ec) return base::Error::New("unexpected EOF");
  }
  const json::value v = parser.release();
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into the request", KindName(v));
  }
  // Keys that differ only in case, such as "path" and "PATH", can both reach one field; the later
  // member then overwrites the earlier.
  for (const json::key_value_pair& kv : v.get_object()) {
    const BodyField* f = FieldFor(fields, std::string_view(kv.key().data(), kv.key().size()));
    if (f == nullptr) continue;
    if (base::Error err = Set(*f, kv.value())) return err;
  }
  return {};
}

}  // namespace corvane::daemon
