#pragma once
// The base of the packet stages between the DNS hook and WireGuard (the DNS hook in
// dns_tun.h, flow statistics in stats_tun.h, the packet filter in filter_tun.h): each wraps
// the stage below and hands on whatever it does not handle, closing included.
//
// Each packet's headers are parsed once and the parsed views travel with the batch: the
// lowest stage parses what it reads from the device below, the highest parses what it is
// given to write, and the stages in between read views[i] for packet i.

#include <memory>

#include "base/packet_view.h"
#include "wireguard/tun/tun.h"

namespace corvane::tunnel {

// A stage that forwards every operation to the device it wraps, the TUN's queues included:
// each queue is read by its own thread, so a stage keeps no per-read state of its own.
class WrappingTUN : public wireguard::tun::Device {
 public:
  explicit WrappingTUN(std::shared_ptr<wireguard::tun::Device> inner)
      : inner_(std::move(inner)), inner_stage_(dynamic_cast<WrappingTUN*>(inner_.get())) {}

  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  base::Channel<wireguard::tun::Event>& Events() override { return inner_->Events(); }
  int File() const override { return inner_->File(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) final {
    return ReadQueue(0, bufs, sizes, offset);
  }
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t offset) final {
    return WriteQueue(0, bufs, offset);
  }
  int Queues() const final { return inner_->Queues(); }
  wireguard::tun::IOResult ReadQueue(int queue, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset) final;
  wireguard::tun::IOResult WriteQueue(int queue, wireguard::tun::Buffers bufs,
                                      std::size_t offset) final;

  // Read of one queue with each packet's view: views has room for bufs.size() and views[i]
  // describes packet i of those returned.
  virtual wireguard::tun::IOResult ReadViews(int queue, wireguard::tun::Buffers bufs,
                                             std::span<int> sizes, std::size_t offset,
                                             std::span<base::PacketView> views);
  // Write to one queue of packets whose views the caller has (views[i] for bufs[i]).
  virtual wireguard::tun::IOResult WriteViews(int queue, wireguard::tun::Buffers bufs,
                                              std::size_t offset,
                                              std::span<const base::PacketView> views);

 protected:
  const std::shared_ptr<wireguard::tun::Device> inner_;
  // The device below when it is a stage too (it then takes the views along).
  WrappingTUN* const inner_stage_;
};

}  // namespace corvane::tunnel
