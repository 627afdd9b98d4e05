#pragma once
// The stateful packet filter: what peers may send into this device and the networks behind
// it. Built from the network map's textual rules; admits what a rule admits plus return
// traffic of the flows this device sent on. It has no clock: flow state is bounded by size
// (least recently used tuples leave first), never by time.
//
//   auto [rules, errs] = filter::ParseRules(specs);   // bad rules skipped, errors returned
//   auto f = filter::New(std::move(rules));
//   f->Block(blocked);                                // before publishing it
//   f->RecordOut(outgoingPacket);                     // packets this device sends
//   auto [allowed, byRule] = f->CheckInWithRule(incomingPacket);
//
// Rules and the block set never change once a Filter is published; With builds a new one.
// The flow states are shared objects with their own locks (one per shard of tuples), so a later
// filter may keep the
// outbound state of the one it replaces (InheritOutbound).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/packet_view.h"

namespace corvane::filter {

// The protocol of a rule destination; for a parsed packet Any stands for every IP protocol
// other than TCP, UDP, ICMP and ICMPv6.
enum class Proto : std::uint8_t { kAny = 0, kTcp = 1, kUdp = 2, kIcmp = 3 };

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
  friend auto operator<=>(const PortRange&, const PortRange&) = default;
};

// Rules as the network map gives them.
struct DstPortSpec {
  std::string resource_id;
  std::string net;    // an address or a CIDR prefix
  std::string ports;  // "*", or "80", "80,443", "8000-8100" lists
  std::string proto;  // "", "tcp", "udp", "icmp"
};

struct RuleSpec {
  std::vector<std::string> src_ips;
  std::vector<DstPortSpec> dst_ports;
};

// Compiled rules: prefixes masked.
struct DstMatch {
  std::string resource_id;
  base::Prefix net;
  std::vector<PortRange> ports;
  filter::Proto proto = filter::Proto::kAny;
  friend bool operator==(const DstMatch&, const DstMatch&) = default;
};

struct Rule {
  std::vector<base::Prefix> src_ips;
  std::vector<DstMatch> dsts;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// A TCP or UDP destination that no rule and no return traffic may reach.
struct Blocked {
  filter::Proto proto = filter::Proto::kAny;
  base::AddrPort dst;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

struct BlockedHash {
  std::size_t operator()(const Blocked& b) const noexcept {
    return b.dst.Hash() ^ (static_cast<std::size_t>(b.proto) * 0x9e3779b97f4a7c15ull);
  }
};

// Each spec on its own: a failing spec gives "rule[<index>]: <cause>" and no rule.
std::pair<std::vector<Rule>, std::vector<base::Error>> ParseRules(std::span<const RuleSpec> specs);

// The pieces of a rule text, exposed for their own tests.
base::Result<base::Prefix> ParsePrefixOrAddr(std::string_view text);
base::Result<std::vector<PortRange>> ParsePorts(std::string_view text);
base::Result<filter::Proto> ParseProto(std::string_view text);

// A flow seen from this device's side: for ICMP localPort holds the echo identifier.
struct FlowTuple {
  filter::Proto proto = filter::Proto::kAny;
  base::Addr local_addr, remote_addr;
  std::uint16_t local_port = 0, remote_port = 0;
  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
  std::uint32_t Hash() const noexcept {
    std::uint64_t h = local_addr.Hash() * 31 + remote_addr.Hash();
    h ^= (std::uint64_t{local_port} << 24 | std::uint64_t{remote_port} << 8 |
          static_cast<std::uint64_t>(proto)) *
         0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
};

class FlowState;
struct PacketInfo;
class RuleSet;

class Filter {
 public:
  // Use New.
  struct Token {};
  Filter(Token, std::vector<Rule> rules);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Sets the block set to exactly these entries (none blocks nothing). Only before the
  // filter is published.
  void Block(std::span<const Blocked> entries);

