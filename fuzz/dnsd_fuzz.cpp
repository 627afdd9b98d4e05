// The DNS server's parsers on outside bytes: a query through parsing and every reply
// builder, and an upstream answer through the cache (entry checks, TTL offsets, the rewrite
// of a hit) and the alias-chain walk, and the answer rewrites (connector and translation
// views, alias chains, the DNS-over-HTTPS response check).

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dnsd/cache.h"
#include "dnsd/doh.h"
#include "dnsd/doh_internal.h"
#include "dnsd/message.h"
#include "dnsd/rewrite.h"
#include "dnsd/wire.h"

using namespace corvane;
using namespace corvane::dnsd;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The input is used first as a query, then as an upstream answer to the question parsed from those
// same bytes. That is why req outlives the first block and the later steps ask for has_question.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  Request req;
  if (ParseRequest(in, false, false, &req)) {
    Bytes out;
    // A request can parse and still carry a code to refuse it with; it then gets only the
    // rejection, not the normal replies.
    if (req.reject_rcode != 0) {
      RejectReply(req, out);
    } else {
      BuildReply(req, kRcodeNoError, true, out);
      Check(out.size() >= kHeaderLen);
      const std::uint8_t addr[4] = {192, 0, 2, 1};
      LocalReply(req, kRcodeNoError, kTypeA, 600, addr, out);
      std::vector<std::uint16_t> offs;
      // One offset for the address record and one more when the request has EDNS. This has to run
      // before TruncatedReply, which is given the same buffer.
      Check(ResponseTTLOffsets(out, &offs) && offs.size() == 1 + (req.edns ? 1u : 0u));
      TruncatedReply(req, out);
      FitUDP(req, 0, out);
    }
  }
  // As an upstream answer to the question it carries.
  base::ManualClock clock;
  // The manual clock is not advanced, so a stored entry is looked up at the same instant and
  // cannot have aged.
  ResponseCache cache(clock);
  cache.SetGeneration(1);
  if (req.has_question) {
    const ResponseCacheKey key{1, req.key.str(), req.qtype, req.qclass, true, false, false};
    // The cache may refuse the answer, and then there is no hit to check.
    if (cache.store(key, in)) {
      Bytes hit;
      Check(cache.Lookup(CacheKeyEq::View(key), 0xabcd, hit));
      // A hit keeps the stored length but carries the id of the new query, high byte first.
      Check(hit.size() == size && hit[0] == 0xab && hit[1] == 0xcd);
      std::vector<std::uint16_t> offs;
      Check(ResponseTTLOffsets(hit, &offs));
      for (std::uint16_t off : offs) Check(Load32(hit.data() + off) <= kCacheMaxTTL);
    }
    (void)ChainAddresses(in, req.key.view(), true);
  }
  std::vector<std::uint16_t> offs;
  // Each TTL takes four bytes, which must lie inside the message. The sum is computed as unsigned
  // int, so an offset near 65535 does not wrap.
  if (ResponseTTLOffsets(in, &offs))
    for (std::uint16_t off : offs) Check(off + 4u <= size);

  // The rewrites of an upstream answer.
  if (auto m = DecodeMsg(in)) {
    Bytes enc;
    if (EncodeMsg(*m, enc)) {
      // Written out without compression, it reads back the same.
      auto again = DecodeMsg(enc);
      Check(again && again->questions.size() == m->questions.size());
      // Only the record counts are compared, because names written out in full make the bytes
      // differ from a compressed input.
      for (int s = 0; s < 3; ++s) Check(again->sections[s].size() == m->sections[s].size());
    }
  }
  if (req.has_question) {
    Check(ParseHeader(ConnectorView(in, req)).has_value());
    const VirtualFunc virt = [](base::Addr a) -> base::Result<base::Addr> {
      return a.As4()[3] & 1 ? base::Addr::From4({100, 80, 0, 1}) : a;
    };
    (void)TranslatedView(in, virt, req);
    (void)WithAliasChain(in, 7, {"b.example.", "c.example."}, MsgQuestion{req.qname, 1, 1});
  }
  (void)ValidDNSResponse(in, in);
  (void)SingleDNSQuestion(in, true);
  return 0;
}

