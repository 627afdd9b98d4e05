#pragma once
// The base of the packet stages between the DNS hook and WireGuard (flow statistics in
// stats_tun.h, the packet filter in filter_tun.h): each wraps the stage below and hands on
// whatever it does not handle, closing included.

#include <memory>

#include "wireguard/tun/tun.h"

namespace corvane::tunnel {

// A stage that forwards every operation to the device it wraps.
class WrappingTUN : public wireguard::tun::Device {
 public:
  explicit WrappingTUN(std::shared_ptr<wireguard::tun::Device> inner) : inner_(std::move(inner)) {}

  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  base::Channel<wireguard::tun::Event>& Events() override { return inner_->Events(); }
  int File() const override { return inner_->File(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }

 protected:
  const std::shared_ptr<wireguard::tun::Device> inner_;
};

}  // namespace corvane::tunnel
