/*
 * Reads the claims in a token's middle part and flattens them into the user record. Decode runs
 * from cheap checks to costly ones, size, part count, base64url, then JSON, and gives none at the
 * first that fails.
 */
#include "app/auth/jwt.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <vector>

#include "app/auth/base64url.h"
#include "base/json_read.h"

namespace corvane::app::auth {

models::UserInfo JWTClaims::ToUserInfo() const {
  models::UserInfo u;
  u.subject = sub;
  // The record has no unset state for these fields: a missing text becomes empty and a missing
  // verification counts as unverified. Only the picture stays optional.
  u.email = email.value_or("");
  u.email_verified = email_verified.value_or(false);
  u.preferred_username = preferred_username.value_or("");
  u.name = name.value_or("");
  u.picture = picture;
  return u;
}

std::optional<JWTClaims> JWTDecoder::Decode(std::string_view jwt) {
  if (jwt.size() > kMaxJWTBytes) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = jwt.find('.', start);
    // Empty parts count as parts, so "a.b." has three and passes the count while "a.b" has two and
    // does not.
    parts.push_back(jwt.substr(start, dot == std::string_view::npos ? jwt.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto payload = Base64URLDecode(parts[1]);
  if (!payload) return std::nullopt;
  auto doc = base::ParseJson(*payload);
  if (!doc) return std::nullopt;
  auto obj = base::AsObject(*doc);
  if (!obj) return std::nullopt;
  const boost::json::object& o = **obj;

  JWTClaims c;
  auto sub = base::GetString(o, "sub");
  auto email = base::GetOptionalString(o, "email");
  auto verified = base::GetOptionalBool(o, "email_verified");
  auto username = base::GetOptionalString(o, "preferred_username");
  auto name = base::GetOptionalString(o, "name");
  auto picture = base::GetOptionalString(o, "picture");
  auto exp = base::GetOptionalDouble(o, "exp");
  // One optional claim of the wrong type refuses the whole token instead of being dropped, so a
  // caller never gets partly read claims.
  if (!sub || !email || !verified || !username || !name || !picture || !exp) return std::nullopt;
  c.sub = std::move(*sub);
  c.email = std::move(*email);
  c.email_verified = *verified;
  c.preferred_username = std::move(*username);
  c.name = std::move(*name);
  c.picture = std::move(*picture);
  c.exp = *exp;
  return c;
}

}  // namespace corvane::app::auth
