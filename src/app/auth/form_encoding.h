#pragma once
// Percent-encoding for the sign-in requests: the authorization request's query and the token
// request's form share one encoder. Only RFC 3986's unreserved characters (letters, digits and
// "-._~") stay as they are; every other byte, the space and "+" included, is written as "%XX".
// Encoding never fails, so no value can reach the wire raw and add or change a field with its
// own "&" or "=".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::app::auth {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The bytes as given, each outside the unreserved set as "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view bytes);
// "name=value&name=value" in the order given, names and values each encoded.
std::string EncodeForm(const FormFields& fields);

}  // namespace corvane::app::auth
