#pragma once
// The in-tunnel DNS hook: a tunnel-device stage that takes IPv4/UDP queries to the DNS
// server's address (100.127.53.53, port 53) out of what is read from the device below, has a
// DNSResponder answer each as a task on the event loop, and writes the answer back into that
// device as a complete IPv4/UDP packet. Everything else passes through unchanged.
//
//   auto dns = std::make_shared<DNSTUN>(rt, tun_device, ctx, responder, kDNSInFlightLimit);
//   ... the stages above read from dns ...
//   dns->WaitAnswers();   // after ctx has ended: the answer tasks are done
//
// The reading thread never waits on DNS: with kDNSInFlightLimit answers in flight, a further
// query is dropped (neither answered nor passed on).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "tunnel/stages.h"
#include "wireguard/tun/tun.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::tunnel {

// Answers one DNS query message; nullopt (or an empty message) sends no reply. Awaited on the
// event loop by the query's own task, from many tasks at once: an answer that must wait (an
// upstream lookup) suspends that task and holds no loop thread. It ends when ctx ends.
using DNSResponder = std::function<boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>(
    base::Context ctx, std::vector<std::uint8_t> query)>;
// A responder from a function that answers at once (stubs and tests).
using DNSAnswerNow = std::function<std::optional<std::vector<std::uint8_t>>(
    const base::Context& ctx, std::span<const std::uint8_t> query)>;
DNSResponder RespondNow(DNSAnswerNow answer);

// The DNS server's own address inside the tunnel.
inline constexpr base::Addr kDNSServerAddr = base::Addr::From4({100, 127, 53, 53});
inline constexpr std::uint16_t kDNSPort = 53;
// Answers in flight per hook.
inline constexpr int kDNSInFlightLimit = 64;
// Replies must fit one packet of the tunnel's MTU.
inline constexpr std::size_t kDNSReplyMTU = 1420;

// One intercepted query.
struct DnsQuery {
  std::vector<std::uint8_t> payload;  // a copy of the UDP payload
  base::Addr src_addr;                // the client's IPv4 address
  std::uint16_t src_port = 0;         // the client's UDP port
};

class DNSTUN final : public WrappingTUN {
 public:
  // responder may be empty: then every packet passes through. The answers run on rt's loop,
  // which must outlive the hook.
  DNSTUN(base::Runtime& rt, std::shared_ptr<wireguard::tun::Device> inner, base::Context ctx,
         DNSResponder responder, int in_flight_limit);
  ~DNSTUN() override;

  // Reads a batch below and returns it without the queries, the kept packets moved to the
  // front in their order (copied into the buffers the queries left), with the read's error.
  wireguard::tun::IOResult ReadViews(int queue, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset,
                                     std::span<base::PacketView> views) override;

  // Blocks until every answer task has ended (they end when their responder returns). Not on
  // a loop thread.
  void WaitAnswers();
  // Answers running now.
  int InFlight() const;

  // What the answer tasks share with the hook (dns_tun.cpp).
  struct Shared;

 private:
  void AnswerAsync(std::vector<std::uint8_t> payload, base::Addr addr, std::uint16_t port,
                   std::size_t offset);

  std::shared_ptr<Shared> shared_;
  // The answers; destroyed (and waited for) first.
  std::unique_ptr<base::TaskGroup> tasks_;
};

// The query in packet (an IPv4/UDP datagram to kDNSServerAddr port 53, not a fragment, with
// consistent lengths), or nullopt. Reads only header bytes unless it accepts the packet.
std::optional<DnsQuery> ExtractDNSQuery(std::span<const std::uint8_t> packet);

// The IPv4/UDP reply from kDNSServerAddr:53 to addr:port carrying answer, placed at offset
// in a new buffer (the bytes before it zero). An empty answer gives nullopt. An answer that
// does not fit one packet of kDNSReplyMTU is replaced by a truncated reply built from query:
// the answer's header (or the query's) with TC set and only the question section, so the
// client retries over TCP instead of waiting for an answer that never comes.
std::optional<std::vector<std::uint8_t>> BuildDNSReplyPacket(std::span<const std::uint8_t> query,
                                                             base::Addr addr, std::uint16_t port,
                                                             std::size_t offset,
                                                             std::span<const std::uint8_t> answer);

// The truncated form of answer described above; nullopt when neither message has a header.
std::optional<std::vector<std::uint8_t>> TruncatedDNSAnswer(std::span<const std::uint8_t> query,
                                                            std::span<const std::uint8_t> answer);

// The UDP checksum over IPv4 (RFC 768) of segment (header with a zero checksum field, then
// payload); 0 comes out as 0xffff.
std::uint16_t ChecksumUDP(std::span<const std::uint8_t> segment, base::Addr src, base::Addr dst);
// The IPv4 header checksum of header (its checksum field zero).
std::uint16_t ChecksumIPv4Header(std::span<const std::uint8_t> header);

}  // namespace corvane::tunnel
