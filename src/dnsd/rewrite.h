#pragma once
// Answers the server reshapes before returning them: connector domains lose their IPv6
// addresses and address hints, connector answers to peers get virtual addresses, and local
// aliases are answered with a chain of CNAME records in front of the final name's answer.
// Messages are decoded whole (names in record data expanded) and written back without
// compression.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "dnsd/message.h"
#include "dnsd/wire.h"

namespace corvane::dnsd {

struct MsgQuestion {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct MsgRR {
  Name owner;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  Bytes rdata;  // names inside expanded
};

struct Msg {
  Header header;
  std::vector<MsgQuestion> questions;
  std::vector<MsgRR> sections[3];  // answer, authority, additional
};

std::optional<Msg> DecodeMsg(std::span<const std::uint8_t> msg);
// False when the message would not fit 65,535 bytes.
bool EncodeMsg(const Msg& m, Bytes& out);

// Removes the ipv4hint and ipv6hint parameters of SVCB or HTTPS record data and drops them
// from its mandatory list (the list goes when it ends up empty). False when the data is
// malformed (left as it was).
bool DropAddressHints(Bytes& rdata);

// The reply with every AAAA record removed and the address hints of SVCB and HTTPS records
// dropped; a reply that cannot be read becomes a TC reply (when it was truncated) or SERVFAIL.
Bytes ConnectorView(std::span<const std::uint8_t> reply, const Request& req);

// real -> virtual IPv4 address for a peer.
using VirtualFunc = std::function<base::Result<base::Addr>(base::Addr)>;
// The addresses on the question's alias chain replaced by virtual ones (TTLs then cut to 60),
// other address records removed; the reply as it came when nothing changes.
Bytes TranslatedView(std::span<const std::uint8_t> reply, const VirtualFunc& virt,
                     const Request& req);

// The question name (lower case, with its dot) and the CNAME targets after it in answers,
// at most 16 names.
std::set<std::string> CnameChain(const std::string& name, const std::vector<MsgRR>& answers);

// The final name's reply behind a chain of CNAME records from question through chain, with
// the given ID and question; none when it cannot be built.
std::optional<Bytes> WithAliasChain(std::span<const std::uint8_t> reply, std::uint16_t id,
                                    const std::vector<std::string>& chain,
                                    const MsgQuestion& question);

}  // namespace corvane::dnsd