// Seeds for the replay program: queries of each shape, answers of each kind.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto name = [](std::vector<std::uint8_t>& b, const char* n) {
    for (const char* p = n; *p;) {
      const char* dot = p;
      while (*dot && *dot != '.') ++dot;
      b.push_back(static_cast<std::uint8_t>(dot - p));
      b.insert(b.end(), p, dot);
      p = *dot ? dot + 1 : dot;
    }
    b.push_back(0);
  };
  // Only the low byte of each count is written, and one question is appended however large qd is.
  // With it the message is 12 + 17 + 4 = 33 bytes long, which is where the first record starts.
  auto msg = [&](std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                 std::uint16_t ar) {
    std::vector<std::uint8_t> b = {0x12,
                                   0x34,
                                   static_cast<std::uint8_t>(flags >> 8),
                                   static_cast<std::uint8_t>(flags),
                                   0,
                                   static_cast<std::uint8_t>(qd),
                                   0,
                                   static_cast<std::uint8_t>(an),
                                   0,
                                   static_cast<std::uint8_t>(ns),
                                   0,
                                   static_cast<std::uint8_t>(ar)};
    if (qd) {
      name(b, "www.example.com");
      b.insert(b.end(), {0, 1, 0, 1});
    }
    return b;
  };
  // An OPT record: root name, type 41, UDP size 0x04d0 = 1232, the DNSSEC OK bit set, and no data.
  const std::vector<std::uint8_t> opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0x80, 0, 0, 0};
  const std::vector<std::uint8_t> a_rr = {0xc0, 0x0c, 0, 1, 0,   1, 0, 0,
                                          0x0e, 0x10, 0, 4, 192, 0, 2, 1};
  // The owner points to offset 12, the question's name. The target is the label "x" followed by a
  // pointer to offset 16, just past "www", so it reads x.example.com.
  const std::vector<std::uint8_t> cname_rr = {0xc0, 0x0c, 0, 5, 0, 1,   0,    0,
                                              0,    60,   0, 4, 1, 'x', 0xc0, 0x10};
  // The data length 22 is two root names of one byte each plus the five 32-bit numbers added next.
  std::vector<std::uint8_t> soa_rr = {0xc0, 0x10, 0, 6, 0, 1, 0, 0, 3, 0x84, 0, 22, 0, 0};
  soa_rr.insert(soa_rr.end(), {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 60});
  std::vector<std::vector<std::uint8_t>> s;
  s.push_back(msg(0x0100, 1, 0, 0, 0));
  auto q_opt = msg(0x0100, 1, 0, 0, 1);
  q_opt.insert(q_opt.end(), opt.begin(), opt.end());
  s.push_back(q_opt);
  s.push_back(msg(0x0100, 0, 0, 0, 0));
  s.push_back(msg(0x1100, 1, 0, 0, 0));
  auto two = msg(0x0100, 2, 0, 0, 0);
  two.insert(two.end(), two.begin() + 12, two.end());
  s.push_back(two);
  auto ans = msg(0x8180, 1, 2, 0, 0);
  ans.insert(ans.end(), cname_rr.begin(), cname_rr.end());
  ans.insert(ans.end(), a_rr.begin(), a_rr.end());
  s.push_back(ans);
  // Response code 3, NXDOMAIN, with the SOA in the authority section.
  auto nx = msg(0x8183, 1, 0, 1, 0);
  nx.insert(nx.end(), soa_rr.begin(), soa_rr.end());
  s.push_back(nx);
  auto loop = msg(0x8180, 1, 1, 0, 0);
  // The record starts at offset 33, so 0xc022 points to 34, the pointer's own second byte. Read as
  // a label length, 0x22 asks for 34 bytes, more than the message has left.
  loop.insert(loop.end(), {0xc0, 0x22, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  s.push_back(loop);
  return s;
}
