#pragma once
// The sign-in client's errors, each with the text the user sees.

#include <string>

namespace corvane::app::auth {

struct AuthError {
  enum class Kind {
    kTokenExchangeFailed,  // detail: the OAuth error code or "HTTP <status>"
    kRefreshFailed,        // detail
    kPkceGenerationFailed,
    kLoopbackListenFailed,
    kStateMismatch,
    kMissingCode,
    kMissingIDToken,
    kInvalidIDToken,
  };
  Kind kind = Kind::kTokenExchangeFailed;
  std::string detail;

  std::string Description() const;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

}  // namespace corvane::app::auth
