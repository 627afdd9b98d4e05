/*
 * Decides which inbound packets may pass, from address and port rules plus the flows seen so far.
 * Rule text is parsed into Rule values, split by address family into two RuleSets and indexed by
 * source and destination prefix. Outbound packets leave their flow in outbound_ or echo_, which
 * lets the answers in without a rule; a TCP, UDP or other non-ICMP flow that a rule lets in is
 * kept in accepted_. Verdicts are pairs: whether the packet passes, and whether a TCP or UDP
 * packet did so by a rule. The batch calls reach the same states shard by shard, with tuples
 * grouped beforehand to save locking.
 */
#include "filter/filter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "filter/flow_state.h"
#include "filter/packet.h"

namespace corvane::filter {

// ---- rule text ----

base::Result<base::Prefix> ParsePrefixOrAddr(std::string_view text) {
  // A bare address becomes a prefix of its full length, 32 or 128 bits. Text with a slash is
  // parsed as a prefix.
  if (text.find('/') == std::string_view::npos) {
    std::string_view addr_text = text;
    if (addr_text.find(':') != std::string_view::npos) {
      // Drops an IPv6 zone, so "fe80::1%eth0" is read as fe80::1. The colon test keeps this from
      // IPv4 text, where a percent sign stays in and goes to the address parser.
      if (auto pct = addr_text.find('%'); pct != std::string_view::npos)
        addr_text = addr_text.substr(0, pct);
    }
    auto a = base::ParseAddr(addr_text);
    if (!a) return a.error();
    return base::Prefix(*a, a->BitLen());
  }
  auto p = base::ParsePrefix(text);
  if (!p) return p.error();
  return p->Masked();
}

namespace {

// Parses into an unsigned that is wider than a port, so 70000 is seen as out of range and not
// wrapped. from_chars stops at the first character that is no digit, and the end check then
// refuses "80x".
base::Result<std::uint16_t> ParsePort(std::string_view given) {
  const std::string_view t = base::TrimSpace(given);
  unsigned value = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, value);
  if (t.empty() || ec != std::errc() || ptr != end || value > 65535 || t[0] == '+' || t[0] == '-')
    return base::Errorf("invalid port %q", given);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Reads a comma-separated list: "80, 443,8000-8100" gives {80, 80}, {443, 443} and {8000, 8100}.
// An empty text, a doubled comma or a trailing one is an error. The star counts only on its own;
// "80,*" fails as a port.
base::Result<std::vector<PortRange>> ParsePorts(std::string_view text) {
  if (text == "*") return std::vector<PortRange>{{0, 65535}};
  std::vector<PortRange> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = base::TrimSpace(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (piece.empty()) return base::Error::New("empty port entry");
    // Splits at the first dash and leaves the rest to ParsePort, which refuses both the empty half
    // of "-80" and the "2-3" left over from "1-2-3". Spaces around the dash are trimmed there.
    if (auto dash = piece.find('-'); dash != std::string_view::npos) {
      auto a = ParsePort(piece.substr(0, dash));
      if (!a) return a.error();
      auto b = ParsePort(piece.substr(dash + 1));
      if (!b) return b.error();
      if (*b < *a) return base::Errorf("inverted port range %q", piece);
      out.push_back({*a, *b});
    } else {
      auto a = ParsePort(piece);
      if (!a) return a.error();
      out.push_back({*a, *a});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A missing protocol means any. Names are matched in lower case only.
base::Result<Proto> ParseProto(std::string_view text) {
  if (text.empty()) return Proto::kAny;
  if (text == "tcp") return Proto::kTcp;
  if (text == "udp") return Proto::kUdp;
  if (text == "icmp") return Proto::kIcmp;
  return base::Errorf("invalid protocol %q", text);
}

namespace {

// All or nothing: the first bad source, network, port list or protocol fails the whole rule, so a
// rule is not kept with part of its entries.
base::Result<Rule> ParseRule(const RuleSpec& spec) {
  if (spec.src_ips.empty() || spec.dst_ports.empty())
    return base::Error::New("src_ips or dst_ports is empty");
  Rule r;
  r.src_ips.reserve(spec.src_ips.size());
  for (const std::string& s : spec.src_ips) {
    auto p = ParsePrefixOrAddr(s);
    if (!p) return base::Errorf("src %q: %w", s, p.error());
    r.src_ips.push_back(*p);
  }
  r.dsts.reserve(spec.dst_ports.size());
  for (const DstPortSpec& d : spec.dst_ports) {
    DstMatch m;
    m.resource_id = d.resource_id;
    auto net = ParsePrefixOrAddr(d.net);
    if (!net) return base::Errorf("dst net %q: %w", d.net, net.error());
    m.net = *net;
    auto ports = ParsePorts(d.ports);
    if (!ports) return base::Errorf("dst ports %q: %w", d.ports, ports.error());
    m.ports = std::move(*ports);
    auto proto = ParseProto(d.proto);
    if (!proto) return proto.error();
    m.proto = *proto;
    r.dsts.push_back(std::move(m));
  }
  return r;
}

}  // namespace

// A bad rule is reported and skipped while the others are kept. Error numbers refer to the specs
// and not to the result: if the second of three is bad, the error says rule[1] and the third lands
// at position 1.
std::pair<std::vector<Rule>, std::vector<base::Error>> ParseRules(std::span<const RuleSpec> specs) {
  std::pair<std::vector<Rule>, std::vector<base::Error>> out;
  out.first.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto r = ParseRule(specs[i]);
    if (!r) {
      out.second.push_back(base::Errorf("rule[%d]: %w", i, r.error()));
      continue;
    }
    out.first.push_back(std::move(*r));
  }
  return out;
}

// ---- compiled rules of one family ----

namespace {

// Larger than a real rule number, so FirstMatch can compare against it before it has found a
// match.
constexpr std::uint32_t kNoRule = std::numeric_limits<std::uint32_t>::max();
// One slot for each prefix length from 0 to 128.
constexpr std::size_t kMaxLevels = 129;

bool PortsContain(const std::vector<PortRange>& ports, std::uint16_t n) {
  for (const PortRange& r : ports)
    if (n >= r.first && n <= r.last) return true;
  return false;
}

// Matches one destination entry against a packet's protocol, address and port. Ports count for TCP
// and UDP only; for ICMP the port argument is ignored.
bool MatchesDst(const DstMatch& d, Proto p, base::Addr a, std::uint16_t n) {
  if (!d.net.Contains(a)) return false;
  switch (p) {
    case Proto::kTcp:
    case Proto::kUdp:
      return (d.proto == Proto::kAny || d.proto == p) && PortsContain(d.ports, n);
    case Proto::kIcmp:
      return d.proto == Proto::kAny || d.proto == Proto::kIcmp;
    case Proto::kAny:
      // A packet of kAny protocol needs an entry open to any protocol and holding the exact range
      // 0 to 65535. Two ranges that together cover every port, such as 0-100 and 101-65535, do not
      // satisfy it.
      return d.proto == Proto::kAny &&
             std::find(d.ports.begin(), d.ports.end(), PortRange{0, 65535}) != d.ports.end();
  }
  return false;
}

bool PrefixesContain(const std::vector<base::Prefix>& list, base::Addr a) {
  for (const base::Prefix& p : list)
    if (p.Contains(a)) return true;
  return false;
}

// Rule numbers by the prefixes they name, one hash map per prefix length: a lookup costs one
// probe per distinct length and yields only the rules whose prefix holds the address.
class PrefixIndex {
 public:
  using List = std::vector<std::uint32_t>;
  using Found = std::array<const List*, kMaxLevels>;

  // Rules must be added in ascending number. That keeps each list sorted, which FirstMatch depends
  // on, and makes a look at the last element enough to drop a repeat when a rule names the same
  // prefix twice.
  void Add(base::Prefix masked, std::uint32_t rule) {
    const int bits = masked.Bits();
    auto it = std::lower_bound(levels_.begin(), levels_.end(), bits,
                               [](const Level& l, int b) { return l.bits < b; });
    if (it == levels_.end() || it->bits != bits) it = levels_.insert(it, Level{bits, {}});
    List& list = it->lists[masked.Addr()];
    if (list.empty() || list.back() != rule) list.push_back(rule);  // rules come in order
  }

  // The lists that hold a, and the number of rule numbers in them.
  std::size_t Lookup(base::Addr a, Found& found, std::size_t& n) const {
    n = 0;
    std::size_t total = 0;
    for (const Level& l : levels_) {
      const base::Addr key = base::Prefix(a, l.bits).Masked().Addr();
      if (!key.IsValid()) continue;
      auto it = l.lists.find(key);
      if (it == l.lists.end()) continue;
      found[n++] = &it->second;
      total += it->second.size();
    }
    return total;
  }

 private:
  struct Level {
    int bits;
    std::unordered_map<base::Addr, List> lists;
  };
  // Sorted by length, at most one entry per length, as the binary search in Add requires.
  std::vector<Level> levels_;
};

}  // namespace

// The rules of one address family with an index for each side. The indexes store positions in
// rules, so Build must run after a change to that vector and before the next lookup.
class RuleSet {
 public:
  std::vector<Rule> rules;

  void Build() {
    // Starts from empty indexes, so a second Build does not add to the first.
    by_src_ = {};
    by_dst_ = {};
    for (std::uint32_t i = 0; i < rules.size(); ++i) {
      for (const base::Prefix& p : rules[i].src_ips) by_src_.Add(p, i);
      for (const DstMatch& d : rules[i].dsts) by_dst_.Add(d.net, i);
    }
  }

  // The full test of one rule. A candidate is only known to name a prefix holding one of the two
  // addresses, so the other side, the protocol and the port still have to be checked.
  bool RuleMatches(const Rule& r, Proto p, base::Addr src, base::Addr dst,
                   std::uint16_t port) const {
    if (!PrefixesContain(r.src_ips, src)) return false;
    for (const DstMatch& d : r.dsts)
      if (MatchesDst(d, p, dst, port)) return true;
    return false;
  }

  // Calls visit(rule number) for the candidates of the side that names fewer of them, list
  // by list; visit returns false to leave the current list.
  template <class Visit>
  void Candidates(base::Addr src, base::Addr dst, Visit&& visit) const {
    PrefixIndex::Found s, d;
    std::size_t sn, dn;
    const std::size_t sc = by_src_.Lookup(src, s, sn);
    // A matching rule has to name both addresses, so if either side has no candidates there is
    // nothing to visit.
    if (sc == 0) return;
    const std::size_t dc = by_dst_.Lookup(dst, d, dn);
    if (dc == 0) return;
    // Picks the shorter side: with 200 rule numbers for the source and 3 for the destination, only
    // those 3 are visited. A rule that stands in several lists may be visited more than once.
    const auto& lists = sc <= dc ? s : d;
    const std::size_t n = sc <= dc ? sn : dn;
    for (std::size_t i = 0; i < n; ++i) {
      // Leaves this list only. The next one belongs to another prefix length and may start with a
      // lower rule number.
      for (std::uint32_t rule : *lists[i])
        if (!visit(rule)) break;
    }
  }

  // The first rule in order that matches: each candidate list is sorted, so a list is left
  // at its first match or at the best rule found so far.
  bool FirstMatch(Proto p, base::Addr src, base::Addr dst, std::uint16_t port) const {
    // With lists {4, 9} and {2, 7}, a match at 4 sets best to 4; the second list still tries 2,
    // and if that fails it stops at 7, which can no longer win.
    std::uint32_t best = kNoRule;
    Candidates(src, dst, [&](std::uint32_t rule) {
      if (rule >= best) return false;
      if (RuleMatches(rules[rule], p, src, dst, port)) {
        best = rule;
        return false;
      }
      return true;
    });
    return best != kNoRule;
  }

 private:
  PrefixIndex by_src_, by_dst_;
};

namespace {

// The rule's part of one family; empty when either half is empty there.
std::optional<Rule> FamilyPart(const Rule& r, bool v4) {
  Rule out;
  for (const base::Prefix& p : r.src_ips)
    if (p.Addr().Is4() == v4) out.src_ips.push_back(p);
  for (const DstMatch& d : r.dsts)
    if (d.net.Addr().Is4() == v4) out.dsts.push_back(d);
  if (out.src_ips.empty() || out.dsts.empty()) return std::nullopt;
  return out;
}

// Appends in the given order after the rules already there and leaves the indexes alone; the
// caller runs Build on both sets afterwards.
void SplitFamily(std::vector<Rule>& rules, RuleSet& v4, RuleSet& v6) {
  for (const Rule& r : rules) {
    if (auto p = FamilyPart(r, true)) v4.rules.push_back(std::move(*p));
    if (auto p = FamilyPart(r, false)) v6.rules.push_back(std::move(*p));
  }
}

FlowTuple TupleOf(const PacketHeader& p, bool inbound) {
  FlowTuple t;
  t.proto = p.proto;
  t.local_addr = inbound ? p.dst : p.src;
  t.remote_addr = inbound ? p.src : p.dst;
  if (p.proto == Proto::kIcmp) {
    t.local_port = p.icmp_id;
  } else {
    t.local_port = inbound ? p.dst_port : p.src_port;
    t.remote_port = inbound ? p.src_port : p.dst_port;
  }
  return t;
}

}  // namespace

// ---- the filter ----

Filter::Filter(Token, std::vector<Rule> rules)
    : v4_(std::make_unique<RuleSet>()),
      v6_(std::make_unique<RuleSet>()),
      outbound_(std::make_shared<FlowState>(kOutboundCapacity)),
      echo_(std::make_shared<FlowState>(kEchoCapacity)),
      accepted_(std::make_shared<FlowState>(kAcceptedCapacity)) {
  SplitFamily(rules, *v4_, *v6_);
  v4_->Build();
  v6_->Build();
}

// Defined here because deleting the RuleSet members needs the complete type.
Filter::~Filter() = default;

std::shared_ptr<Filter> New(std::vector<Rule> rules) {
  return std::make_shared<Filter>(Filter::Token{}, std::move(rules));
}

// Replaces the whole set rather than adding to it. An empty list clears the pointer, and the
// checks then skip the lookup. The set is built anew and never edited, so a filter made by With
// that shares the old one keeps it unchanged.
void Filter::Block(std::span<const Blocked> entries) {
  if (entries.empty()) {
    blocked_.reset();
    return;
  }
  blocked_ = std::make_shared<const std::unordered_set<Blocked, BlockedHash>>(entries.begin(),
                                                                              entries.end());
}

const std::vector<Rule>& Filter::Matches4() const {
  return v4_->rules;
}
const std::vector<Rule>& Filter::Matches6() const {
  return v6_->rules;
}

const RuleSet& Filter::RulesFor(base::Addr src) const {
  return src.Is4() ? *v4_ : *v6_;
}

bool Filter::RuleMatch(const PacketInfo& p) const {
  return RulesFor(p.src).FirstMatch(p.proto, p.src, p.dst, p.dst_port);
}

// An inbound tuple's remote end is the packet's source and its local end the destination, hence
// the order of the arguments.
bool Filter::RuleMatch(const FlowTuple& inbound) const {
  return RulesFor(inbound.remote_addr)
      .FirstMatch(inbound.proto, inbound.remote_addr, inbound.local_addr, inbound.local_port);
}

namespace {

// A batch's stamp, or a fresh one for a call on its own (stamp 0).
bool Has(FlowState& s, const FlowTuple& t, std::uint64_t stamp) {
  return s.Has(t, stamp != 0 ? stamp : s.Tick());
}

void Touch(FlowState& s, const FlowTuple& t, std::uint64_t stamp) {
  s.Touch(t, stamp != 0 ? stamp : s.Tick());
}

}  // namespace

// Takes one stamp from each state up front, which the batch's packets then share. The stamps
// belong to this filter's states, so a Batch is to be used with the filter it was made from.
Filter::Batch::Batch(const Filter& f)
    : outbound_(f.outbound_->Tick()), echo_(f.echo_->Tick()), accepted_(f.accepted_->Tick()) {}

// Tells whether an ICMP packet answers something already known: an echo request sent earlier, or a
// known flow that an error message quotes. Other ICMP kinds return false and are left to the
// rules.
bool Filter::IcmpSessionHit(const PacketInfo& p, const Batch& stamps) const {
  if (p.kind == IcmpKind::kEchoReply) {
    // The reply's destination is the request's source, so this builds the same key that NoteOut
    // stored for the request.
    return Has(*echo_, FlowTuple{Proto::kIcmp, p.dst, p.src, p.icmp_id, 0}, stamps.echo_);
  }
  if (p.kind == IcmpKind::kError && p.has_inner) {
    // The quoted packet is one that went out, so it is read as outbound although the error itself
    // comes in.
    const FlowTuple o = TupleOf(p.inner, false);
    if (p.inner.proto == Proto::kIcmp)
      return p.inner.kind == IcmpKind::kEchoRequest && Has(*echo_, o, stamps.echo_);
    // Both states are asked, since the quoted packet may belong to a flow opened from this side or
    // be an answer within one that a rule let in.
    return Has(*outbound_, o, stamps.outbound_) || Has(*accepted_, o, stamps.accepted_);
  }
  return false;
}

std::pair<bool, bool> Filter::CheckInWithRule(std::span<const std::uint8_t> packet) const {
  return CheckInWithRule(base::ParsePacketView(packet), packet);
}

std::pair<bool, bool> Filter::CheckInWithRule(const base::PacketView& view,
                                              std::span<const std::uint8_t> packet) const {
  PacketInfo p;
  if (!PacketInfoOf(view, packet, p)) return {false, false};
  // A default Batch has no stamps and no remembered packet, so each state lookup takes its own
  // tick.
  return JudgeIn(p, Batch());
}

std::pair<bool, bool> Filter::CheckInWithRule(const Batch& batch, const base::PacketView& view,
                                              std::span<const std::uint8_t> packet) const {
  PacketInfo p;
  if (!PacketInfoOf(view, packet, p)) return {false, false};
  return JudgeIn(p, batch);
}

// The order of the tests matters: fragments, the blocked list, known ICMP exchanges, known flows,
// and the rules last as the costliest step.
std::pair<bool, bool> Filter::JudgeIn(const PacketInfo& p, const Batch& stamps) const {
  // Packets marked as fragments pass before the blocked list and the rules are asked, and they
  // leave no state.
  if (p.fragment) return {true, false};
  const bool ported = p.proto == Proto::kTcp || p.proto == Proto::kUdp;
  // Stands before the state lookups, so blocking a destination also stops flows that were accepted
  // earlier.
  if (blocked_ && ported && blocked_->count(Blocked{p.proto, base::AddrPort(p.dst, p.dst_port)}))
    return {false, false};
  if (p.proto == Proto::kIcmp) {
    if (IcmpSessionHit(p, stamps)) return {true, false};
    // ICMP let in by a rule is not stored in accepted_, so the rules are asked again for the next
    // one.
    return {RuleMatch(p), false};
  }
  const FlowTuple t = TupleOf(p, true);
  // The batch's previous packet of the same flow left the states as this one would.
  if (stamps.has_last_in_ && stamps.last_in_ == t) return stamps.last_verdict_;
  std::pair<bool, bool> verdict{false, false};
  // Outbound comes first: a flow opened from this side reports false in the second place even
  // where a rule would also let it in.
  if (Has(*outbound_, t, stamps.outbound_)) {
    verdict = {true, false};
  } else if (Has(*accepted_, t, stamps.accepted_)) {
    verdict = {true, ported};
  } else if (RuleMatch(p)) {
    // Stores the flow so that later packets find it in accepted_ and skip the rules. A refused
    // flow is not stored.
    Touch(*accepted_, t, stamps.accepted_);
    verdict = {true, ported};
  }
  // Refusals are remembered as well, so a run of refused packets within a batch costs one rule
  // match.
  stamps.last_in_ = t;
  stamps.last_verdict_ = verdict;
  stamps.has_last_in_ = true;
  return verdict;
}

void Filter::RecordOut(std::span<const std::uint8_t> packet) const {
  RecordOut(base::ParsePacketView(packet), packet);
}

void Filter::RecordOut(const base::PacketView& view, std::span<const std::uint8_t> packet) const {
  PacketInfo p;
  // A packet whose header cannot be read records nothing.
  if (!PacketInfoOf(view, packet, p)) return;
  NoteOut(p, Batch());
}

void Filter::RecordOut(const Batch& batch, const base::PacketView& view,
                       std::span<const std::uint8_t> packet) const {
  PacketInfo p;
  if (!PacketInfoOf(view, packet, p)) return;
  NoteOut(p, batch);
}

// Records what a later inbound packet may answer. Of ICMP, only echo requests are kept; replies
// and errors going out open nothing.
void Filter::NoteOut(const PacketInfo& p, const Batch& stamps) const {
  if (p.proto != Proto::kIcmp) {
    const FlowTuple t = TupleOf(p, false);
    if (stamps.has_last_out_ && stamps.last_out_ == t) return;  // touched just now
    Touch(*outbound_, t, stamps.outbound_);
    stamps.last_out_ = t;
    stamps.has_last_out_ = true;
  } else if (p.kind == IcmpKind::kEchoRequest) {
    Touch(*echo_, FlowTuple{Proto::kIcmp, p.src, p.dst, p.icmp_id, 0}, stamps.echo_);
  }
}

namespace {

// Copies the 16 bytes into two integers. They are only compared for equality, so the machine's
// byte order does not matter.
std::pair<std::uint64_t, std::uint64_t> Words(const base::Addr& a) {
  const std::array<std::uint8_t, 16> b = a.As16();
  std::pair<std::uint64_t, std::uint64_t> w;
  std::memcpy(&w.first, b.data(), 8);
  std::memcpy(&w.second, b.data() + 8, 8);
  return w;
}

// Tuple equality in a few word compares (the defaulted one calls memcmp per address); it runs
// for every packet of a batch.
bool SameTuple(const FlowTuple& a, const FlowTuple& b) {
  // The address families are compared along with the bytes, since 16 bytes alone do not tell which
  // family they came from.
  return a.proto == b.proto && a.local_port == b.local_port && a.remote_port == b.remote_port &&
         a.local_addr.Is4() == b.local_addr.Is4() && a.local_addr.Is6() == b.local_addr.Is6() &&
         a.remote_addr.Is4() == b.remote_addr.Is4() && a.remote_addr.Is6() == b.remote_addr.Is6() &&
         Words(a.local_addr) == Words(b.local_addr) && Words(a.remote_addr) == Words(b.remote_addr);
}

// A flow tuple of a batch that the states decide (once for a run of its packets).
struct Pending {
  // kNowhere means not found so far and is where each entry starts; CheckInBatch moves it on to
  // one of the others, and the later steps only look at entries still at kNowhere.
  enum Found : std::uint8_t { kNowhere, kOutbound, kAccepted, kByRule, kRefused };
  FlowTuple t;
  // Kept so that the tuple is hashed once, for choosing the shard and for the lookups in it.
  std::uint32_t hash = 0;
  // The shard's previous entry has the same tuple: its result holds for this one too.
  bool same = false;
  Found found = kNowhere;
};

// The batch's pending tuples grouped by shard (a counting sort that keeps batch order within a
// shard), marking each run of one tuple; begin[s]..begin[s + 1] is shard s's part of order.
// Scratch lists are the calling thread's, so a steady path allocates nothing.
struct ShardOrder {
  std::vector<Pending> pending;
  // Per packet of the batch: its tuple's place in pending, or kDecided.
  static constexpr std::uint32_t kDecided = 0xffffffffu;
  std::vector<std::uint32_t> packet;
  std::vector<std::uint32_t> order;
  // One slot more than there are shards, so begin[s + 1] also exists for the last one.
  std::array<std::uint32_t, FlowState::kShards + 1> begin{};

  // For entries in shards 0, 2 and 0, the counts make begin[1] = 2 and begin[3] = 1, the running
  // sum turns begin into 0, 2, 2, 3, and order becomes 0, 2, 1. Shard 0 holds entries 0 and 2,
  // still in batch order.
  void Group() {
    begin.fill(0);
    for (const Pending& q : pending) ++begin[FlowState::ShardOf(q.hash) + 1];
    for (std::size_t s = 1; s < begin.size(); ++s) begin[s] += begin[s - 1];
    // A working copy of the starts: filling order advances these positions, while begin has to
    // keep its values for the readers.
    std::array<std::uint32_t, FlowState::kShards> at;
    std::copy(begin.begin(), begin.end() - 1, at.begin());
    order.resize(pending.size());
    for (std::uint32_t i = 0; i < pending.size(); ++i)
      order[at[FlowState::ShardOf(pending[i].hash)]++] = i;
    for (std::size_t s = 0; s < FlowState::kShards; ++s) {
      // Compares neighbours within a shard only, starting at the second entry, so a shard's first
      // entry is never marked. Tuples A, B, A in one shard stay unmarked and A is looked up twice.
      for (std::uint32_t k = begin[s] + 1; k < begin[s + 1]; ++k)
        pending[order[k]].same = SameTuple(pending[order[k]].t, pending[order[k - 1]].t);
    }
  }

  // Calls visit(s, lock) for each shard s with tuples, lock holding that shard of state; a
  // shard another thread holds is left for last rather than waited for.
  template <class Visit>
  void ForEachShard(FlowState& state, Visit&& visit) const {
    base::LockEachFreeFirst<FlowState::kShards>(
        [&](std::size_t s) { return begin[s] != begin[s + 1]; },
        [&](std::size_t s) -> std::mutex& { return state.ShardMutex(s); }, visit);
  }
};

// The returned object is shared by later calls on the same thread, so one batch must be finished
// with it before the next begins. Clearing keeps the capacity. Old values may remain in packet, so
// its user has to set each slot.
ShardOrder& Scratch(std::size_t packets) {
  thread_local ShardOrder scratch;
  scratch.pending.clear();
  scratch.packet.resize(packets);
  return scratch;
}

// The tuple's place in pending: a run of one flow's packets shares one entry.
std::uint32_t Add(ShardOrder& g, const FlowTuple& t) {
  // Only the last entry is compared: packets of flows A, A, B, A give three entries at places 0,
  // 0, 1 and 2. If B falls in another shard, Group brings the two A entries together and marks the
  // second.
  if (g.pending.empty() || !SameTuple(g.pending.back().t, t)) {
    Pending& q = g.pending.emplace_back();
    q.t = t;
    q.hash = t.Hash();
  }
  return static_cast<std::uint32_t>(g.pending.size() - 1);
}

}  // namespace

// Works in three passes: read the packets and collect tuples, decide the tuples shard by shard,
// then write the verdicts in packet order. views and verdicts need an element for each packet.
void Filter::CheckInBatch(std::span<const base::PacketView> views,
                          std::span<const std::span<const std::uint8_t>> packets,
                          std::span<std::pair<bool, bool>> verdicts) const {
  const Batch stamps(*this);
  ShardOrder& g = Scratch(packets.size());
  PacketInfo p;  // filled in for each packet; cleared once (clearing it costs as much as that)
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Set before the tests so that the early exits below leave the packet marked as decided.
    g.packet[i] = ShardOrder::kDecided;
    if (packets[i].empty() || !PacketInfoOf(views[i], packets[i], p)) {
      verdicts[i] = {false, false};
      continue;
    }
    const bool ported = p.proto == Proto::kTcp || p.proto == Proto::kUdp;
    // For these packets JudgeIn returns before it reaches the tuple states, so they are judged at
    // once and never enter pending.
    if (p.fragment || p.proto == Proto::kIcmp ||
        (blocked_ && ported &&
         blocked_->count(Blocked{p.proto, base::AddrPort(p.dst, p.dst_port)}))) {
      verdicts[i] = JudgeIn(p, stamps);
      continue;
    }
    g.packet[i] = Add(g, TupleOf(p, true));
  }
  if (g.pending.empty()) return;
  g.Group();
  // One shard's tuples, from the outbound lookup (under lock, which is let go after it) on.
  auto decide = [&](std::size_t s, std::unique_lock<std::mutex> lock) {
    const std::uint32_t first = g.begin[s], last = g.begin[s + 1];
    bool missed = false, matched = false;
    {
      // Moving the lock into this block releases the outbound shard at its end, before accepted_
      // is locked, so this step holds no two shard locks at once.
      const std::unique_lock held = std::move(lock);
      for (std::uint32_t k = first; k < last; ++k) {
        Pending& q = g.pending[g.order[k]];
        // Repeats are skipped in each step and take their result from the entry before them at the
        // end.
        if (q.same) continue;
        if (outbound_->HasLocked(q.t, q.hash, stamps.outbound_))
          q.found = Pending::kOutbound;
        else
          missed = true;
      }
    }
    if (missed) {
      missed = false;
      // The shard number is valid here too: both states choose the shard from the same hash.
      const std::unique_lock lock = accepted_->Lock(s);
      for (std::uint32_t k = first; k < last; ++k) {
        Pending& q = g.pending[g.order[k]];
        if (q.same || q.found != Pending::kNowhere) continue;
        if (accepted_->HasLocked(q.t, q.hash, stamps.accepted_))
          q.found = Pending::kAccepted;
        else
          missed = true;
      }
    }
    if (missed) {
      // The rules are matched with no lock held.
      for (std::uint32_t k = first; k < last; ++k) {
        Pending& q = g.pending[g.order[k]];
        if (q.same || q.found != Pending::kNowhere) continue;
        // Each entry left over gets a final answer here, and matched records whether there is
        // anything to store.
        q.found = RuleMatch(q.t) ? Pending::kByRule : Pending::kRefused;
        matched = matched || q.found == Pending::kByRule;
      }
    }
    if (matched) {
      // The lock is taken again just to store the flows a rule let in; a shard with refusals only
      // skips this step.
      std::unique_lock lock = accepted_->Lock(s);
      for (std::uint32_t k = first; k < last; ++k) {
        const Pending& q = g.pending[g.order[k]];
        if (!q.same && q.found == Pending::kByRule)
          accepted_->TouchLocked(lock, q.t, q.hash, stamps.accepted_);
      }
    }
    for (std::uint32_t k = first; k < last; ++k) {
      Pending& q = g.pending[g.order[k]];
      // Going upward, the entry before is already final, so a result travels along a run of any
      // length. A shard's first entry is never marked, so k - 1 stays within the shard.
      if (q.same) q.found = g.pending[g.order[k - 1]].found;
    }
  };
  g.ForEachShard(*outbound_, decide);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (g.packet[i] == ShardOrder::kDecided) continue;
    const Pending& q = g.pending[g.packet[i]];
    const bool ported = q.t.proto == Proto::kTcp || q.t.proto == Proto::kUdp;
    // Gives the same pairs as JudgeIn; a change to one has to be made in the other. The default
    // case is the refusal.
    switch (q.found) {
      case Pending::kOutbound:
        verdicts[i] = {true, false};
        break;
      case Pending::kAccepted:
      case Pending::kByRule:
        verdicts[i] = {true, ported};
        break;
      default:
        verdicts[i] = {false, false};
    }
  }
}

void Filter::RecordOutBatch(std::span<const base::PacketView> views,
                            std::span<const std::span<const std::uint8_t>> packets) const {
  const Batch stamps(*this);
  // No packet needs a result here, so the per-packet list is left empty.
  ShardOrder& g = Scratch(0);
  PacketInfo p;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].empty() || !PacketInfoOf(views[i], packets[i], p)) continue;
    if (p.proto == Proto::kIcmp) {
      // Echo requests go to echo_ straight away; only the outbound_ tuples are worth grouping.
      NoteOut(p, stamps);
      continue;
    }
    Add(g, TupleOf(p, false));
  }
  if (g.pending.empty()) return;
  g.Group();
  g.ForEachShard(*outbound_, [&](std::size_t s, std::unique_lock<std::mutex> lock) {
    for (std::uint32_t k = g.begin[s]; k < g.begin[s + 1]; ++k) {
      const Pending& q = g.pending[g.order[k]];
      // One touch stands for a run of equal tuples, as they would share the same stamp.
      if (!q.same) outbound_->TouchLocked(lock, q.t, q.hash, stamps.outbound_);
    }
  });
}

