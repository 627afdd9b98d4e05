#pragma once
// Standard padded Base64 (RFC 4648) and lower-case hex.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
// Strict on alphabet and padding: "=" only at the end and the length a multiple of four.
// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> data);
std::string HexEncode(std::string_view data);
// Upper- or lower-case digits; an odd length or another character is an error.
Result<std::string> HexDecode(std::string_view text);

}  // namespace corvane::base
