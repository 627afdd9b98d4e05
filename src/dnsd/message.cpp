/*
 * Parses DNS queries into a Request and builds the wire-format replies for them, and separately
 * reads addresses out of a DNS response. Each reply starts with PutHeader, which resets the buffer
 * and leaves all four section counts zero; the helpers called after it append a section and patch
 * its count in place. They must therefore run in wire order: question, answer, then OPT. Requests
 * that parse but cannot be served carry a reject_rcode for RejectReply to send.
 */
#include "dnsd/message.h"

#include <algorithm>
#include <map>
#include <string>

namespace corvane::dnsd {

namespace {

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

void PutHeader(const Request& req, std::uint16_t flags, Bytes& out) {
  out.clear();
  out.resize(kHeaderLen);
  Store16(out.data(), req.header.id);
  Store16(out.data() + 2, flags);
}

// Echoes the opcode bits (0x7800), RD and CD from the query. A query with flags 0x0100 and rcode 2
// yields 0x8182.
std::uint16_t ReplyFlags(const Request& req, std::uint8_t rcode) {
  return static_cast<std::uint16_t>(kFlagQR | (req.header.flags & (0x7800 | kFlagRD | kFlagCD)) |
                                    kFlagRA | (rcode & 0x0f));
}

// Needs a parsed question in req, and must directly follow PutHeader so that the name lands at
// offset kHeaderLen, where LocalReply's compression pointer expects it.
void PutQuestion(const Request& req, Bytes& out) {
  out.insert(out.end(), req.qname.wire.begin(), req.qname.wire.begin() + req.qname.size);
  Put16(out, req.qtype);
  Put16(out, req.qclass);
  Store16(out.data() + 4, 1);
}

void PutOPT(const Request& req, Bytes& out) {
  out.push_back(0);  // the root name
  Put16(out, kTypeOPT);
  Put16(out, kAdvertisedUDPSize);
  // The OPT TTL field holds extended rcode, version and flags; 0x8000 is the DO bit.
  Put32(out, req.dnssec_ok ? 0x8000u : 0u);
  Put16(out, 0);
  // Adds one to the additional count, so PutHeader must already have zeroed it.
  Store16(out.data() + 10, static_cast<std::uint16_t>(Load16(out.data() + 10) + 1));
}

}  // namespace

// False means no usable request, so out may be only partly filled. True with a nonzero
// reject_rcode means the request was understood but must be refused.
bool ParseRequest(std::span<const std::uint8_t> raw, bool tcp, bool remote, Request* out) {
  auto h = ParseHeader(raw);
  if (!h || h->Qr()) return false;
  out->raw = raw;
  out->header = *h;
  out->tcp = tcp;
  out->remote = remote;
  out->has_question = false;
  out->edns = false;
  out->dnssec_ok = false;
  out->udp_size = kClassicUDPSize;
  out->reject_rcode = 0;
  if (h->qdcount == 0) {
    out->reject_rcode = kRcodeFormErr;
    return true;
  }
  std::size_t pos = kHeaderLen;
  if (!ReadName(raw, pos, &out->qname) || pos + 4 > raw.size()) return false;
  out->qtype = Load16(raw.data() + pos);
  out->qclass = Load16(raw.data() + pos + 2);
  pos += 4;
  out->has_question = true;
  FormatName(out->qname, true, &out->key);
  // Checked after the question is read, so that the rejection can echo it.
  if (h->Opcode() != 0) {
    out->reject_rcode = kRcodeNotImp;
    return true;
  }
  if (h->qdcount != 1) {
    out->reject_rcode = kRcodeFormErr;
    return true;
  }
  if (out->qtype == kTypeAXFR || out->qtype == kTypeIXFR) {
    out->reject_rcode = kRcodeRefused;
    return true;
  }
  // The other sections matter only for the OPT record; a malformed one just means no EDNS.
  std::uint32_t records = std::uint32_t{h->ancount} + h->nscount;
  for (std::uint32_t i = 0; i < records + h->arcount; ++i) {
    // Ten bytes follow the owner name: type, class, TTL and the data length at offset 8.
    if (!SkipName(raw, pos) || pos + 10 > raw.size()) return true;
    const std::uint8_t* p = raw.data() + pos;
    const std::size_t end = pos + 10 + Load16(p + 8);
    if (end > raw.size()) return true;
    if (i >= records && Load16(p) == kTypeOPT) {
      out->edns = true;
      // The mask covers the EDNS version and the DO bit, so DO counts only for version 0.
      out->dnssec_ok = (Load32(p + 4) & 0xff8000) == 0x8000;
      // OPT reuses the class field for the sender's UDP size; values below the classic limit are
      // raised to it.
      out->udp_size = std::max<std::uint16_t>(Load16(p + 2), kClassicUDPSize);
      return true;
    }
    pos = end;
  }
  return true;
}

void BuildReply(const Request& req, std::uint8_t rcode, bool aa, Bytes& out) {
  PutHeader(req, static_cast<std::uint16_t>(ReplyFlags(req, rcode) | (aa ? kFlagAA : 0)), out);
  PutQuestion(req, out);
  if (req.edns) PutOPT(req, out);
}

void LocalReply(const Request& req, std::uint8_t rcode, std::uint16_t type, std::uint32_t ttl,
                std::span<const std::uint8_t> rdata, Bytes& out) {
  PutHeader(req, static_cast<std::uint16_t>(ReplyFlags(req, rcode) | kFlagAA), out);
  PutQuestion(req, out);
  // A compression pointer has its top two bits set and the offset in the rest, giving 0xc00c for a
  // 12-byte header.
  Put16(out, 0xc000 | kHeaderLen);  // the question's name
  Put16(out, type);
  Put16(out, kClassIN);
  Put32(out, ttl);
  Put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  Store16(out.data() + 6, 1);
  if (req.edns) PutOPT(req, out);
}

void Servfail(const Request& req, Bytes& out) {
  // Without a question, qname was never filled for this request and must not be written.
  if (req.has_question) {
    BuildReply(req, kRcodeServFail, false, out);
  } else {
    PutHeader(req, ReplyFlags(req, kRcodeServFail), out);
  }
}

void TruncatedReply(const Request& req, Bytes& out) {
  PutHeader(req, static_cast<std::uint16_t>(ReplyFlags(req, kRcodeNoError) | kFlagTC), out);
  if (req.has_question) PutQuestion(req, out);
  if (req.edns) PutOPT(req, out);
}

// No OPT is added: ParseRequest sets a reject code only on paths that return before the OPT scan,
// so edns is still false.
void RejectReply(const Request& req, Bytes& out) {
  if (req.has_question) {
    PutHeader(req, ReplyFlags(req, req.reject_rcode), out);
    PutQuestion(req, out);
    return;
  }
  PutHeader(req,
            static_cast<std::uint16_t>(kFlagQR | (req.header.flags & (0x7800 | kFlagRD)) | kFlagRA |
                                       req.reject_rcode),
            out);
}

// A max of 0 means no extra cap. With an EDNS size of 4096 and max 1232, a 1300-byte reply is
// replaced by a truncated one that has no answers.
void FitUDP(const Request& req, std::size_t max, Bytes& out) {
  std::size_t limit = req.edns ? req.udp_size : kClassicUDPSize;
  if (max != 0) limit = std::min(limit, max);
  if (out.size() > limit) TruncatedReply(req, out);
}

// Indexes the section 0 records by owner, then follows CNAMEs from name, collecting addresses in
// chain order. A malformed wanted record discards everything.
std::vector<base::Addr> ChainAddresses(std::span<const std::uint8_t> msg, std::string_view name,
                                       bool include6) {
  RRReader r(msg);
  if (!r.Start()) return {};
  std::map<std::string, std::vector<base::Addr>, std::less<>> addrs;
  std::map<std::string, std::string, std::less<>> targets;
  RR rr;
  Name owner;
  NameText text;
  while (r.Next(&rr) && r.section() == 0) {
    const bool want =
        rr.type == kTypeA || rr.type == kTypeCNAME || (include6 && rr.type == kTypeAAAA);
    if (!want) continue;
    std::size_t at = rr.owner;
    if (!ReadName(msg, at, &owner)) return {};
    FormatName(owner, true, &text);
    const std::uint8_t* d = msg.data() + rr.rdata;
    if (rr.type == kTypeA) {
      if (rr.rdlength != 4) return {};
      addrs[text.str()].push_back(base::Addr::From4({d[0], d[1], d[2], d[3]}));
    } else if (rr.type == kTypeAAAA) {
      if (rr.rdlength != 16) return {};
      addrs[text.str()].push_back(base::Addr::FromSlice({d, 16}).Unmap());
    } else {
      Name target;
      std::size_t tp = rr.rdata;
      // The target name must fill the record data exactly.
      if (!ReadName(msg, tp, &target) || tp != rr.rdata + rr.rdlength) return {};
      // emplace keeps the first CNAME seen for an owner.
      targets.emplace(text.str(), NameString(target, true));
    }
  }
  std::string current;
  for (char c : name) current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  // Lookup keys are lower case with a trailing dot, so "Example.COM" becomes "example.com.".
  if (current.empty() || current.back() != '.') current.push_back('.');
  std::vector<base::Addr> out;
  // The bound stops CNAME loops: at most 16 names are looked up, including the first.
  for (int i = 0; i < 16; ++i) {
    if (auto it = addrs.find(current); it != addrs.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
    auto t = targets.find(current);
    if (t == targets.end()) break;
    current = t->second;
  }
  return out;
}

}  // namespace corvane::dnsd
