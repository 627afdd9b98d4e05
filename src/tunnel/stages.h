#pragma once
// The packet stages between the DNS hook and WireGuard: flow statistics (StatsTUN) and the
// packet filter (FilterTUN). Both wrap the stage below and, until the flow table and the
// filter are in place, hand every packet through unchanged, closing included.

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

// Counts traffic per flow (packets pass through unchanged for now).
class StatsTUN final : public WrappingTUN {
 public:
  using WrappingTUN::WrappingTUN;
};

// Enforces the packet filter (every packet passes for now).
class FilterTUN final : public WrappingTUN {
 public:
  using WrappingTUN::WrappingTUN;
};

std::shared_ptr<StatsTUN> NewStatsTUN(std::shared_ptr<wireguard::tun::Device> inner);
std::shared_ptr<FilterTUN> NewFilterTUN(std::shared_ptr<wireguard::tun::Device> inner);

}  // namespace corvane::tunnel
