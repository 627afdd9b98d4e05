#pragma once
// The bind the tunnel engine hands to the WireGuard device: it wraps another bind (a
// StdNetBind) and adds what the engine needs on the shared WireGuard socket.
//
//   auto sink = wire::NewSinkBind(std::make_shared<conn::StdNetBind>());
//   auto dev = wire::Device::NewDevice(tun, port, sink, key);   // the device opens the bind
//   auto reply = sink->STUNExchange(ctx, request, server);      // STUN over the WG socket
//   sink->InjectInbound(datagram, "192.0.2.7:41641");           // relayed traffic
//
// - STUN binding responses are taken out of the received batches and handed to the
//   STUNExchange waiting for their transaction id; the device never sees them.
// - Injected datagrams reach the device through one extra receive function, as if read from
//   the socket: the device authenticates them like any other.
// - Sends the system refuses (EPERM, EACCES: a firewall) are counted per destination, and
//   Device::PeerStats reports the counts of each peer's endpoint.
//
// Three locks, each guarding its own fields and never held while another is taken; neither
// blocking wait (the injection receive function, STUNExchange) holds one.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "stun/message.h"
#include "wireguard/conn/conn.h"
#include "wireguard/wire/config.h"

namespace corvane::wireguard::wire {

class SinkBind final : public conn::Bind {
 public:
  // Injected datagrams waiting for the device; more are dropped.
  static constexpr std::size_t kInjectQueueSize = 256;
  // From this many destinations on, a new one first prunes records older than kSendFailureMaxAge.
  static constexpr std::size_t kSendFailurePruneAt = 64;
  static constexpr base::Duration kSendFailureMaxAge = std::chrono::minutes(10);

  // clock times the refusal records (tests pass a manual one).
  explicit SinkBind(std::shared_ptr<conn::Bind> inner, base::Clock& clock = base::RealClock());
  ~SinkBind() override;
  SinkBind(const SinkBind&) = delete;
  SinkBind& operator=(const SinkBind&) = delete;

  // The Bind contract. Open returns inner's receive functions, each behind the STUN filter,
  // then one function that hands over injected datagrams, one per call.
  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override;
  base::Result<conn::Opened> Open(std::uint16_t port) override;
  base::Result<conn::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  // Sends through inner; EPERM or EACCES is counted for the endpoint and still returned.
  base::Error Send(conn::Buffers bufs, const conn::Endpoint& ep) override;
  base::Error SetMark(std::uint32_t mark) override { return inner_->SetMark(mark); }

  // Sends one STUN request (at least the 20-byte header) from the WireGuard socket and waits
  // for the reply with the same transaction id, or for ctx (which bounds the wait; there is
  // no retry here). Errors: "stun request too short", "parse stun server: ...", "send stun
  // request: ..." or ctx's own error.
  base::Result<std::vector<std::uint8_t>> STUNExchange(const base::Context& ctx,
                                                       std::span<const std::uint8_t> request,
                                                       base::AddrPort server);
  // Queues a copy of datagram for the device as if it came from endpoint. Errors: "parse
  // endpoint: ..." and "sink bind: not open"; a full queue drops the datagram silently.
  base::Error InjectInbound(std::span<const std::uint8_t> datagram, std::string_view endpoint);

  // Sets each peer's SendFailures from the refusals recorded for its endpoint.
  void MergeSendFailures(PeerStatsMap& stats) const;
  // Destinations with a refusal record.
  std::size_t SendFailureDestinations() const;

  const std::shared_ptr<conn::Bind>& Inner() const { return inner_; }

 private:
  struct Injected {
    std::vector<std::uint8_t> data;
    conn::Endpoint ep;
  };
  using InjectQueue = base::BoundedQueue<Injected>;
  using ReplyQueue = base::BoundedQueue<std::vector<std::uint8_t>>;
  using TxID = stun::TxID;
  struct SendFailure {
    std::uint64_t count = 0;
    base::MonoTime last_at{};
  };

  conn::ReceiveFunc FilterSTUN(conn::ReceiveFunc inner);
  static conn::ReceiveFunc InjectionReceiver(std::shared_ptr<InjectQueue> queue);
  void DeliverSTUN(std::span<const std::uint8_t> reply);
  void RecordRefusal(const conn::Endpoint& ep);

  const std::shared_ptr<conn::Bind> inner_;
  base::Clock& clock_;

  std::mutex mu_;
  // This open's injected datagrams; closing it is the "done" signal. Null while closed.
  std::shared_ptr<InjectQueue> queue_;

  mutable std::mutex fail_mu_;
  std::unordered_map<base::AddrPort, SendFailure> send_failures_;

  std::mutex stun_mu_;
  std::map<TxID, std::shared_ptr<ReplyQueue>> stun_waiters_;
};

std::shared_ptr<SinkBind> NewSinkBind(std::shared_ptr<conn::Bind> inner);

}  // namespace corvane::wireguard::wire
