#pragma once
// The Linux TUN device: an interface from /dev/net/tun in IFF_TUN | IFF_NO_PI mode, so every
// read and write on the descriptor is one IP packet. Link state and MTU changes come from an
// rtnetlink listener thread as events.
//
// With offloads (the default), the descriptor is opened with IFF_VNET_HDR: a virtio-net
// header goes with every packet, and the kernel hands over TCP and UDP segments of up to
// 64 KiB with their checksums left to us. Read splits them into MTU-sized packets (many per
// system call), and Write merges consecutive packets of a flow into one large packet per
// system call, which the kernel delivers whole or cuts up itself. System calls are what a
// tunnel's throughput is bounded by; this saves most of them.
//
//   auto dev = tun::CreateTUN("utun", 1420);   // kernel picks utun0, utun1, ...
//   if (!dev) return dev.error();
//   auto name = (*dev)->Name();

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "wireguard/tun/offload.h"
#include "wireguard/tun/tun.h"
#include "wireguard/tun/vnet_reader.h"

namespace corvane::netlink {
class LinkWatcher;
}

namespace corvane::wireguard::tun {

struct TunOptions {
  // Checksum and segmentation offloads through virtio-net headers. Whatever the kernel
  // refuses is done without (down to the plain mode of one packet per system call); the
  // environment variable CORVANE_TUN_OFFLOAD=0 turns them off as well.
  bool offload = true;
  // Whether Write checks each packet's checksums before merging it into a larger one. Off by
  // default: what a tunnel writes was decrypted, and the AEAD tag already vouched for every
  // byte (the kernel's WireGuard marks such packets as checked, too). On for packets whose
  // bytes nobody has vouched for.
  bool verify_merged_checksums = false;
  // Queues of a new interface (IFF_MULTI_QUEUE) when above 1: each has its own descriptor and
  // reader, and the kernel keeps a flow on one queue, so flows move in parallel. CreateTUN
  // only; a kernel that refuses gets a single queue.
  int queues = 1;
};

// Creates a TUN interface and the device on it. `name` is one of:
//   - a kernel template holding one "%d" ("utun%d", "tun%d"): the kernel takes the next
//     free unit;
//   - a bare prefix that does not end in a digit ("utun", "corvane"): taken as prefix + "%d";
//   - a full name ("utun5", "wg0"): created with exactly that name.
// Names that are empty, longer than 15 bytes or hold '/', ':' or white space are refused
// before anything is opened. When the kernel chose the name and WG_TUN_NAME_FILE holds a
// path, the final name and a newline are written there with mode 0400 (failures ignored).
// mtu <= 0 leaves the kernel's MTU.
base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu,
                                                const TunOptions& opts = {});

// Builds the device on an open, attached TUN descriptor, which it takes over: it is closed on
// failure and by Close. The descriptor must be in IFF_NO_PI mode (the kernel does not tell);
// TAP descriptors are refused. A descriptor opened with IFF_VNET_HDR gets 10-byte headers and
// the offloads opts allow; any other runs in the plain mode. The descriptor is made
// non-blocking and close-on-exec. The interface's network namespace is the one the descriptor
// was attached in; the control and netlink sockets are made in the calling thread's, so call
// it from there.
base::Result<std::unique_ptr<Device>> CreateTUNFromFile(int fd, int mtu,
                                                        const TunOptions& opts = {});
// The same on the descriptors of one multi-queue interface, one per queue (opts.queues is
// not used); all are taken over, whatever the outcome.
base::Result<std::unique_ptr<Device>> CreateTUNFromFiles(std::vector<int> fds, int mtu,
                                                         const TunOptions& opts = {});

class NativeTun final : public Device {
 public:
  // What the kernel granted when the device was made.
  struct Offloads {
    bool vnet_hdr = false;       // packets carry virtio-net headers
    bool csum = false;           // checksums may be left partial both ways
    bool tso4 = false;           // TCP segmentation, IPv4
    bool tso6 = false;           // TCP segmentation, IPv6
    bool uso = false;            // UDP segmentation, both families
    bool verify_merged = false;  // TunOptions::verify_merged_checksums
  };
  // System calls on the descriptor, for tests and benchmarks.
  struct Stats {
    std::uint64_t reads = 0;    // reads that returned a packet
    std::uint64_t writes = 0;   // write calls, one per packet or merged packet
    std::uint64_t dropped = 0;  // packets read that could not be split, or did not fit a batch
    std::uint64_t copied = 0;   // segmentation packets split from a copy, not where read
  };

  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  Offloads Offload() const { return offloads_; }
  Stats GetStats() const;

  // 1 in the plain mode; with segmentation offloads, the most segments one packet from the
  // kernel is split into.
  int BatchSize() const override;
  base::Error Close() override;
  base::Channel<Event>& Events() override { return events_; }
  // The TUN descriptor; -1 once closed.
  int File() const override;
  base::Result<int> MTU() override;
  base::Result<std::string> Name() override;
  // With segmentation offloads, one packet from the kernel may fill many buffers; when it
  // needs more than bufs holds, the rest is dropped and ErrSegmentOverflow comes back with the
  // packets placed. Packets the kernel should never send (a segmentation packet that does not
  // parse) are dropped and counted, and the read goes on.
  IOResult Read(Buffers bufs, std::span<int> sizes, std::size_t offset) override;
  // In offload mode, the 10 bytes in front of each packet hold its virtio-net header (with
  // offset < 10 the header is sent from elsewhere), and the headers of merged packets are
  // rewritten in place. Merged packets are written where their first packet stands, so
  // packets of other flows may be overtaken; within a flow, order is kept. On a failure, n
  // counts the packets carried by the writes that succeeded; packets from the first one with
  // a bad offset or IP version on are not written.
  IOResult Write(Buffers bufs, std::size_t offset) override;
  int Queues() const override { return static_cast<int>(queues_.size()); }
  IOResult ReadQueue(int queue, Buffers bufs, std::span<int> sizes, std::size_t offset) override;
  IOResult WriteQueue(int queue, Buffers bufs, std::size_t offset) override;

 private:
  friend base::Result<std::unique_ptr<Device>> CreateTUNFromFiles(std::vector<int> fds, int mtu,
                                                                  const TunOptions& opts);
  class Use;
  // One descriptor of the interface and its reader; only that queue's reader uses it.
  struct Queue {
    int fd = -1;
    std::unique_ptr<VnetReader> reader;  // with virtio-net headers only
  };

  NativeTun(const std::vector<int>& fds, std::string name, Offloads offloads);
  IOResult ReadPlain(Queue& q, Buffers bufs, std::span<int> sizes, std::size_t offset);
  IOResult WritePlain(int fd, Buffers bufs, std::size_t offset);
  IOResult WriteVnet(int fd, Buffers bufs, std::size_t offset);
  // Waits until the descriptor is readable again; an error (ErrDeviceClosed after Close)
  // ends the read.
  base::Error WaitForPacket(int fd);
  base::Error Start(int mtu);
  base::Error SetMTU(int mtu);
  void RouteListener();
  // Sends one event; false when Close wants the listener to stop.
  bool Emit(Event ev);
  // The kernel's current name of the interface, kept for after Close. Needs a Use.
  std::string CurrentName();

  const int tun_fd_;  // queue 0's: control requests go there
  const Offloads offloads_;
  std::vector<std::unique_ptr<Queue>> queues_;
  VnetReader::Counters counters_;
  std::atomic<std::uint64_t> writes_{0};
  int ctl_fd_ = -1;  // AF_INET datagram socket for the MTU requests
  std::unique_ptr<netlink::LinkWatcher> link_watch_;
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
