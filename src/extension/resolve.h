#pragma once
#include <optional>
#include <string>

namespace corvane::extension {

// The first address getaddrinfo lists for host, as numeric text; nothing when it does not
// resolve. Blocks: keep it off the packet path.
std::optional<std::string> ResolveFirstAddress(const std::string& host);

}  // namespace corvane::extension
