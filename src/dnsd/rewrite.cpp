/*
 * Takes DNS replies apart, edits their records and writes them back. DecodeMsg expands compressed
 * names, because their pointers are offsets into the old message and would be wrong once records
 * move; EncodeMsg then writes the names out in full. On this pair rest a view without IPv6
 * addresses and address hints, a view with translated A records, and a reply with an alias chain
 * put in front. The two views turn a failure into a truncated or SERVFAIL reply, while
 * WithAliasChain returns nothing and leaves the choice to its caller.
 */
#include "dnsd/rewrite.h"

#include <algorithm>
#include <map>

namespace corvane::dnsd {

namespace {

constexpr std::uint16_t kTypeMINFO = 14;
constexpr std::uint16_t kTypeRP = 17;
constexpr std::uint16_t kTypeAFSDB = 18;
constexpr std::uint16_t kTypeSRV = 33;
constexpr std::uint16_t kTypeDNAME = 39;
constexpr std::uint16_t kSvcMandatory = 0;
constexpr std::uint16_t kSvcIPv4Hint = 4;
constexpr std::uint16_t kSvcIPv6Hint = 6;
constexpr std::uint32_t kViewTTL = 60;

void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(Bytes& b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b, static_cast<std::uint16_t>(v));
}
void PutName(Bytes& b, const Name& n) {
  b.insert(b.end(), n.wire.begin(), n.wire.begin() + n.size);
}

// Record data with its names expanded: (fixed bytes before, names) layouts of the types that
// may carry compressed names; everything else is copied.
bool ExpandRdata(std::span<const std::uint8_t> msg, std::uint16_t type, std::size_t pos,
                 std::size_t len, Bytes& out) {
  const std::size_t end = pos + len;
  int skip = 0, names = 0;
  switch (type) {
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR:
    case kTypeDNAME:
      names = 1;
      break;
    case kTypeMX:
    case kTypeAFSDB:
      skip = 2, names = 1;
      break;
    case kTypeSRV:
      // Priority, weight and port, two bytes each, come before the target.
      skip = 6, names = 1;
      break;
    case kTypeSOA:
    case kTypeRP:
    case kTypeMINFO:
      names = 2;
      break;
    default:
      out.assign(msg.begin() + static_cast<std::ptrdiff_t>(pos),
                 msg.begin() + static_cast<std::ptrdiff_t>(end));
      return true;
  }
  out.clear();
  // Data too short for its fixed part makes the whole message unreadable.
  if (pos + static_cast<std::size_t>(skip) > end) return false;
  out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos),
             msg.begin() + static_cast<std::ptrdiff_t>(pos) + skip);
  pos += static_cast<std::size_t>(skip);
  for (int i = 0; i < names; ++i) {
    Name n;
    // The span keeps the start of the message, so compression pointers still resolve, but stops at
    // the record's end, so a name cannot run into the next record.
    if (!ReadName(msg.first(end), pos, &n)) return false;
    PutName(out, n);
  }
  if (pos > end) return false;
  // Whatever follows the names is copied as it is, such as the five numbers at the end of an SOA
  // record.
  out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos),
             msg.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

// The length of an uncompressed name at the start of b, or 0.
std::size_t WireNameLen(std::span<const std::uint8_t> b) {
  std::size_t pos = 0;
  // The bytes 3 w w w 0 give 5: the length 3 moves pos to 4, where the zero ends the name. A
  // compression pointer's first byte is over the label limit and gives 0, as does a name that runs
  // off the end.
  while (pos < b.size()) {
    const std::uint8_t n = b[pos];
    if (n == 0) return pos + 1;
    if (n > kMaxLabelLen) return 0;
    pos += 1 + n;
  }
  return 0;
}

Bytes Unreadable(std::span<const std::uint8_t> reply, const Request& req) {
  Bytes out;
  // Bit 0x02 of the third byte is TC. A reply cut short may be unreadable for that reason alone,
  // so the client is told to retry over TCP instead of getting an error.
  if (reply.size() > 2 && (reply[2] & 0x02)) {
    TruncatedReply(req, out);
  } else {
    Servfail(req, out);
  }
  return out;
}

Bytes ServfailOf(const Request& req) {
  Bytes out;
  Servfail(req, out);
  return out;
}

}  // namespace

