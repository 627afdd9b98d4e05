/*
 * Draws the verifier and the state from a random source and derives the challenge from the
 * verifier. The one-argument Create hands OpenSSL's generator to the other, which does all the
 * work, so a caller can supply its own source instead.
 */
#include "app/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "app/auth/base64url.h"

namespace corvane::app::auth {
namespace {

// 32 bytes encode to 43 characters (30 bytes give 40, the last 2 give 3), the shortest verifier
// RFC 7636 allows; fewer bytes would fall below it.
constexpr std::size_t kRandomBytes = 32;

std::optional<std::string> RandomBase64URL(const PKCESession::RandomSource& random) {
  std::array<std::uint8_t, kRandomBytes> bytes{};
  if (!random(bytes.data(), bytes.size())) return std::nullopt;
  std::string text =
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  bytes.fill(0);
  return text;
}

}  // namespace

std::variant<PKCESession, AuthError> PKCESession::Create(std::string redirect_uri) {
  return Create(std::move(redirect_uri), [](std::uint8_t* out, std::size_t n) {
    // RAND_bytes reports success only as 1; its failures are 0 or -1, and -1 would pass a plain
    // truth test.
    return ::RAND_bytes(out, static_cast<int>(n)) == 1;
  });
}

std::variant<PKCESession, AuthError> PKCESession::Create(std::string redirect_uri,
                                                         const RandomSource& random) {
  PKCESession s;
  auto verifier = RandomBase64URL(random);
  if (!verifier) return AuthError{AuthError::Kind::kPkceGenerationFailed, {}};
  s.code_verifier = std::move(*verifier);
  s.code_challenge = S256(s.code_verifier);
  auto state = RandomBase64URL(random);
  if (!state) return AuthError{AuthError::Kind::kPkceGenerationFailed, {}};
  s.state = std::move(*state);
  s.redirect_uri = std::move(redirect_uri);
  return s;
}

std::string PKCESession::S256(std::string_view verifier) {
  // Hashes the verifier's base64url text, not the random bytes behind it, because the server
  // recomputes the challenge from the text it is sent.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace corvane::app::auth
