#pragma once
// The tunnel device contract: whatever hands IP packets to the WireGuard device or takes
// decrypted packets from it (a Linux TUN, the user-space stack, the extension's packet
// channel). Packets move in batches; in every buffer the packet starts at `offset`, and the
// bytes in front of it are the device's scratch room (the WireGuard device passes offset 16
// and 65,535-byte buffers, so a TUN can keep a virtio-net header there).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace corvane::wireguard::tun {

using Event = std::uint32_t;
inline constexpr Event kEventInterfaceUp = 1;
inline constexpr Event kEventInterfaceDown = 2;
inline constexpr Event kEventMtuChanged = 4;

// What Read returns after Close.
extern const base::Error ErrDeviceClosed;
// Some packets of one read were dropped ("too many segments").
extern const base::Error ErrSegmentOverflow;

using Buffers = std::span<const std::span<std::uint8_t>>;

// A count of packets and an error; both may be set (handle the packets first).
struct IOResult {
  int n = 0;
  base::Error err;
  // A read stopped with packets still queued (or maybe so: it stopped for want of buffers),
  // where the device can tell; the readers take that as a backlog.
  bool more = false;
};

class Device {
 public:
  virtual ~Device() = default;

  // The most packets one Read returns and one Write is given; at least 1.
  virtual int BatchSize() const = 0;
  // Releases the device; a Read waiting at that moment returns ErrDeviceClosed, and so do
  // later calls. The event queue is closed once no further event will be sent.
  virtual base::Error Close() = 0;
  virtual base::Channel<Event>& Events() = 0;
  // The underlying descriptor where there is one, else -1.
  virtual int File() const { return -1; }
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Waits for at least one packet; places up to bufs.size() packets, packet i from
  // bufs[i][offset] with its length in sizes[i]. Called by one thread.
  virtual IOResult Read(Buffers bufs, std::span<int> sizes, std::size_t offset) = 0;
  // Writes each buffer's bytes from offset on as one packet, in order; stops at the first
  // failure and returns how many were written. Safe to call from several threads.
  virtual IOResult Write(Buffers bufs, std::size_t offset) = 0;

  // Parallel queues (a multi-queue TUN), so that different flows can move on different
  // threads: each queue is read by its own thread, and a flow whose packets are written on a
  // queue has its replies read from that queue. Read and Write use queue 0. A wrapper that
  // does not forward these hides the other queues, so wrap only single-queue devices.
  virtual int Queues() const { return 1; }
  virtual IOResult ReadQueue(int /*queue*/, Buffers bufs, std::span<int> sizes,
                             std::size_t offset) {
    return Read(bufs, sizes, offset);
  }
  virtual IOResult WriteQueue(int /*queue*/, Buffers bufs, std::size_t offset) {
    return Write(bufs, offset);
  }
};

}  // namespace corvane::wireguard::tun