std::string Filter::ResourceFor(base::Addr src, base::Addr dst, std::uint8_t ip_proto,
                                std::uint16_t port, std::span<const std::string> preferred) const {
  Proto p;
  // 6 and 17 are the IP protocol numbers of TCP and UDP. Other protocols get an empty name.
  if (ip_proto == 6) {
    p = Proto::kTcp;
  } else if (ip_proto == 17) {
    p = Proto::kUdp;
  } else {
    return {};
  }
  const RuleSet& set = RulesFor(src);
  const std::string* best = nullptr;
  std::size_t best_rank = 0;
  // The visitor keeps returning true, unlike the one in FirstMatch: the best name may come from a
  // later rule, so the candidates are gone through to the end.
  set.Candidates(src, dst, [&](std::uint32_t rule) {
    const Rule& r = set.rules[rule];
    if (!PrefixesContain(r.src_ips, src)) return true;
    for (const DstMatch& d : r.dsts) {
      if (d.resource_id.empty() || !MatchesDst(d, p, dst, port)) continue;
      // The position in preferred, lower being better; a name that is not listed gets
      // preferred.size() and ranks after the listed ones.
      const std::size_t rank = static_cast<std::size_t>(
          std::find(preferred.begin(), preferred.end(), d.resource_id) - preferred.begin());
      // With preferred {"b", "a"} and matches "a", "b" and "c", "b" wins with rank 0. Unlisted
      // names tie, and the alphabetically smaller one wins, so the result does not depend on the
      // order of the candidates.
      if (!best || rank < best_rank || (rank == best_rank && d.resource_id < *best)) {
        best = &d.resource_id;
        best_rank = rank;
      }
    }
    return true;
  });
  return best ? *best : std::string();
}

