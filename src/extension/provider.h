#pragma once
// The packet-tunnel provider's data path: the channel to the daemon and the pumps between the
// TUN and it.
//
// A start hands the daemon one end of a Unix datagram socket pair over <shared>/ext_ctrl.sock
// (one byte with the descriptor: 0, or the virtio-net format the TUN offers), keeps the other
// end and pumps packets both ways, one packet per datagram (channel_pumps.h). After the
// hand-over the control connection carries at most the daemon's one answer byte; its end
// means the daemon dropped the channel, and a new one is built. Eleven drops in a row, each of
// a channel that lived under 30 s, end the tunnel.
//
//   PacketTunnelProvider provider(*rt, {.clear_network_settings = clear, .cancel_tunnel = cancel});
//   if (auto err = provider.Start(std::move(tun))) ...;   // err's text: a TunnelError's
//   provider.Stop();
//
// Setup, rebuilds and the control watch are tasks on the runtime's loop; the two pumps are
// data plane and run on threads of their own (one reader of the TUN per start, one reader of
// the channel per channel).

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "base/error.h"
#include "base/format.h"
#include "extension/channel_state.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::extension {

// An IPv4 or IPv6 TCP SYN the read pump saw going into the tunnel: a new outbound connection.
struct OutboundSyn {
  bool v6 = false;
  std::uint8_t src[16] = {}, dst[16] = {};  // the first 4 bytes for IPv4
  std::uint16_t sport = 0, dport = 0;
};

// The SYN of a connection into the overlay (100.64.0.0/10, fd48:e067:47b4::/48), or none.
bool ParseOverlaySyn(const std::uint8_t* packet, std::size_t len, OutboundSyn& out);

class PacketTunnelProvider {
 public:
  static constexpr base::Duration kStartBudget = std::chrono::seconds(15);
  static constexpr base::Duration kRebuildBudget = std::chrono::seconds(90);
  static constexpr base::Duration kShortLived = std::chrono::seconds(30);
  static constexpr std::int64_t kMaxConsecutiveDrops = 10;

  struct Hooks {
    // Clears the interface's network settings and calls done (whatever the result).
    std::function<void(std::function<void()> done)> clear_network_settings;
    // Ends the tunnel with the error as its reason.
    std::function<void(base::Error)> cancel_tunnel;
    // Told of each new outbound overlay connection, on the read pump's thread: must not block.
    std::function<void(const OutboundSyn&)> on_syn;
  };

  // rt runs setup, rebuilds and the control watch; it must outlive the provider.
  PacketTunnelProvider(base::Runtime& rt, Hooks hooks);
  // Stops and waits for every task and pump.
  ~PacketTunnelProvider();
  PacketTunnelProvider(const PacketTunnelProvider&) = delete;
  PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

  // A new start on tun (owned from now on): the first channel within the start budget, then
  // the read pump. Blocks; call it off the loop. A failed start leaves the tunnel stopped.
  base::Error Start(int tun);
  // The same without waiting: the start's result arrives through the future. A Stop after
  // this returns ends that very start.
  std::future<base::Error> StartAsync(int tun);
  // Ends the start: channel torn down, pumps and watch end on their own. A start waiting for
  // the daemon between its connect attempts ends at once, with the last attempt's error.
  void Stop();

  ProviderState& State();

  struct Impl;  // shared with the tasks in the .cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::extension
