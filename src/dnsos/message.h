#pragma once
// DNS messages for address lookups, encoded and decoded with ldns (kept out of this header).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::dnsos {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNameError = 3;
// The UDP payload size offered with EDNS(0): the common safe size that avoids fragmentation.
inline constexpr std::uint16_t kEDNSPayloadSize = 1232;

// Go's isDomainName: labels of letters, digits, "-" and "_", none empty (but the final dot),
// at most 63 bytes each and 254 in all with the dot.
bool IsDomainName(std::string_view name);

// A recursive query for one name (fully qualified, ending in ".") and type, with EDNS(0).
base::Result<std::vector<std::uint8_t>> BuildQuery(std::string_view fqdn, std::uint16_t type,
                                                   std::uint16_t id);

struct DNSReply {
  int rcode = 0;
  bool truncated = false;
  // Addresses of the asked type owned by the name or by a name it leads to through CNAMEs.
  std::vector<base::Addr> addrs;
};

// Decodes a reply. An error means the message is not a reply to this query (wrong id, not a
// response, another question) or cannot be decoded; such messages are ignored, not answers.
base::Result<DNSReply> ParseReply(std::span<const std::uint8_t> wire, std::uint16_t id,
                                  std::string_view fqdn, std::uint16_t type);

}  // namespace corvane::dnsos
