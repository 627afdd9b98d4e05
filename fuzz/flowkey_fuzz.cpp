// The packet parsers of the data path on bytes from peers: the parsed view the tunnel's stages
// share, the flow key read from it (both directions must agree and never read past the
// packet) and the packet filter's reading of it behind CheckInWithRule and RecordOut.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "filter/filter.h"
#include "filter/packets.h"
#include "tunnel/access.h"
#include "tunnel/flowkey.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

filter::Filter& TheFilter() {
  static const std::shared_ptr<filter::Filter> kF = [] {
    std::vector<filter::RuleSpec> specs = {
        {{"10.0.0.0/8", "fd00::/8"},
         {{"r", "0.0.0.0/0", "22,80-90", "tcp"}, {"", "::/0", "*", ""}}},
        {{"0.0.0.0/0"}, {{"", "10.1.0.0/16", "*", "icmp"}, {"s", "10.2.0.0/16", "53", "udp"}}},
    };
    auto [rules, errs] = filter::ParseRules(specs);
    return filter::New(std::move(rules));
  }();
  return *kF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> p(data, size);
  const auto tx = tunnel::ParseFlowKey(p, true);
  const auto rx = tunnel::ParseFlowKey(p, false);
  Check(tx.ok == rx.ok);
  if (!tx.ok) {
    Check(tx.key == tunnel::FlowKey{} && tx.meta.size == 0);
  } else {
    Check(tx.key.local_addr == rx.key.remote_addr && tx.key.remote_addr == rx.key.local_addr);
    Check(tx.key.local_port == rx.key.remote_port && tx.key.remote_port == rx.key.local_port);
    Check(tx.key.proto == rx.key.proto && tx.key.echo_id == rx.key.echo_id);
    Check(static_cast<std::size_t>(tx.meta.size) == size);
    // IPv4 packets give 4-byte addresses; an IPv6 packet keeps what it carries, also the
    // IPv4-mapped form.
    Check(tx.key.local_addr.Is4() == ((data[0] >> 4) == 4) &&
          tx.key.remote_addr.Is4() == tx.key.local_addr.Is4());
    if (tx.meta.fragment)
      Check(tx.key.local_port == 0 && tx.key.remote_port == 0 && tx.key.echo_id == 0);
    if (tx.meta.has_flags) Check(tx.key.proto == 6);
  }
  // The parsed view the stages share: what the access recorder reads from it is what the
  // bytes say, and its offsets stay inside the packet.
  const base::PacketView v = base::ParsePacketView(p);
  Check(tunnel::PacketDestination(v) == tunnel::PacketDestination(p));
  if (v.ok) Check(v.l4_offset <= size && v.size == size);
  filter::Filter& f = TheFilter();
  f.RecordOut(p);
  (void)f.CheckInWithRule(p);
  return 0;
}

// Seeds for the replay program: one of each shape the parsers branch on.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  namespace pkt = testpkt;
  std::vector<std::vector<std::uint8_t>> s = {
      pkt::TCP("10.0.0.1", 1000, "10.2.0.1", 22, pkt::kSyn, 10),
      pkt::UDP("10.0.0.1", 1000, "10.2.0.1", 53, 30),
      pkt::Echo("10.0.0.1", "10.1.0.1", true, 5, pkt::ProbeData()),
      pkt::Echo("fd00::1", "fd00::2", false, 5, pkt::ProbeData()),
      pkt::ICMPError("10.1.0.1", "10.0.0.1", pkt::TCP("10.0.0.1", 1, "10.1.0.1", 2, pkt::kSyn)),
      pkt::ICMPError("fd00::2", "fd00::1", pkt::Echo("fd00::1", "fd00::2", true, 9)),
      pkt::IP("10.0.0.1", "10.2.0.1", 17, pkt::UDPHeader(1, 53, 20), 0x2000, 7),
      pkt::IP("10.0.0.1", "10.2.0.1", 17, pkt::Bytes(16, 1), 0x0003, 7),
      pkt::IPv6WithExt("fd00::1", "fd00::2", {pkt::DestOpts(), pkt::FragmentHeader(0, true, 3)}, 6,
                       pkt::TCPHeader(1, 22, pkt::kAck)),
      pkt::IPv6WithExt("fd00::1", "fd00::2", {pkt::FragmentHeader(2, false, 3), pkt::DestOpts()},
                       17, pkt::UDPHeader(1, 2)),
      pkt::IPv6WithExt("fd00::1", "fd00::2",
                       {pkt::DestOpts(), pkt::DestOpts(), pkt::DestOpts(), pkt::DestOpts()}, 58,
                       pkt::EchoMessage(128, 1)),
      pkt::IP("10.0.0.1", "10.2.0.1", 47, pkt::Bytes(4, 0)),
  };
  return s;
}
