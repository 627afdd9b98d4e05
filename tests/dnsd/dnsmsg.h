/*
 * Appends big-endian fields to a byte buffer to form a query, and wraps parsed replies in a
 * pointer that frees the ldns packet. Query writes what its options say without checking that it
 * makes sense, which is how the tests get odd classes, flags and question counts. The packet from
 * Decode must outlive any record read from it; Answers copies its data into strings.
 */
#pragma once
// DNS messages for the server's tests: queries built by hand (so that malformed ones can be
// made too) and replies decoded with ldns, a parser independent of the server's own.

#include <ldns/ldns.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnsd/wire.h"

namespace corvane::dnsd::testing {

inline void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Writes each label after its length and ends with the zero root label: "a.test" becomes 1 a 4
// test 0. A trailing dot changes nothing, and an empty name gives the root alone.
inline void PutName(Bytes& b, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<std::uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

struct QueryOpts {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = kFlagRD;
  bool edns = false;
  bool dnssec_ok = false;
  std::uint16_t udp_size = 1232;
  int questions = 1;
  std::uint16_t qclass = kClassIN;
};

inline Bytes Query(const std::string& name, std::uint16_t type, QueryOpts o = {}) {
  Bytes b;
  Put16(b, o.id);
  Put16(b, o.flags);
  // The count matches the loop below, so two questions are the same question written twice.
  Put16(b, static_cast<std::uint16_t>(o.questions));
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, o.edns ? 1 : 0);
  for (int i = 0; i < o.questions; ++i) {
    PutName(b, name);
    Put16(b, type);
    Put16(b, o.qclass);
  }
  if (o.edns) {
    // The OPT record has the root as owner, puts the UDP size in its class field and the DO bit,
    // 0x8000, in the lower half of its TTL; its data is empty.
    b.push_back(0);
    Put16(b, kTypeOPT);
    Put16(b, o.udp_size);
    Put16(b, 0);
    Put16(b, o.dnssec_ok ? 0x8000 : 0);
    Put16(b, 0);
  }
  return b;
}

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// Null when ldns cannot parse the bytes, so callers check before use.
inline Pkt Decode(const Bytes& b) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, b.data(), b.size()) != LDNS_STATUS_OK) return nullptr;
  return Pkt(p);
}

inline std::string RdfText(const ldns_rdf* r) {
  char* s = ldns_rdf2str(r);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// The answer section as "owner ttl type data" lines.
inline std::vector<std::string> Answers(const ldns_pkt* p) {
  std::vector<std::string> out;
  const ldns_rr_list* an = ldns_pkt_answer(p);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(an); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(an, i);
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    // Only the first data field is printed, which is all of an address record but not of one with
    // several fields.
    std::string line = RdfText(ldns_rr_owner(rr)) + " " + std::to_string(ldns_rr_ttl(rr)) + " " +
                       type + " " + RdfText(ldns_rr_rdf(rr, 0));
    free(type);
    out.push_back(line);
  }
  return out;
}

}  // namespace corvane::dnsd::testing
