/*
 * Turns the HTTP reply of a token request into tokens or an error. ReadTokenReply picks the
 * decoder by status, and both decoders go through Object, which limits the size and parses the
 * JSON. Decoding stops at the first field that fails, so no partly filled response is returned.
 */
#include "app/auth/token_response.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json_read.h"

namespace corvane::app::auth {
namespace {

// Far enough for any real lifetime, near enough that the time arithmetic cannot overflow.
constexpr std::int64_t kMaxLifetimeSeconds = std::int64_t{100} * 366 * 24 * 3600;

// The returned pointer refers into storage, so the caller must keep storage alive and unchanged
// while using it. The size is checked before parsing, so an oversized body costs no parse.
base::Result<const boost::json::object*> Object(std::string_view body,
                                                boost::json::value& storage) {
  if (body.size() > kMaxTokenReplyBytes) return base::Error::New("token reply: body too large");
  auto doc = base::ParseJson(body);
  if (!doc) return doc.error();
  storage = std::move(*doc);
  return base::AsObject(storage);
}

}  // namespace

base::Result<TokenResponse> DecodeTokenResponse(std::string_view body,
                                                std::chrono::system_clock::time_point received) {
  boost::json::value storage;
  auto obj = Object(body, storage);
  if (!obj) return obj.error();
  const boost::json::object& o = **obj;
  TokenResponse r;
  auto access = base::GetString(o, "access_token");
  if (!access) return access.error();
  auto refresh = base::GetOptionalString(o, "refresh_token");
  if (!refresh) return refresh.error();
  auto id = base::GetOptionalString(o, "id_token");
  if (!id) return id.error();
  auto expires = base::GetInt64(o, "expires_in");
  if (!expires) return expires.error();
  auto refresh_expires = base::GetOptionalInt64(o, "refresh_token_expires_in");
  if (!refresh_expires) return refresh_expires.error();
  auto scope = base::GetString(o, "scope");
  if (!scope) return scope.error();
  auto type = base::GetString(o, "token_type");
  if (!type) return type.error();
  // Moving starts only once each field has been read without error.
  r.access_token = std::move(*access);
  r.refresh_token = std::move(*refresh);
  r.id_token = std::move(*id);
  r.expires_in = *expires;
  r.refresh_token_expires_in = *refresh_expires;
  r.scope = std::move(*scope);
  r.token_type = std::move(*type);
  // Only the computed expiry is clamped; expires_in keeps the server's number. 3600 gives received
  // plus one hour, while 1000000000000 is cut to 3162240000 seconds. A negative lifetime gives an
  // expiry before received.
  const std::int64_t lifetime = std::clamp(r.expires_in, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  r.access_token_expires_at = received + std::chrono::seconds(lifetime);
  return r;
}

base::Result<TokenErrorResponse> DecodeTokenErrorResponse(std::string_view body) {
  boost::json::value storage;
  auto obj = Object(body, storage);
  if (!obj) return obj.error();
  auto error = base::GetString(**obj, "error");
  if (!error) return error.error();
  auto description = base::GetOptionalString(**obj, "error_description");
  if (!description) return description.error();
  return TokenErrorResponse{std::move(*error), std::move(*description)};
}

TokenReply ReadTokenReply(int http_status, std::string_view body,
                          std::chrono::system_clock::time_point received) {
  if (http_status < 200 || http_status > 299) {
    auto err = DecodeTokenErrorResponse(body);
    // The server's own error string becomes the detail and its description is dropped. A body that
    // does not decode, such as an HTML page with status 502, gives "HTTP 502" instead.
    if (err) return AuthError{AuthError::Kind::kTokenExchangeFailed, std::move(err->error)};
    return AuthError{AuthError::Kind::kTokenExchangeFailed, "HTTP " + std::to_string(http_status)};
  }
  auto r = DecodeTokenResponse(body, received);
  // A success status with a body that does not decode passes on the decoding error, not
  // kTokenExchangeFailed.
  if (!r) return r.error();
  return std::move(*r);
}

}  // namespace corvane::app::auth
