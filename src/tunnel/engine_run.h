#pragma once
// The state of the engine's one run: whether it was claimed, the running WireGuard device as
// the rest of the engine reads it (configurer, statistics reader, sink), the listen port it
// bound, and the IPv6 overlay prefix asked for the run.
//
// It owns one lock, held only to copy or swap a field: no other lock is taken under it, so
// callers may hold theirs (the peer set's, the relay paths' bindings'). The listen-port hook is
// called with it released, after the new port is readable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"

namespace corvane::wireguard::wire {
class SinkBind;
}

namespace corvane::tunnel {

class DeviceConfigurer;
class PeerStatsReader;

// The part of the running WireGuard device that tells its bound port.
class ListenPortReader {
 public:
  virtual ~ListenPortReader() = default;
  virtual base::Result<std::uint16_t> ListenPort() = 0;
};

class EngineRun {
 public:
  // requested_port: the port the configuration asks for; it stands in for the bound one when
  // the device cannot tell it, and BoundListenPort gives it while none is published.
  explicit EngineRun(std::uint16_t requested_port);
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // True for the first caller only: an engine runs once.
  bool Claim();

  // Called with each listen port that differs from the one last reported (0 when the port is
  // cleared); may be replaced at any time (null: none).
  void SetListenPortChangeCallback(std::function<void(std::uint16_t)> hook);

  // The device peers are configured on, and the one peer statistics are read from; null while
  // none is published. ClearDevice drops both.
  void PublishDevice(std::shared_ptr<DeviceConfigurer> dev);
  void PublishPeerStatsReader(std::shared_ptr<PeerStatsReader> reader);
  void ClearDevice();
  std::shared_ptr<DeviceConfigurer> Device() const;
  std::shared_ptr<PeerStatsReader> StatsReader() const;

  // The running WireGuard sink; null while none is published.
  void PublishSink(std::shared_ptr<wireguard::wire::SinkBind> sink);
  void ClearSink();
  std::shared_ptr<wireguard::wire::SinkBind> Sink() const;

  // Reads dev's port (the requested one when that fails) and publishes it; ClearListenPort
  // publishes 0. Either reports a port that differs from the last reported one.
  void PublishListenPort(ListenPortReader& dev);
  void ClearListenPort();
  // After dev's transport was bound again: publishes its port as PublishListenPort does, but
  // only while dev is still the published device (a run that ended meanwhile has cleared its
  // port for good). True when the published port changed.
  bool RepublishListenPort(const std::shared_ptr<DeviceConfigurer>& dev, ListenPortReader& reader);
  // The published port; 0 when none.
  std::uint16_t ListenPort() const;
  // The published port, else the requested one.
  std::uint16_t BoundListenPort() const;

  // Keeps the IPv6 overlay prefix text names; text that does not parse is ignored.
  void SetLocalIPv6(std::string_view text);
  // The last prefix kept; none before the first. Reading leaves it in place.
  std::optional<base::Prefix> LocalIPv6() const;

 private:
  // The port reader tells, else the requested one.
  std::uint16_t ReadPort(ListenPortReader& dev) const;
  // Publishes port and reports it when it differs from the last one reported; with only_for,
  // only while that is the published device. True when the published port changed.
  bool SetListenPort(std::uint16_t port, const DeviceConfigurer* only_for = nullptr);

  const std::uint16_t requested_port_;
  std::atomic<bool> claimed_{false};
  base::AtomicSharedPtr<const std::function<void(std::uint16_t)>> on_listen_port_change_;

  mutable std::mutex mu_;
  std::shared_ptr<DeviceConfigurer> dev_;
  std::shared_ptr<PeerStatsReader> stats_reader_;
  std::shared_ptr<wireguard::wire::SinkBind> sink_;
  std::uint16_t listen_port_ = 0;
  std::uint16_t last_reported_port_ = 0;
  std::optional<base::Prefix> local_v6_;
};

}  // namespace corvane::tunnel
