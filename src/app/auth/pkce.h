#pragma once
// The one-time secrets of one browser sign-in (RFC 7636, method S256): the code verifier, its
// challenge, the OAuth state and the redirect address the attempt uses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/auth/auth_error.h"

namespace corvane::app::auth {

struct PKCESession {
  // Fills the buffer with secure random bytes; false when the source failed.
  using RandomSource = std::function<bool(std::uint8_t* out, std::size_t n)>;

  std::string code_verifier;   // 32 random bytes, unpadded base64url (43 characters)
  std::string code_challenge;  // base64url(SHA-256(verifier))
  std::string state;           // another 32 random bytes, drawn independently
  std::string redirect_uri;    // as given

  // A failing random source gives AuthError kPkceGenerationFailed and no session.
  static std::variant<PKCESession, AuthError> Create(std::string redirect_uri);
  static std::variant<PKCESession, AuthError> Create(std::string redirect_uri,
                                                     const RandomSource& random);
  // The S256 challenge of a verifier.
  static std::string S256(std::string_view verifier);
};

}  // namespace corvane::app::auth
