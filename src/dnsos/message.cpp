#include "dnsos/message.h"

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"

namespace corvane::dnsos {

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// No address lookup needs more answers than this; a reply with more is not one.
constexpr std::size_t kMaxAnswerRecords = 1024;
// How many CNAMEs lead from the question's name to the addresses at most.
constexpr int kMaxCNAMELinks = 16;

// A name in wire form with ASCII letters lowered: equal keys for names that
// ldns_dname_compare finds equal. (Label lengths are below 64, so no length byte changes.)
std::string NameKey(const ldns_rdf* name) {
  std::string key(reinterpret_cast<const char*>(ldns_rdf_data(name)), ldns_rdf_size(name));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

bool IsDomainName(std::string_view s) {
  if (s == ".") return true;
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  std::size_t label = 0;
  char last = '.';
  bool non_numeric = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;  // a label does not start with a hyphen
      ++label;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || label > 63) return false;
  return non_numeric;
}

base::Result<std::vector<std::uint8_t>> BuildQuery(std::string_view fqdn, std::uint16_t type,
                                                   std::uint16_t id) {
  ldns_rdf* name = ldns_dname_new_frm_str(std::string(fqdn).c_str());
  if (!name) return base::Errorf("bad name %q", fqdn);
  // ldns_pkt_query_new takes ownership of the name.
  Pkt pkt(ldns_pkt_query_new(name, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return base::Errorf("build query for %q", fqdn);
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_edns_udp_size(pkt.get(), kEDNSPayloadSize);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK || !wire)
    return base::Errorf("encode query for %q", fqdn);
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

base::Result<DNSReply> ParseReply(std::span<const std::uint8_t> wire, std::uint16_t id,
                                  std::string_view fqdn, std::uint16_t type) {
  // The answer count of the header, before anything is decoded.
  if (wire.size() >= 12 && (std::size_t{wire[6]} << 8 | wire[7]) > kMaxAnswerRecords)
    return base::Error::New("too many answer records");
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK || !raw)
    return base::Error::New("malformed DNS message");
  Pkt pkt(raw);
  if (ldns_pkt_id(pkt.get()) != id || !ldns_pkt_qr(pkt.get()))
    return base::Error::New("not a reply to this query");
  Rdf qname(ldns_dname_new_frm_str(std::string(fqdn).c_str()));
  if (!qname) return base::Errorf("bad name %q", fqdn);
  const ldns_rr_list* question = ldns_pkt_question(pkt.get());
  // Servers may leave the question out of an error reply; when present it must be ours.
  if (question && ldns_rr_list_rr_count(question) > 0) {
    const ldns_rr* q = ldns_rr_list_rr(question, 0);
    if (ldns_rr_list_rr_count(question) != 1 || ldns_rr_get_type(q) != type ||
        ldns_dname_compare(ldns_rr_owner(q), qname.get()) != 0)
      return base::Error::New("reply to another question");
  } else if (ldns_pkt_get_rcode(pkt.get()) == LDNS_RCODE_NOERROR && !ldns_pkt_tc(pkt.get())) {
    return base::Error::New("reply without a question");
  }

  DNSReply out;
  out.rcode = ldns_pkt_get_rcode(pkt.get());
  out.truncated = ldns_pkt_tc(pkt.get());
  const ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
  const std::size_t count = answer ? ldns_rr_list_rr_count(answer) : 0;

  // The names that lead to the answer: the question's, then the CNAME chain from it, link
  // by link through a map of owners (the records may come in any order), for a few links.
  std::unordered_map<std::string, const ldns_rdf*> cnames;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) < 1) continue;
    cnames.try_emplace(NameKey(ldns_rr_owner(rr)), ldns_rr_rdf(rr, 0));
  }
  std::string at = NameKey(qname.get());
  std::unordered_set<std::string> names = {at};
  for (int link = 0; link < kMaxCNAMELinks; ++link) {
    auto next = cnames.find(at);
    if (next == cnames.end()) break;
    at = NameKey(next->second);
    if (!names.insert(at).second) break;  // a loop
  }
  auto is_name = [&](const ldns_rdf* owner) { return names.count(NameKey(owner)) > 0; };
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != type || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN) continue;
    if (ldns_rr_rd_count(rr) < 1 || !is_name(ldns_rr_owner(rr))) continue;
    const ldns_rdf* data = ldns_rr_rdf(rr, 0);
    const std::size_t want = type == kTypeA ? 4 : 16;
    if (ldns_rdf_size(data) != want) continue;
    out.addrs.push_back(base::Addr::FromSlice({ldns_rdf_data(data), want}));
  }
  return out;
}

}  // namespace corvane::dnsos
