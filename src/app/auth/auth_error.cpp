/*
 * Turns each kind of sign-in error into its message; only the exchange and refresh failures append
 * detail, the others ignore it.
 */
#include "app/auth/auth_error.h"

namespace corvane::app::auth {

std::string AuthError::Description() const {
  // There is no default case, so compilers can warn when a new kind lacks a text. A value outside
  // the enumeration yields an empty string.
  switch (kind) {
    case Kind::kTokenExchangeFailed:
      return "Token exchange failed: " + detail;
    case Kind::kRefreshFailed:
      return "Token refresh failed: " + detail;
    case Kind::kPkceGenerationFailed:
      return "Couldn't generate PKCE parameters";
    case Kind::kLoopbackListenFailed:
      return "Couldn't open the local callback port. Try again.";
    case Kind::kStateMismatch:
      return "Security check failed. Sign in again.";
    case Kind::kMissingCode:
      return "No authorization code";
    case Kind::kMissingIDToken:
      return "No ID token";
    case Kind::kInvalidIDToken:
      return "Invalid ID token";
  }
  return {};
}

}  // namespace corvane::app::auth
