#pragma once
// The Linux TUN device: an interface from /dev/net/tun in IFF_TUN | IFF_NO_PI mode, so every
// read and write on the descriptor is one bare IP packet. Link state and MTU changes come
// from an rtnetlink listener thread as events.
//
//   auto dev = tun::CreateTUN("utun", 1420);   // kernel picks utun0, utun1, ...
//   if (!dev) return dev.error();
//   auto name = (*dev)->Name();

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "wireguard/tun/tun.h"

namespace corvane::wireguard::tun {

// Creates a TUN interface and the device on it. `name` is one of:
//   - a kernel template holding one "%d" ("utun%d", "tun%d"): the kernel takes the next
//     free unit;
//   - a bare prefix that does not end in a digit ("utun", "corvane"): taken as prefix + "%d";
//   - a full name ("utun5", "wg0"): created with exactly that name.
// Names that are empty, longer than 15 bytes or hold '/', ':' or white space are refused
// before anything is opened. When the kernel chose the name and WG_TUN_NAME_FILE holds a
// path, the final name and a newline are written there with mode 0400 (failures ignored).
// mtu <= 0 leaves the kernel's MTU.
base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu);

// Builds the device on an open, attached TUN descriptor, which it takes over: it is closed on
// failure and by Close. The descriptor must be in IFF_NO_PI mode (the kernel does not tell);
// TAP and virtio-net-header descriptors are refused. The descriptor is made non-blocking and
// close-on-exec. The interface's network namespace is the one the descriptor was attached in;
// the control and netlink sockets are made in the calling thread's, so call it from there.
base::Result<std::unique_ptr<Device>> CreateTUNFromFile(int fd, int mtu);

class NativeTun final : public Device {
 public:
  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  int BatchSize() const override;
  base::Error Close() override;
  base::Channel<Event>& Events() override { return events_; }
  // The TUN descriptor; -1 once closed.
  int File() const override;
  base::Result<int> MTU() override;
  base::Result<std::string> Name() override;
  IOResult Read(Buffers bufs, std::span<int> sizes, std::size_t offset) override;
  IOResult Write(Buffers bufs, std::size_t offset) override;

 private:
  friend base::Result<std::unique_ptr<Device>> CreateTUNFromFile(int fd, int mtu);
  class Use;

  NativeTun(int fd, std::string name);
  base::Error Start(int mtu);
  base::Error SetMTU(int mtu);
  // Asks the kernel for the link's current state; the answer arrives on the netlink socket.
  base::Error RequestLink();
  void RouteListener();
  // Sends one event; false when Close wants the listener to stop.
  bool Emit(Event ev);
  // The kernel's current name of the interface, kept for after Close. Needs a Use.
  std::string CurrentName();

  const int tun_fd_;
  int ctl_fd_ = -1;   // AF_INET datagram socket for the MTU requests
  int nl_fd_ = -1;    // rtnetlink socket subscribed to link changes
  int wake_fd_ = -1;  // eventfd: signalled once by Close, wakes every poll
  int ifindex_ = 0;

  std::mutex name_mu_;
  std::string name_;

  base::Channel<Event> events_{10};
  base::BoundedQueue<base::Error> errors_{5};

  // Calls in progress on the descriptors, with the top bit set once Close began: Close waits
  // for the count to drain before it closes anything, without a lock on the packet path.
  std::atomic<std::uint32_t> uses_{0};

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread listener_;

  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace corvane::wireguard::tun
