#pragma once
// Pieces of the DNS-over-HTTPS exchange apart from its connections: doh.cpp, its tests and the
// fuzz target use them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace corvane::dnsd {

// "host:port" (IPv6 in brackets) to dial for url: the URL's IP-literal host alone, else the
// usable bootstrap addresses in order without repeats; nullopt when the URL is not a usable
// HTTPS endpoint.
std::optional<std::vector<std::string>> DoHBootstrapTargets(
    std::string_view url, const std::vector<base::Addr>& bootstrap);
// A message with exactly one question, the response flag as expected, and readable records.
bool SingleDNSQuestion(std::span<const std::uint8_t> msg, bool response);
// response answers query: same ID, opcode, question (name in any letter case, type, class).
bool ValidDNSResponse(std::span<const std::uint8_t> query, std::span<const std::uint8_t> response);
// A Content-Type's media type: cut at ";", trimmed, lower case.
std::string MediaType(std::string_view content_type);

}  // namespace corvane::dnsd
