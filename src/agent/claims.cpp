/*
 * Reads claims out of the middle part of a dot-separated token and does no signature check.
 * AccessTokenClaims does the work; the other readers each decode the token afresh into their own
 * record, so they share no state and need no order.
 */
#include "agent/claims.h"

#include <algorithm>
#include <cstdint>

#include "agent/json_decode.h"

namespace corvane::agent {

namespace jsond {
CORVANE_RECORD(AccessTokenClaimSet, F<&AccessTokenClaimSet::subject>("sub"),
               F<&AccessTokenClaimSet::tenant_id>("tid"),
               F<&AccessTokenClaimSet::auth_methods>("amr"))
}  // namespace jsond

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// RFC 4648 section 5 without padding; strict about the unused bits, as Go's decoder is.
bool DecodeRawURLBase64(std::string_view in, std::string& out) {
  // Four characters make three bytes; a single leftover one holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = Sextet(c);
    if (v < 0) return false;
    // Older bits run off the top of the unsigned value harmlessly, because only the lowest bits
    // are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero: "QQ" is 'A' plus 0000, while "QR" leaves 0001 and fails.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

bool AccessTokenClaims(std::string_view token, AccessTokenClaimSet& out) {
  if (std::count(token.begin(), token.end(), '.') != 2) return false;
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string payload;
  if (!DecodeRawURLBase64(token.substr(first + 1, second - first - 1), payload)) return false;
  // A local record keeps out unchanged on failure.
  AccessTokenClaimSet claims;
  if (jsond::Decode(payload, claims)) return false;
  out = std::move(claims);
  return true;
}

std::string AccessTokenSubject(std::string_view token) {
  AccessTokenClaimSet c;
  return AccessTokenClaims(token, c) ? c.subject : "";
}

std::string AccessTokenTenantID(std::string_view token) {
  AccessTokenClaimSet c;
  return AccessTokenClaims(token, c) ? c.tenant_id : "";
}

std::pair<bool, bool> AccessTokenAuthMethods(std::string_view token) {
  AccessTokenClaimSet c;
  if (!AccessTokenClaims(token, c) || c.auth_methods.empty()) return {false, false};
  return {true,
          std::find(c.auth_methods.begin(), c.auth_methods.end(), "mfa") != c.auth_methods.end()};
}

}  // namespace corvane::agent
