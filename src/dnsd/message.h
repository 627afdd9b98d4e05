#pragma once
// One query as the pipeline sees it, and the replies the server builds itself.

#include <cstdint>
#include <span>
#include <vector>

#include "base/netip.h"
#include "dnsd/wire.h"

namespace corvane::dnsd {

// The parsed query; raw is borrowed from the caller for as long as the request is used.
struct Request {
  std::span<const std::uint8_t> raw;
  Header header;
  // The first question; has_question false when the query has none.
  bool has_question = false;
  Name qname;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  // qname's text form, lower case, trailing dot: what every lookup compares with.
  NameText key;
  bool edns = false;
  bool dnssec_ok = false;
  // The client's UDP payload size: its OPT record's class, at least 512; 512 without one.
  std::uint16_t udp_size = 512;
  bool tcp = false;
  bool remote = false;
  // Non-zero: answer at once with this rcode.
  std::uint8_t reject_rcode = 0;
};

// False for anything that is not a query to answer (no reply at all): a short header, a
// response, an unreadable first question.
bool ParseRequest(std::span<const std::uint8_t> raw, bool tcp, bool remote, Request* out);

// Reply builders. Each clears out and writes one whole message into it (its capacity is
// kept, so a reused buffer allocates nothing).
//
// The header: the query's ID, QR, the opcode, RD and CD copied, RA, the given rcode; the
// question echoed; an OPT record (payload size 1232, the DO bit mirrored) when the query had
// one.
void BuildReply(const Request& req, std::uint8_t rcode, bool aa, Bytes& out);
// An authoritative reply with one answer record owned by the question name (as received),
// class IN. rdata is the record's data in wire form.
void LocalReply(const Request& req, std::uint8_t rcode, std::uint16_t type, std::uint32_t ttl,
                std::span<const std::uint8_t> rdata, Bytes& out);
void Servfail(const Request& req, Bytes& out);
// The header with TC set and the question only: too big for the path, ask again over TCP.
void TruncatedReply(const Request& req, Bytes& out);
void RejectReply(const Request& req, Bytes& out);

// Fits a UDP reply to the client's limit (its EDNS payload size, else 512; never more than
// max when max is not 0): a longer one becomes TruncatedReply.
void FitUDP(const Request& req, std::size_t max, Bytes& out);

// The addresses on the alias chain of name in msg's answer section: A records (AAAA too
// when include6) of the name and of up to 15 CNAME targets after it, in record order. Empty
// when a record cannot be read.
std::vector<base::Addr> ChainAddresses(std::span<const std::uint8_t> msg, std::string_view name,
                                       bool include6);

}  // namespace corvane::dnsd
