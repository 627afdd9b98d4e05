#pragma once
// The standard Linux bind: one UDP port served by an IPv4 socket and an IPv6-only socket,
// read with recvmmsg and written with sendmmsg, with UDP segmentation offload on send and
// receive coalescing where the kernel offers them.
//
//   conn::StdNetBind bind;                        // or StdNetBind({.batch_size = 1})
//   auto opened = bind.Open(0);                   // opened->port, opened->fns ("v4", "v6")
//   bind.Send(bufs, *bind.ParseEndpoint("192.0.2.1:51820"));
//   bind.Close();                                 // blocked receive calls end with ErrClosed
//
// Each receive function owns its message arrays, so one function must not be called from
// two threads at once; different functions and Send may run concurrently.
//
// Offloads never show to the caller: Send still sends one datagram per buffer, and receive
// functions still fill one datagram per entry. With receive coalescing a function keeps the
// datagrams that did not fit the caller's buffers and returns them first on its next call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "wireguard/conn/conn.h"

namespace corvane::wireguard::conn {

class UdpSocket;  // one open descriptor, shared with its receive function
struct OffloadCounters;

class StdNetBind final : public Bind {
 public:
  struct Options {
    // Datagrams per receive call and per send system call; 1 reads and writes one datagram
    // per call (recvmsg/sendmsg). Clamped to 1..kMaxBatchSize.
    int batch_size = kDefaultBatchSize;
    // Send: consecutive datagrams of one size (the last may be shorter) leave as one message
    // that the kernel cuts into datagrams (UDP_SEGMENT). A refused message is sent again as
    // plain datagrams; a socket that cannot segment at all stops trying.
    bool gso = true;
    // Receive: the kernel may hand over a run of datagrams from one sender as one message
    // (UDP_GRO), which the receive functions split again.
    //
    // Both are off with batch_size 1 (the unbatched baseline) and when the environment has
    // CORVANE_UDP_OFFLOAD=0.
    bool gro = true;
    // Called with each new socket and its family before it binds (the daemon's way to keep
    // its traffic out of its own tunnel); an error fails the Open.
    std::function<base::Error(int fd, int family)> control;
  };
  // What the offloads are doing: the first four tell whether the open sockets use each
  // offload (all false while closed); the counters run from construction.
  struct OffloadStats {
    bool gso_v4 = false;
    bool gso_v6 = false;
    bool gro_v4 = false;
    bool gro_v6 = false;
    std::uint64_t gso_messages = 0;   // messages sent with UDP_SEGMENT
    std::uint64_t gso_datagrams = 0;  // datagrams in them
    std::uint64_t gso_fallbacks = 0;  // sends that went on without UDP_SEGMENT when refused
    std::uint64_t gro_messages = 0;   // received messages that held several datagrams
    std::uint64_t gro_datagrams = 0;  // datagrams split out of them
    std::uint64_t gro_scattered = 0;  // messages read straight into the caller's entries
  };
  // The most datagrams in one message sent with UDP_SEGMENT: all kernels with the offload
  // take this many (newer ones twice as many).
  static constexpr int kMaxSegments = 64;
  static constexpr int kDefaultBatchSize = 128;
  // The kernel's limit on messages per recvmmsg/sendmmsg call.
  static constexpr int kMaxBatchSize = 1024;
  // Receive and send buffer of each socket.
  static constexpr int kSocketBufferSize = 7 << 20;

  StdNetBind() : StdNetBind(Options{}) {}
  explicit StdNetBind(Options options);
  ~StdNetBind() override;
  StdNetBind(const StdNetBind&) = delete;
  StdNetBind& operator=(const StdNetBind&) = delete;

  int BatchSize() const override { return batch_size_; }
  base::Error Close() override;
  base::Result<Opened> Open(std::uint16_t port) override;
  // "a.b.c.d:port" or "[v6]:port"; no host names, and no zones (our addresses carry none).
  base::Result<Endpoint> ParseEndpoint(std::string_view text) override;
  base::Error Send(Buffers bufs, const Endpoint& ep) override;
  // SO_MARK on the open sockets, and on every socket opened later.
  base::Error SetMark(std::uint32_t mark) override;
  OffloadStats Offload() const;

 private:
  const int batch_size_;
  const bool gso_;
  const bool gro_;
  const std::shared_ptr<OffloadCounters> counters_;
  const std::function<base::Error(int fd, int family)> control_;
  mutable std::mutex mu_;
  std::shared_ptr<UdpSocket> v4_;  // guarded by mu_
  std::shared_ptr<UdpSocket> v6_;  // guarded by mu_
  std::uint32_t mark_ = 0;         // guarded by mu_
};

}  // namespace corvane::wireguard::conn
