#pragma once
// The building blocks of STUN discovery that NAT classification shares and tests look at: request
// building, response parsing, server resolution and the socket both own-socket paths use.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "nat/classify.h"
#include "nat/stun.h"
#include "stun/message.h"

namespace corvane::nat {

// Datagrams are read into this much; a longer one is cut and judged by its declared length.
inline constexpr std::size_t kReadBufferSize = 512;

// Empty strings dropped, repeats removed keeping the first, order kept.
std::vector<std::string> DedupeNonEmpty(const std::vector<std::string>& servers);

// "host:port" to an IPv4 address and port; names through the process resolver, IPv4 only.
base::Result<base::AddrPort> ResolveUDP4(const base::Context& ctx, std::string_view server);

// One server through exchange, resent with a doubling wait (first_attempt, then twice that,
// ...) until an answer, a failure other than a deadline expiry, or the end of ctx.
base::Result<base::AddrPort> BindingOver(
    const base::Context& ctx, const std::string& server, const Exchange& exchange,
    base::Duration first_attempt = std::chrono::milliseconds(500));

// The socket classification reads and writes: what a UDP socket offers, so that a caller can
// put another in its place (ClassifyOptions). Close may be called from any thread, also while
// another thread reads or writes; later reads and writes fail with "use of closed network
// connection".
class ClassifyConn {
 public:
  struct Datagram {
    std::size_t n = 0;
    base::AddrPort from;
  };
  virtual ~ClassifyConn() = default;
  virtual void Close() = 0;
  // Blocks until a datagram arrives (cut to buf's size), the read deadline passes ("i/o
  // timeout") or the socket is closed.
  virtual base::Result<Datagram> ReadFromUDPAddrPort(std::span<std::uint8_t> buf) = 0;
  // No time: no deadline. Takes effect also for a read already waiting.
  virtual void SetReadDeadline(std::optional<base::MonoTime> t) = 0;
  virtual base::Result<std::size_t> WriteToUDPAddrPort(std::span<const std::uint8_t> b,
                                                       base::AddrPort to) = 0;
};

// What a read past its deadline fails with.
extern const base::Error ErrReadTimeout;
// What calls on a closed socket fail with.
extern const base::Error ErrConnClosed;

// A UDP IPv4 socket on 0.0.0.0:port, marked as the daemon's own (sockmark::Control).
class UdpConn final : public ClassifyConn {
 public:
  static base::Result<std::unique_ptr<UdpConn>> Listen(std::uint16_t port);
  ~UdpConn() override;

  void Close() override;
  base::Result<Datagram> ReadFromUDPAddrPort(std::span<std::uint8_t> buf) override;
  void SetReadDeadline(std::optional<base::MonoTime> t) override;
  // Also sets the write deadline: a write after it fails with "i/o timeout".
  void SetDeadline(std::optional<base::MonoTime> t);
  base::Result<std::size_t> WriteToUDPAddrPort(std::span<const std::uint8_t> b,
                                               base::AddrPort to) override;
  std::uint16_t LocalPort() const;

 private:
  UdpConn(int fd, int wake_fd) : fd_(fd), wake_(wake_fd) {}
  void Wake();

  const int fd_;
  const int wake_;  // eventfd: wakes a waiting read on Close and on a new deadline
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<base::MonoTime> read_deadline_;
  std::optional<base::MonoTime> write_deadline_;
};

// A UDP socket on the port as ClassifyNAT opens it when its options bring no other way.
base::Result<std::unique_ptr<ClassifyConn>> ListenClassifyConn(const base::Context& ctx,
                                                               std::uint16_t port);

}  // namespace corvane::nat