// One position runs through the whole message, and a count that promises more than the bytes hold
// gives nullopt. Bytes after the last record are ignored.
std::optional<Msg> DecodeMsg(std::span<const std::uint8_t> msg) {
  auto h = ParseHeader(msg);
  if (!h) return std::nullopt;
  Msg m;
  m.header = *h;
  std::size_t pos = kHeaderLen;
  for (int i = 0; i < h->qdcount; ++i) {
    MsgQuestion q;
    if (!ReadName(msg, pos, &q.name) || pos + 4 > msg.size()) return std::nullopt;
    q.type = Load16(msg.data() + pos);
    q.klass = Load16(msg.data() + pos + 2);
    pos += 4;
    m.questions.push_back(q);
  }
  const int counts[3] = {h->ancount, h->nscount, h->arcount};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      MsgRR rr;
      // The ten bytes after the owner are type, class, TTL and data length.
      if (!ReadName(msg, pos, &rr.owner) || pos + 10 > msg.size()) return std::nullopt;
      rr.type = Load16(msg.data() + pos);
      rr.klass = Load16(msg.data() + pos + 2);
      rr.ttl = Load32(msg.data() + pos + 4);
      const std::size_t len = Load16(msg.data() + pos + 8);
      pos += 10;
      if (pos + len > msg.size()) return std::nullopt;
      if (!ExpandRdata(msg, rr.type, pos, len, rr.rdata)) return std::nullopt;
      // Advances by the length in the message, not by the size of rr.rdata, which may have grown
      // when its names were expanded.
      pos += len;
      m.sections[s].push_back(std::move(rr));
    }
  }
  return m;
}

// The counts come from the vectors, not from the header's fields, so callers may add or erase
// records freely. After a false return, out may hold part of a message.
bool EncodeMsg(const Msg& m, Bytes& out) {
  out.clear();
  out.reserve(512);
  PutU16(out, m.header.id);
  PutU16(out, m.header.flags);
  PutU16(out, static_cast<std::uint16_t>(m.questions.size()));
  for (const auto& s : m.sections) PutU16(out, static_cast<std::uint16_t>(s.size()));
  for (const auto& q : m.questions) {
    PutName(out, q.name);
    PutU16(out, q.type);
    PutU16(out, q.klass);
  }
  for (const auto& s : m.sections) {
    for (const auto& rr : s) {
      if (rr.rdata.size() > 0xffff) return false;
      PutName(out, rr.owner);
      PutU16(out, rr.type);
      PutU16(out, rr.klass);
      PutU32(out, rr.ttl);
      PutU16(out, static_cast<std::uint16_t>(rr.rdata.size()));
      out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
    }
  }
  // A reply that fitted with compressed names can pass the 65535-byte limit once they are written
  // in full.
  return out.size() <= 0xffff;
}

// Works on SVCB and HTTPS data: a two-byte priority, an uncompressed target name, then parameters
// as key, length and value. The parameters are parsed into copies before anything is written, so a
// false return leaves rdata as it was.
bool DropAddressHints(Bytes& rdata) {
  if (rdata.size() < 3) return false;
  const std::size_t name_len = WireNameLen(std::span(rdata).subspan(2));
  if (name_len == 0) return false;
  const std::size_t start = 2 + name_len;
  struct Param {
    std::uint16_t key;
    Bytes value;
  };
  std::vector<Param> params;
  for (std::size_t pos = start; pos < rdata.size();) {
    if (pos + 4 > rdata.size()) return false;
    Param p{Load16(rdata.data() + pos), {}};
    const std::size_t len = Load16(rdata.data() + pos + 2);
    pos += 4;
    if (pos + len > rdata.size()) return false;
    p.value.assign(rdata.begin() + static_cast<std::ptrdiff_t>(pos),
                   rdata.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    params.push_back(std::move(p));
  }
  std::erase_if(params,
                [](const Param& p) { return p.key == kSvcIPv4Hint || p.key == kSvcIPv6Hint; });
  // The mandatory list must not name a parameter that is gone. A list of keys 1 and 4 shrinks to
  // 1; a list of 4 alone becomes empty, and the parameter is dropped with it. Keys are sorted in
  // wire order, so key 0 can only come first.
  if (!params.empty() && params.front().key == kSvcMandatory) {
    Bytes keys;
    const Bytes& v = params.front().value;
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
      const std::uint16_t k = Load16(v.data() + i);
      if (k != kSvcIPv4Hint && k != kSvcIPv6Hint) PutU16(keys, k);
    }
    if (keys.empty()) {
      params.erase(params.begin());
    } else {
      params.front().value = std::move(keys);
    }
  }
  // Keeps the priority and target name, then writes the remaining parameters after them.
  rdata.resize(start);
  for (const auto& p : params) {
    PutU16(rdata, p.key);
    PutU16(rdata, static_cast<std::uint16_t>(p.value.size()));
    rdata.insert(rdata.end(), p.value.begin(), p.value.end());
  }
  return true;
}

// Filters all three sections and keeps the header, so the ID and rcode pass through. The reply is
// encoded anew even when nothing was removed.
Bytes ConnectorView(std::span<const std::uint8_t> reply, const Request& req) {
  auto m = DecodeMsg(reply);
  if (!m) return Unreadable(reply, req);
  for (auto& s : m->sections) {
    std::erase_if(s, [](const MsgRR& rr) { return rr.type == kTypeAAAA; });
    for (auto& rr : s) {
      if (rr.type == kTypeSVCB || rr.type == kTypeHTTPS) DropAddressHints(rr.rdata);
    }
  }
  Bytes out;
  if (!EncodeMsg(*m, out)) return ServfailOf(req);
  return out;
}

