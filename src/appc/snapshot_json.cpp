/*
 * Walks parsed JSON values and reads their leaves into typed fields for the snapshot decoders.
 * ForEachMember and ForEachElement hand each value to a callback, which picks a reader by key; the
 * first error ends the walk and travels back up to the caller. Null members are dropped in
 * ForEachMember, so the readers called from it need no null case.
 */
#include "appc/snapshot_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::appc::detail {
namespace {

base::Error TypeError(std::string_view field, std::string_view want, const boost::json::value& v) {
  std::string_view got = v.is_string()   ? "string"
                         : v.is_bool()   ? "bool"
                         : v.is_array()  ? "array"
                         : v.is_object() ? "object"
                                         : "number";
  return base::Error::New(base::Sprintf("field %q: want %s, got %s", field, want, got));
}

}  // namespace

bool KeyIs(std::string_view key, std::string_view name) {
  return base::EqualFold(key, name);
}

base::Error ForEachMember(
    const boost::json::value& v, std::string_view what,
    const std::function<base::Error(std::string_view key, const boost::json::value&)>& fn) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(what, "object", v);
  // Keys differing only in case are separate members and each reaches fn, so with KeyIs the later
  // one overwrites the earlier.
  for (const auto& member : v.get_object()) {
    if (member.value().is_null()) continue;
    if (base::Error err = fn(member.key(), member.value())) return err;
  }
  return {};
}

base::Error ReadInt(const boost::json::value& v, std::string_view field, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Unsigned values are taken up to 9223372036854775807; one more would not fit the signed result.
  // Doubles fail even when whole, such as 1.0.
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return TypeError(field, "integer", v);
}

base::Error ReadUint32(const boost::json::value& v, std::string_view field, std::uint32_t& out) {
  std::int64_t n = 0;
  if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(v.get_uint64());
    return {};
  }
  // ReadInt's own error is dropped so that the message asks for uint32: 4294967295 is read, -1 and
  // 4294967296 are refused.
  if (ReadInt(v, field, n) || n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return TypeError(field, "uint32", v);
  out = static_cast<std::uint32_t>(n);
  return {};
}

base::Error ReadString(const boost::json::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return TypeError(field, "string", v);
  out = std::string(v.get_string());
  return {};
}

base::Error ReadAddr(const boost::json::value& v, std::string_view field, base::Addr& out) {
  std::string text;
  if (base::Error err = ReadString(v, field, text)) return err;
  if (text.empty()) {
    out = base::Addr();
    return {};
  }
  auto a = base::ParseAddr(text);
  // %w keeps the parser's error matchable beneath the field name.
  if (!a) return base::Errorf("field %q: %w", field, a.error());
  out = *a;
  return {};
}

base::Error ReadPrefix(const boost::json::value& v, std::string_view field, base::Prefix& out) {
  std::string text;
  if (base::Error err = ReadString(v, field, text)) return err;
  if (text.empty()) {
    out = base::Prefix();
    return {};
  }
  auto p = base::ParsePrefix(text);
  if (!p) return base::Errorf("field %q: %w", field, p.error());
  out = *p;
  return {};
}

base::Error ReadTime(const boost::json::value& v, std::string_view field,
                     std::chrono::system_clock::time_point& out) {
  std::string text;
  if (base::Error err = ReadString(v, field, text)) return err;
  // Unlike ReadAddr and ReadPrefix, this has no unset form: empty text goes to the parser like any
  // other.
  if (!base::ParseRFC3339(text, out))
    return base::Error::New(base::Sprintf("field %q: invalid time %q", field, text));
  return {};
}

base::Error ForEachElement(const boost::json::value& v, std::string_view field,
                           const std::function<base::Error(const boost::json::value&)>& fn) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(field, "array", v);
  // Null elements are passed on, unlike null members, so fn has to cope with them.
  for (const auto& e : v.get_array())
    if (base::Error err = fn(e)) return err;
  return {};
}

}  // namespace corvane::appc::detail
