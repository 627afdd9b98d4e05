#pragma once
// Small text helpers used across the daemon.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// ASCII lower and upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace corvane::base
