#pragma once
// The one handle through which the tunnel engine runs the WireGuard device: create it with
// the node's key and port, add, replace, re-point and remove peers, probe an endpoint,
// rebind, read the listen port and per-peer statistics back, close.
//
//   auto sink = wire::NewSinkBind(std::make_shared<conn::StdNetBind>());
//   auto dev = wire::Device::NewDevice(tun, 41641, sink, key);   // up, bind open
//   (*dev)->AddPeer(peerKey, "192.0.2.1:51820", {"100.64.0.2/32"});
//   auto stats = (*dev)->PeerStats();                            // hex key -> PeerStats
//
// Every change is one configuration text handed to the device (see config.h for the texts);
// reads parse the device's state text. The wrapper keeps no peer table, no lock and no task:
// the device serialises configuration and reads, so any thread may call any method.
// Errors name a peer by the first 8 hex characters of its key.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"
#include "wireguard/wire/config.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::wireguard::wire {

struct DeviceOptions {
  // Passed to the WireGuard device (timer queue, worker count); defaults suit the daemon.
  device::Device::Options device;
};

class Device {
 public:
  // Every added peer keeps this persistent keepalive.
  static constexpr int kPersistentKeepaliveSeconds = 25;

  // Creates the device on tun_device and bind (a new StdNetBind when null), sets the key and
  // listen_port and brings it up. When listen_port is taken (EADDRINUSE) it logs
  // "wireguard.listen_port.unavailable" and lets the system pick a port instead. On failure
  // the device is closed, and with it tun_device and bind; the error keeps the socket's error
  // testable (IsErrno(EADDRINUSE)).
  static base::Result<std::unique_ptr<Device>> NewDevice(
      std::shared_ptr<tun::Device> tun_device, std::uint16_t listen_port,
      std::shared_ptr<conn::Bind> bind, const PrivateKey& private_key,
      const DeviceOptions& options = DeviceOptions{});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The port the bind listens on.
  base::Result<std::uint16_t> ListenPort();
  // Adds the peer, or adds allowed_ips to an existing one (none is removed); sets endpoint
  // when not empty and the 25 s keepalive.
  base::Error AddPeer(const PublicKey& key, std::string_view endpoint,
                      std::span<const std::string> allowed_ips);
  // Points a known peer at endpoint; an unknown key is no error and changes nothing.
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint);
  // Sends one handshake initiation to endpoint without changing the peer's endpoint.
  base::Error ProbeEndpoint(const PublicKey& key, std::string_view endpoint);
  // Removing an unknown key is no error.
  base::Error RemovePeer(const PublicKey& key);
  // Replaces a known peer's allowed IPs, and its endpoint when one is given (an empty one
  // keeps the current endpoint); an unknown key is no error and changes nothing.
  base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                          std::span<const std::string> allowed_ips);
  // Closes and reopens the bind on the current port.
  base::Error Rebind();
  // Closes the device, its tunnel device and its bind. Idempotent.
  void Close();
  // Statistics of every peer, keyed by the peer's hex key, with the sink bind's refused-send
  // counts when the bind is a SinkBind.
  base::Result<PeerStatsMap> PeerStats();

  // The WireGuard device itself, for reading its state in tests and diagnostics.
  device::Device& WireGuard() { return *dev_; }

 private:
  Device(std::unique_ptr<device::Device> dev, std::shared_ptr<SinkBind> sink)
      : dev_(std::move(dev)), sink_(std::move(sink)) {}

  std::unique_ptr<device::Device> dev_;
  std::shared_ptr<SinkBind> sink_;  // null when the bind is not a SinkBind
};

}  // namespace corvane::wireguard::wire