  // The admission decision for a packet from the tunnel, and whether it is a TCP or UDP
  // packet of a flow a rule admitted (now or earlier) rather than return traffic.
  std::pair<bool, bool> CheckInWithRule(std::span<const std::uint8_t> packet) const;
  // The same for a packet whose headers the caller parsed already.
  std::pair<bool, bool> CheckInWithRule(const base::PacketView& view,
                                        std::span<const std::uint8_t> packet) const;
  bool CheckIn(std::span<const std::uint8_t> packet) const { return CheckInWithRule(packet).first; }
  // Notes a packet this device sends into the tunnel.
  void RecordOut(std::span<const std::uint8_t> packet) const;
  void RecordOut(const base::PacketView& view, std::span<const std::uint8_t> packet) const;

  // One recency stamp of each flow state for a batch of packets, so that a batch ticks the
  // states' clocks once instead of once per packet (the packets of a batch count as used at
  // the same moment). Each packet still takes only its own tuple's shard lock.
  class Batch {
   public:
    explicit Batch(const Filter& f);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class Filter;
    Batch() = default;  // no stamps: each call ticks for itself
    std::uint64_t outbound_ = 0, echo_ = 0, accepted_ = 0;
    // The flow of the previous TCP/UDP packet judged or recorded with this batch: a run of one
    // flow's packets looks the states up once.
    mutable FlowTuple last_in_, last_out_;
    mutable std::pair<bool, bool> last_verdict_;
    mutable bool has_last_in_ = false, has_last_out_ = false;
  };
  std::pair<bool, bool> CheckInWithRule(const Batch& batch, const base::PacketView& view,
                                        std::span<const std::uint8_t> packet) const;
  void RecordOut(const Batch& batch, const base::PacketView& view,
                 std::span<const std::uint8_t> packet) const;

  // A batch at once, as the calls above would judge or record its packets one by one with a
  // Batch: views[i] is the parsed view of packets[i] (an empty packet is refused and not
  // recorded). The flow states are visited shard by shard, so that each shard's lock is taken
  // a few times per batch instead of once or more per packet, and never while rules are
  // matched.
  void CheckInBatch(std::span<const base::PacketView> views,
                    std::span<const std::span<const std::uint8_t>> packets,
                    std::span<std::pair<bool, bool>> verdicts) const;
  void RecordOutBatch(std::span<const base::PacketView> views,
                      std::span<const std::span<const std::uint8_t>> packets) const;

  // The resource a TCP or UDP flow from src to dst:port belongs to: the lowest position in
  // preferred wins, then the id that sorts first; empty when no rule names one.
  std::string ResourceFor(base::Addr src, base::Addr dst, std::uint8_t ip_proto, std::uint16_t port,
                          std::span<const std::string> preferred) const;
  // The narrow rule that lets src reach dst as the rules let it reach resource_id, when all of
  // the resource's networks agree on protocols and ports.
  std::optional<Rule> GrantFor(base::Addr src, base::Addr dst, std::string_view resource_id) const;

  // A new filter: these rules after the receiver's, the receiver's block set, new flow
  // states (follow with InheritOutbound to keep return traffic flowing).
  std::shared_ptr<Filter> With(std::vector<Rule> rules) const;
  // Shares prev's outbound and echo state; the accepted state stays this filter's own.
  void InheritOutbound(const Filter& prev);

  // Rules of each family as compiled.
  const std::vector<Rule>& Matches4() const;
  const std::vector<Rule>& Matches6() const;

 private:
  friend class FilterTestAccess;
  bool RuleMatch(const PacketInfo& p) const;
  // The same for an inbound packet of this flow.
  bool RuleMatch(const FlowTuple& inbound) const;
  // stamps: the batch's, or none (each state ticks for the call).
  bool IcmpSessionHit(const PacketInfo& p, const Batch& stamps) const;
  std::pair<bool, bool> JudgeIn(const PacketInfo& p, const Batch& stamps) const;
  void NoteOut(const PacketInfo& p, const Batch& stamps) const;
  const RuleSet& RulesFor(base::Addr src) const;

  std::unique_ptr<RuleSet> v4_, v6_;
  std::shared_ptr<FlowState> outbound_, echo_, accepted_;
  std::shared_ptr<const std::unordered_set<Blocked, BlockedHash>> blocked_;
};

std::shared_ptr<Filter> New(std::vector<Rule> rules);

inline constexpr std::size_t kOutboundCapacity = 512;
inline constexpr std::size_t kEchoCapacity = 128;
inline constexpr std::size_t kAcceptedCapacity = 512;

}  // namespace corvane::filter
