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
// The flow states are shared objects with their own locks, so a later filter may keep the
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
enum class Proto : std::uint8_t { Any = 0, TCP = 1, UDP = 2, ICMP = 3 };

struct PortRange {
  std::uint16_t First = 0;
  std::uint16_t Last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
  friend auto operator<=>(const PortRange&, const PortRange&) = default;
};

// Rules as the network map gives them.
struct DstPortSpec {
  std::string ResourceID;
  std::string Net;    // an address or a CIDR prefix
  std::string Ports;  // "*", or "80", "80,443", "8000-8100" lists
  std::string Proto;  // "", "tcp", "udp", "icmp"
};

struct RuleSpec {
  std::vector<std::string> SrcIPs;
  std::vector<DstPortSpec> DstPorts;
};

// Compiled rules: prefixes masked.
struct DstMatch {
  std::string ResourceID;
  base::Prefix Net;
  std::vector<PortRange> Ports;
  filter::Proto Proto = filter::Proto::Any;
  friend bool operator==(const DstMatch&, const DstMatch&) = default;
};

struct Rule {
  std::vector<base::Prefix> SrcIPs;
  std::vector<DstMatch> Dsts;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// A TCP or UDP destination that no rule and no return traffic may reach.
struct Blocked {
  filter::Proto Proto = filter::Proto::Any;
  base::AddrPort Dst;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

struct BlockedHash {
  std::size_t operator()(const Blocked& b) const noexcept {
    return b.Dst.Hash() ^ (static_cast<std::size_t>(b.Proto) * 0x9e3779b97f4a7c15ull);
  }
};

// Each spec on its own: a failing spec gives "rule[<index>]: <cause>" and no rule.
std::pair<std::vector<Rule>, std::vector<base::Error>> ParseRules(std::span<const RuleSpec> specs);

// The pieces of a rule text, exposed for their own tests.
base::Result<base::Prefix> parsePrefixOrAddr(std::string_view text);
base::Result<std::vector<PortRange>> parsePorts(std::string_view text);
base::Result<filter::Proto> parseProto(std::string_view text);

class FlowState;
struct PacketInfo;
class RuleSet;

class Filter {
 public:
  // Use New.
  struct token {};
  Filter(token, std::vector<Rule> rules);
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

  // Holds the flow states' locks for a batch of packets, so that each packet judged or
  // recorded with it takes no lock of its own. Hold it only around such calls, one at a
  // time per thread.
  class Batch {
   public:
    explicit Batch(const Filter& f);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    const Filter& f_;
  };
  std::pair<bool, bool> CheckInWithRule(const Batch& batch, const base::PacketView& view,
                                        std::span<const std::uint8_t> packet) const;
  void RecordOut(const Batch& batch, const base::PacketView& view,
                 std::span<const std::uint8_t> packet) const;

  // The resource a TCP or UDP flow from src to dst:port belongs to: the lowest position in
  // preferred wins, then the id that sorts first; empty when no rule names one.
  std::string ResourceFor(base::Addr src, base::Addr dst, std::uint8_t ipProto, std::uint16_t port,
                          std::span<const std::string> preferred) const;
  // The narrow rule that lets src reach dst as the rules let it reach resourceID, when all of
  // the resource's networks agree on protocols and ports.
  std::optional<Rule> GrantFor(base::Addr src, base::Addr dst, std::string_view resourceID) const;

  // A new filter: these rules after the receiver's, the receiver's block set, new flow
  // states (follow with InheritOutbound to keep return traffic flowing).
  std::shared_ptr<Filter> With(std::vector<Rule> rules) const;
  // Shares prev's outbound and echo state; the accepted state stays this filter's own.
  void InheritOutbound(const Filter& prev);

  // Rules of each family as compiled.
  const std::vector<Rule>& matches4() const;
  const std::vector<Rule>& matches6() const;

 private:
  friend class FilterTestAccess;
  bool ruleMatch(const PacketInfo& p) const;
  // locked: the caller holds the flow states' locks (a Batch).
  bool icmpSessionHit(const PacketInfo& p, bool locked) const;
  std::pair<bool, bool> checkIn(const PacketInfo& p, bool locked) const;
  void recordOut(const PacketInfo& p, bool locked) const;
  const RuleSet& rulesFor(base::Addr src) const;

  std::unique_ptr<RuleSet> v4_, v6_;
  std::shared_ptr<FlowState> outbound_, echo_, accepted_;
  std::shared_ptr<const std::unordered_set<Blocked, BlockedHash>> blocked_;
};

std::shared_ptr<Filter> New(std::vector<Rule> rules);

inline constexpr std::size_t kOutboundCapacity = 512;
inline constexpr std::size_t kEchoCapacity = 128;
inline constexpr std::size_t kAcceptedCapacity = 512;

}  // namespace corvane::filter
