#pragma once
// The standard Linux bind: one UDP port served by an IPv4 socket and an IPv6-only socket,
// read with recvmmsg and written with sendmmsg.
//
//   conn::StdNetBind bind;                        // or StdNetBind({.batch_size = 1})
//   auto opened = bind.Open(0);                   // opened->port, opened->fns ("v4", "v6")
//   bind.Send(bufs, *bind.ParseEndpoint("192.0.2.1:51820"));
//   bind.Close();                                 // blocked receive calls end with ErrClosed
//
// Each receive function owns its message arrays, so one function must not be called from
// two threads at once; different functions and Send may run concurrently.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "wireguard/conn/conn.h"

namespace corvane::wireguard::conn {

class UdpSocket;  // one open descriptor, shared with its receive function

class StdNetBind final : public Bind {
 public:
  struct Options {
    // Datagrams per receive call and per send system call; 1 reads and writes one datagram
    // per call (recvmsg/sendmsg). Clamped to 1..kMaxBatchSize.
    int batch_size = kDefaultBatchSize;
  };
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

 private:
  const int batch_size_;
  std::mutex mu_;
  std::shared_ptr<UdpSocket> v4_;  // guarded by mu_
  std::shared_ptr<UdpSocket> v6_;  // guarded by mu_
  std::uint32_t mark_ = 0;         // guarded by mu_
};

}  // namespace corvane::wireguard::conn
