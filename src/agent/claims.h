#pragma once
// Claims of the member's access token (a JSON Web Token from the application's sign-in).
// The daemon never verifies the token: these readers only pick out what it says about the
// member, for enrolment and the account state. An unreadable token gives empty answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agent {

struct AccessTokenClaimSet {
  std::string subject;                    // "sub"
  std::string tenant_id;                  // "tid"
  std::vector<std::string> auth_methods;  // "amr"
};

// Splits the token into exactly three dot-separated parts and decodes the second with
// unpadded URL-safe Base64 and then as JSON; false on any failure.
bool AccessTokenClaims(std::string_view token, AccessTokenClaimSet& out);

// The claim "sub"; empty when unreadable.
std::string AccessTokenSubject(std::string_view token);
// The claim "tid"; empty when unreadable.
std::string AccessTokenTenantID(std::string_view token);
// (known, mfa): known when the claims decode and "amr" is a non-empty list; mfa when one of
// its elements is exactly "mfa".
std::pair<bool, bool> AccessTokenAuthMethods(std::string_view token);

}  // namespace corvane::agent
