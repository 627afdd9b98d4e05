#pragma once
// The identity token's payload: the subject that names the account everywhere and the
// profile fields the menus show. Header and signature are not examined: the token comes
// straight from the sign-in service over TLS, and the daemon checks what it is given.

#include <optional>
#include <string>
#include <string_view>

#include "app/models/account.h"

namespace corvane::app::auth {

struct JWTClaims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> preferred_username;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::optional<double> exp;  // seconds since 1970

  models::UserInfo ToUserInfo() const;
  friend bool operator==(const JWTClaims&, const JWTClaims&) = default;
};

// Longer tokens are refused unread; real identity tokens are a few kilobytes.
inline constexpr std::size_t kMaxJWTBytes = 64 * 1024;

class JWTDecoder {
 public:
  // The claims of a compact token of exactly three parts, or none: a payload that is not
  // base64url, not a JSON object, lacks a string "sub" or has a claim of the wrong type.
  // Absent and null optional claims are the same.
  static std::optional<JWTClaims> Decode(std::string_view jwt);
};

}  // namespace corvane::app::auth
