#pragma once
// The token endpoint's answers (code exchange and refresh alike) and the rule that reads one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/auth/auth_error.h"
#include "base/error.h"

namespace corvane::app::auth {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_in = 0;  // seconds
  std::optional<std::int64_t> refresh_token_expires_in;
  std::string scope;
  std::string token_type;
  // When the access token expires: fixed once, from the moment the answer arrived, so that
  // time spent before it is stored does not move the expiry later.
  std::chrono::system_clock::time_point access_token_expires_at;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct TokenErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
};

// Bodies above this are refused as a failure (a token answer is a few kilobytes).
inline constexpr std::size_t kMaxTokenReplyBytes = 1024 * 1024;

// A success body; the error names what was wrong. Integers must be whole JSON numbers that fit
// 64 bits; unknown keys are ignored; null optional keys count as absent.
base::Result<TokenResponse> DecodeTokenResponse(std::string_view body,
                                                std::chrono::system_clock::time_point received);
base::Result<TokenErrorResponse> DecodeTokenErrorResponse(std::string_view body);

// What one answer of the token endpoint means: outside 200..299 an AuthError
// kTokenExchangeFailed with the OAuth error code, or "HTTP <status>" when the body is not an
// error object; otherwise the decoded TokenResponse or the decoder's error (a 2xx answer with
// an error body is such a decoding error, never an AuthError).
using TokenReply = std::variant<TokenResponse, AuthError, base::Error>;
TokenReply ReadTokenReply(int http_status, std::string_view body,
                          std::chrono::system_clock::time_point received);

}  // namespace corvane::app::auth
