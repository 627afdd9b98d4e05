#pragma once
// Base64url (RFC 4648 section 5) as the sign-in tokens use it.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::app::auth {

// Unpadded base64url of the bytes.
std::string Base64URLEncode(std::string_view bytes);

// The bytes of base64url text with or without padding: the text is padded to a multiple of
// four and then read as strict standard Base64, so characters outside the alphabet (line
// breaks included), padding anywhere but at the end, and a length of 1 mod 4 give none.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace corvane::app::auth
