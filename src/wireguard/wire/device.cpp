/*
 * Drives the WireGuard device by turning each call into a configuration text from config.cpp and
 * passing it to IpcSetOperation, while reads fetch the state text with IpcGet and parse it.
 * Probing and rebinding bypass the texts and call the peer or the device directly. A text builder
 * that rejects a value returns before the device is touched, so such a call changes nothing.
 * Errors gain the operation's name but wrap their cause with %w, which the port fallback in
 * NewDevice relies on.
 */
#include "wireguard/wire/device.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/wire/logger.h"

namespace corvane::wireguard::wire {

base::Result<std::unique_ptr<Device>> Device::NewDevice(std::shared_ptr<tun::Device> tun_device,
                                                        std::uint16_t listen_port,
                                                        std::shared_ptr<conn::Bind> bind,
                                                        const PrivateKey& private_key,
                                                        const DeviceOptions& options) {
  if (!bind) bind = std::make_shared<conn::StdNetBind>();
  // Must come before the next statement, which moves bind away. For other kinds of bind it is
  // null, and PeerStats then leaves send_failures at 0.
  auto sink = std::dynamic_pointer_cast<SinkBind>(bind);
  auto dev = device::Device::NewDevice(std::move(tun_device), std::move(bind), NewDeviceLogger(),
                                       options.device);

  // May run twice, so it builds the text afresh for each port, key included.
  auto configure = [&](std::uint16_t port) -> base::Error {
    std::string config = NewDeviceConfig(private_key, port);
    base::Error err = dev->IpcSetOperation(config);
    ::explicit_bzero(config.data(), config.size());  // it holds the private key
    if (err) return base::Errorf("set wg config: %w", err);
    if (base::Error err = dev->Up()) return base::Errorf("wg device up: %w", err);
    return {};
  };
  // Only a taken port is retried: 41641 in use leads to a second pass with listen_port=0. A
  // request that already asked for 0 has nothing to fall back to.
  base::Error err = configure(listen_port);
  if (err && listen_port != 0 && err.IsErrno(EADDRINUSE)) {
    base::log::Warn(
        "wireguard.listen_port.unavailable",
        {{"port", listen_port}, {"reason", "address_in_use"}, {"fallback", "kernel_assigned"}});
    if (base::Error retry = configure(0)) {
      // Joined so that the caller sees the first failure as well as the retry's.
      err = base::Error::Join({err, retry});
    } else {
      err = {};
    }
  }
  if (err) {
    dev->Close();
    return err;
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Device>(new Device(std::move(dev), std::move(sink)));
}

Device::~Device() {
  Close();
}

// dev_ stays set after closing, so the destructor calls Close on the same device again.
void Device::Close() {
  dev_->Close();
}

base::Result<std::uint16_t> Device::ListenPort() {
  auto text = dev_->IpcGet();
  if (!text) return base::Errorf("wg ipc get: %w", text.error());
  auto port = ParseListenPort(*text);
  ::explicit_bzero(text->data(), text->size());  // it lists the private key too
  return port;
}

base::Error Device::AddPeer(const PublicKey& key, std::string_view endpoint,
                            std::span<const std::string> allowed_ips) {
  // Checked here because AddPeerConfig accepts an empty list and would write a peer without any
  // allowed_ip line.
  if (allowed_ips.empty()) return base::Error::New("add peer: allowedIPs must not be empty");
  auto text = AddPeerConfig(key, endpoint, allowed_ips);
  if (!text) return base::Errorf("add peer %s: %w", key.Short(), text.error());
  if (base::Error err = dev_->IpcSetOperation(*text))
    return base::Errorf("add peer %s: %w", key.Short(), err);
  return {};
}

base::Error Device::UpdateEndpoint(const PublicKey& key, std::string_view endpoint) {
  auto text = UpdateEndpointConfig(key, endpoint);
  if (!text) return base::Errorf("update endpoint: %w", text.error());
  if (base::Error err = dev_->IpcSetOperation(*text))
    return base::Errorf("update endpoint: %w", err);
  return {};
}

base::Error Device::ProbeEndpoint(const PublicKey& key, std::string_view endpoint) {
  // Unlike the calls that send update_only texts, an unknown key is an error here: the handshake
  // needs the peer object.
  auto peer = dev_->LookupPeer(key);
  if (!peer) return base::Errorf("probe endpoint: peer %s not found", key.Short());
  if (base::Error err = peer->SendHandshakeInitiationTo(endpoint))
    return base::Errorf("probe endpoint: %w", err);
  return {};
}

base::Error Device::RemovePeer(const PublicKey& key) {
  if (base::Error err = dev_->IpcSetOperation(RemovePeerConfig(key)))
    return base::Errorf("remove peer %s: %w", key.Short(), err);
  return {};
}

base::Error Device::ReplacePeer(const PublicKey& key, std::string_view endpoint,
                                std::span<const std::string> allowed_ips) {
  // The text carries replace_allowed_ips=true, so an empty list would clear the peer's addresses.
  if (allowed_ips.empty()) return base::Error::New("replace peer: allowedIPs must not be empty");
  auto text = ReplacePeerConfig(key, endpoint, allowed_ips);
  if (!text) return base::Errorf("replace peer %s: %w", key.Short(), text.error());
  if (base::Error err = dev_->IpcSetOperation(*text))
    return base::Errorf("replace peer %s: %w", key.Short(), err);
  return {};
}

base::Error Device::Rebind() {
  if (base::Error err = dev_->BindUpdate()) return base::Errorf("rebind wg socket: %w", err);
  return {};
}

base::Result<PeerStatsMap> Device::PeerStats() {
  auto text = dev_->IpcGet();
  if (!text) return base::Errorf("wg ipc get: %w", text.error());
  PeerStatsMap stats = ParsePeerStats(*text);
  // The state parser never sets send_failures; the counts come from the sink alone, so they are
  // merged after parsing.
  if (sink_) sink_->MergeSendFailures(stats);
  return stats;
}

}  // namespace corvane::wireguard::wire
