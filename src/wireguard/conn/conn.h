#pragma once
// The WireGuard device's UDP transport contract: a Bind opens sockets on one port and hands
// out receive functions; an Endpoint names the far end of a UDP path.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::wireguard::conn {

// "bind is already open".
extern const base::Error ErrBindAlreadyOpen;
// What receive functions return (wrapped) once their bind is closed.
extern const base::Error ErrClosed;

// Where datagrams for a peer go: the destination address and port, plus the local source a
// reply should leave from when one is remembered (sticky source; empty by default). A small
// value type: copying it never allocates.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(base::AddrPort dst) : dst_(dst) {}

  bool IsValid() const { return dst_.IsValid(); }
  void ClearSrc() {
    src_ = {};
    src_ifindex_ = 0;
  }
  base::AddrPort Dst() const { return dst_; }
  base::Addr DstIP() const { return dst_.Addr(); }
  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string DstToString() const { return dst_.String(); }
  // Address bytes (4 or 16), then the port low byte first: distinct for every endpoint.
  // Returns the number of bytes written to out (6 or 18).
  std::size_t DstToBytes(std::uint8_t out[18]) const;
  std::string DstToBytes() const;
  base::Addr SrcIP() const { return src_; }
  int SrcIfindex() const { return src_ifindex_; }
  std::string SrcToString() const { return src_.IsValid() ? src_.String() : std::string(); }
  void SetSrc(base::Addr src, int ifindex) {
    src_ = src;
    src_ifindex_ = ifindex;
  }

  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.dst_ == b.dst_ && a.src_ == b.src_ && a.src_ifindex_ == b.src_ifindex_;
  }

 private:
  base::AddrPort dst_;
  base::Addr src_;
  int src_ifindex_ = 0;
};

using Buffers = std::span<const std::span<std::uint8_t>>;

struct RecvResult {
  int n = 0;
  base::Error err;
  // The receive stopped with datagrams probably still queued, where the bind can tell; the
  // receivers take that as a backlog.
  bool more = false;
};

// Fills up to packets.size() entries: datagram i into packets[i] (from byte 0), its length in
// sizes[i] and its sender in eps[i]. A zero-length datagram has size 0 and no endpoint.
struct ReceiveFunc {
  std::function<RecvResult(Buffers packets, std::span<int> sizes, std::span<Endpoint> eps)> fn;
  std::string pretty_name;  // "v4", "v6", ...
  RecvResult operator()(Buffers packets, std::span<int> sizes, std::span<Endpoint> eps) const {
    return fn(packets, sizes, eps);
  }
};

struct Opened {
  std::vector<ReceiveFunc> fns;
  std::uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Buffers the device offers per receive call (and the most datagrams per Send).
  virtual int BatchSize() const = 0;
  // Closes the sockets; blocked and later receive calls fail with an error wrapping ErrClosed.
  // The bind can be opened again.
  virtual base::Error Close() = 0;
  // Listens on port (0: any); fails with ErrBindAlreadyOpen when open.
  virtual base::Result<Opened> Open(std::uint16_t port) = 0;
  virtual base::Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  // Sends each buffer as one datagram to ep, in order; stops at the first failure.
  virtual base::Error Send(Buffers bufs, const Endpoint& ep) = 0;
  virtual base::Error SetMark(std::uint32_t mark) = 0;
};

}  // namespace corvane::wireguard::conn