// Needs name in the text form that NameString gives the owners, or no alias matches. The result
// holds name itself even when there are no aliases.
std::set<std::string> CnameChain(const std::string& name, const std::vector<MsgRR>& answers) {
  std::map<std::string, std::string> targets;
  for (const auto& rr : answers) {
    if (rr.type != kTypeCNAME) continue;
    Name t;
    std::size_t pos = 0;
    // Reading the data on its own works because DecodeMsg has already expanded the name in it.
    if (!ReadName(rr.rdata, pos, &t)) continue;
    // The first alias of an owner stands; emplace ignores later ones.
    targets.emplace(NameString(rr.owner, true), NameString(t, true));
  }
  std::set<std::string> chain{name};
  std::string last = name;
  // Sixteen names at most, counted as walked: a loop of aliases ends there too.
  for (int walked = 1; walked < 16; ++walked) {
    auto it = targets.find(last);
    if (it == targets.end()) break;
    last = it->second;
    chain.insert(last);
  }
  return chain;
}

// Translates the A records on the question's alias chain and removes addresses that were not
// translated from the places where they would show. A reply that needs no change goes back byte
// for byte, with its compression intact.
Bytes TranslatedView(std::span<const std::uint8_t> reply, const VirtualFunc& virt,
                     const Request& req) {
  auto m = DecodeMsg(reply);
  if (!m) return Unreadable(reply, req);
  if (m->header.Rcode() != kRcodeNoError) return Bytes(reply.begin(), reply.end());
  const auto chain = CnameChain(req.key.str(), m->sections[0]);
  bool changed = false, removed = false;
  for (auto& rr : m->sections[0]) {
    if (rr.type != kTypeA || rr.rdata.size() != 4) continue;
    if (!chain.contains(NameString(rr.owner, true))) continue;
    const base::Addr real = base::Addr::From4({rr.rdata[0], rr.rdata[1], rr.rdata[2], rr.rdata[3]});
    auto v = virt(real);
    // One failed mapping fails the whole reply, so no answer goes out half translated.
    if (!v.ok()) return ServfailOf(req);
    const base::Addr va = v->Unmap();
    // Only an IPv4 address fits an A record; anything else leaves the record as it is.
    if (va.Is4() && va != real) {
      auto b = va.As4();
      std::copy(b.begin(), b.end(), rr.rdata.begin());
      changed = true;
    }
  }
  const auto before = m->sections[0].size() + m->sections[1].size() + m->sections[2].size();
  // A records off the chain were skipped above and still hold real addresses.
  std::erase_if(m->sections[0], [&chain](const MsgRR& rr) {
    return rr.type == kTypeA && !chain.contains(NameString(rr.owner, true));
  });
  // Address records in the authority and additional sections were not translated either, so they
  // are dropped.
  for (int s = 1; s < 3; ++s) {
    std::erase_if(m->sections[s],
                  [](const MsgRR& rr) { return rr.type == kTypeA || rr.type == kTypeAAAA; });
  }
  removed = before != m->sections[0].size() + m->sections[1].size() + m->sections[2].size();
  if (!changed && !removed) return Bytes(reply.begin(), reply.end());
  if (changed) {
    for (auto& rr : m->sections[0]) {
      // Caps the aliases as well as the addresses: a TTL of 300 becomes 60, and one of 20 stays.
      if (chain.contains(NameString(rr.owner, true))) rr.ttl = std::min(rr.ttl, kViewTTL);
    }
  }
  Bytes out;
  if (!EncodeMsg(*m, out)) return ServfailOf(req);
  return out;
}

// Links question.name to the first entry of chain and each entry to the next. For question a. and
// chain b., c. the answers begin with a. CNAME b. and b. CNAME c., followed by the reply's own
// answers, which should therefore be for c.
std::optional<Bytes> WithAliasChain(std::span<const std::uint8_t> reply, std::uint16_t id,
                                    const std::vector<std::string>& chain,
                                    const MsgQuestion& question) {
  auto m = DecodeMsg(reply);
  if (!m) return std::nullopt;
  std::uint32_t ttl = kViewTTL;
  // Only the answer and authority sections count: an OPT record in the additional section uses its
  // TTL field for flags. TTLs of 300 and 30 give the aliases 30.
  for (int s = 0; s < 2; ++s)
    for (const auto& rr : m->sections[s]) ttl = std::min(ttl, rr.ttl);
  std::vector<MsgRR> cnames;
  Name prev = question.name;
  for (const auto& target : chain) {
    MsgRR rr;
    rr.owner = prev;
    rr.type = kTypeCNAME;
    rr.klass = kClassIN;
    rr.ttl = ttl;
    Name t;
    if (!ParseNameText(target, &t)) return std::nullopt;
    PutName(rr.rdata, t);
    cnames.push_back(std::move(rr));
    prev = t;
  }
  // The reply answered a query for another name, so it takes on the given ID and question.
  m->header.id = id;
  m->questions = {question};
  m->sections[0].insert(m->sections[0].begin(), cnames.begin(), cnames.end());
  Bytes out;
  if (!EncodeMsg(*m, out) || out.size() >= 65536) return std::nullopt;
  return out;
}

}  // namespace corvane::dnsd