// Builds a rule for one source and one destination address from the entries of a resource that are
// open to src. dst is not compared with their networks: these supply protocols and ports, and the
// result is empty if they disagree about them.
std::optional<Rule> Filter::GrantFor(base::Addr src, base::Addr dst,
                                     std::string_view resource_id) const {
  if (resource_id.empty() || !src.IsValid() || !dst.IsValid() || src.Is4() != dst.Is4())
    return std::nullopt;
  // Members by their exact network, networks in the order first seen.
  std::vector<std::pair<base::Prefix, std::vector<const DstMatch*>>> groups;
  for (const Rule& r : RulesFor(src).rules) {
    if (!PrefixesContain(r.src_ips, src)) continue;
    for (const DstMatch& d : r.dsts) {
      if (d.resource_id != resource_id) continue;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == d.net; });
      if (it == groups.end()) {
        groups.push_back({d.net, {}});
        it = groups.end() - 1;
      }
      it->second.push_back(&d);
    }
  }
  if (groups.empty()) return std::nullopt;
  using Signature = std::set<std::pair<Proto, std::vector<PortRange>>>;
  auto signature = [](const std::vector<const DstMatch*>& members) {
    Signature s;
    // A set, so the order and repeats of members do not matter. The port lists are compared as
    // written: "80,443" and "443,80" count as different.
    for (const DstMatch* m : members) s.insert({m->proto, m->ports});
    return s;
  };
  const Signature first = signature(groups.front().second);
  // If one network of the resource allows TCP 443 and another TCP 22, it is unclear which holds
  // for dst, so no grant is made.
  for (std::size_t i = 1; i < groups.size(); ++i)
    if (signature(groups[i].second) != first) return std::nullopt;
  Rule grant;
  grant.src_ips.push_back(base::Prefix(src, src.BitLen()));
  const base::Prefix host(dst, dst.BitLen());
  // The signatures are equal, so the first group stands for the rest. Each copy keeps its
  // protocol, ports and resource name; only the network shrinks to the single host.
  for (const DstMatch* m : groups.front().second) {
    DstMatch copy = *m;
    copy.net = host;
    grant.dsts.push_back(std::move(copy));
  }
  return grant;
}

// Makes a new filter with the present rules followed by the added ones; this one is unchanged. The
// blocked set is shared, but the flow states start empty, so InheritOutbound is needed to carry
// over open outbound flows.
std::shared_ptr<Filter> Filter::With(std::vector<Rule> rules) const {
  auto next = New({});
  next->v4_->rules = v4_->rules;
  next->v6_->rules = v6_->rules;
  SplitFamily(rules, *next->v4_, *next->v6_);
  // The constructor built the indexes for no rules, so they have to be built again once the rules
  // are in place.
  next->v4_->Build();
  next->v6_->Build();
  next->blocked_ = blocked_;
  return next;
}

// Shares the states with prev rather than copying them, so what either filter records is seen by
// both. accepted_ is left out on purpose of effect: inbound flows must pass this filter's own
// rules again.
void Filter::InheritOutbound(const Filter& prev) {
  outbound_ = prev.outbound_;
  echo_ = prev.echo_;
}

}  // namespace corvane::filter
