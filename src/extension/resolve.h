#pragma once
#include <optional>
#include <string>

namespace corvane::extension {

// The first address of host (IPv4 first), as numeric text; nothing when it does not
// resolve. Blocks: keep it off the packet path.
std::optional<std::string> ResolveFirstAddress(const std::string& host);

}  // namespace corvane::extension
