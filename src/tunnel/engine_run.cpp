/*
 * Holds what one engine run publishes for other threads to read, handing out shared pointers and
 * values copied under mu_. Port changes all pass through SetListenPort, which updates the state
 * under the lock and calls the hook after releasing it. Device reads happen before the lock is
 * taken, so a slow device does not block the getters.
 */
#include "tunnel/engine_run.h"

#include <utility>

#include "base/log.h"

namespace corvane::tunnel {

namespace log = base::log;

EngineRun::EngineRun(std::uint16_t requested_port) : requested_port_(requested_port) {}

bool EngineRun::Claim() {
  // The exchange sets the flag and returns its old value in one atomic step, so of several racing
  // callers just one sees false.
  return !claimed_.exchange(true);
}

void EngineRun::SetListenPortChangeCallback(std::function<void(std::uint16_t)> hook) {
  // An empty function is stored as a null pointer, so SetListenPort need only test the pointer;
  // calling an empty std::function would throw.
  on_listen_port_change_.store(
      hook ? std::make_shared<const std::function<void(std::uint16_t)>>(std::move(hook)) : nullptr);
}

void EngineRun::PublishDevice(std::shared_ptr<DeviceConfigurer> dev) {
  std::lock_guard lock(mu_);
  dev_ = std::move(dev);
}

void EngineRun::PublishPeerStatsReader(std::shared_ptr<PeerStatsReader> reader) {
  std::lock_guard lock(mu_);
  stats_reader_ = std::move(reader);
}

void EngineRun::ClearDevice() {
  std::lock_guard lock(mu_);
  dev_.reset();
  stats_reader_.reset();
}

std::shared_ptr<DeviceConfigurer> EngineRun::Device() const {
  std::lock_guard lock(mu_);
  return dev_;
}

std::shared_ptr<PeerStatsReader> EngineRun::StatsReader() const {
  std::lock_guard lock(mu_);
  return stats_reader_;
}

void EngineRun::PublishSink(std::shared_ptr<wireguard::wire::SinkBind> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void EngineRun::ClearSink() {
  std::lock_guard lock(mu_);
  sink_.reset();
}

std::shared_ptr<wireguard::wire::SinkBind> EngineRun::Sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

std::uint16_t EngineRun::ReadPort(ListenPortReader& dev) const {
  auto got = dev.ListenPort();
  if (got) return *got;
  log::Warn("tunnel.dataplane.listen_port.read_failed",
            {{"port", requested_port_}, {"err", got.error()}, {"fallback", "requested_port"}});
  return requested_port_;
}

void EngineRun::PublishListenPort(ListenPortReader& dev) {
  SetListenPort(ReadPort(dev));
}

bool EngineRun::RepublishListenPort(const std::shared_ptr<DeviceConfigurer>& dev,
                                    ListenPortReader& reader) {
  // A null dev must stop here, because SetListenPort takes a null only_for to mean publishing
  // unconditionally.
  if (!dev) return false;
  return SetListenPort(ReadPort(reader), dev.get());
}

void EngineRun::ClearListenPort() {
  SetListenPort(0);
}

bool EngineRun::SetListenPort(std::uint16_t port, const DeviceConfigurer* only_for) {
  std::uint16_t previous;
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that ClearDevice takes, so the device cannot be withdrawn between
    // this test and the store.
    if (only_for && dev_.get() != only_for) return false;
    changed = listen_port_ != port;
    listen_port_ = port;
    previous = last_reported_port_;
    last_reported_port_ = port;
  }
  // The hook may call back into the engine: never under the lock.
  if (port != previous) {
    // The loaded pointer keeps the hook alive through the call even if it is replaced meanwhile.
    // Publishing 5000 twice calls it once, and clearing then calls it with 0.
    if (auto hook = on_listen_port_change_.load()) (*hook)(port);
  }
  return changed;
}

std::uint16_t EngineRun::ListenPort() const {
  std::lock_guard lock(mu_);
  return listen_port_;
}

std::uint16_t EngineRun::BoundListenPort() const {
  const std::uint16_t port = ListenPort();
  return port != 0 ? port : requested_port_;
}

void EngineRun::SetLocalIPv6(std::string_view text) {
  auto p = base::ParsePrefix(text);
  // A failed parse leaves the prefix kept earlier in place.
  if (!p) return;
  std::lock_guard lock(mu_);
  local_v6_ = *p;
}

std::optional<base::Prefix> EngineRun::LocalIPv6() const {
  std::lock_guard lock(mu_);
  return local_v6_;
}

}  // namespace corvane::tunnel
