#pragma once
// Upstream forwarding: a query is sent to every upstream of a list at once and the first
// usable answer within 3 s wins. Plain upstreams are asked over UDP, again over TCP when the
// client asked over TCP and the UDP answer came back truncated. One socket per upstream per
// query, each marked so that it never enters the tunnel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "dnsd/wire.h"

namespace corvane::dnsd {

inline constexpr auto kRaceTimeout = std::chrono::seconds(3);
inline constexpr auto kTCPConnectTimeout = std::chrono::seconds(2);
inline constexpr int kUpstreamRaces = 64;

// A connection to one upstream for one exchange. Reads and writes give up when ctx ends.
class UpstreamConn {
 public:
  virtual ~UpstreamConn() = default;
  // One datagram on UDP; all of data on TCP.
  virtual boost::asio::awaitable<base::Error> Write(base::Context ctx,
                                                    std::span<const std::uint8_t> data) = 0;
  // One datagram on UDP; what has arrived (at least one byte) on TCP. 0 means end of stream.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Read(base::Context ctx,
                                                                 std::span<std::uint8_t> buf) = 0;
};

// Dials network "udp" or "tcp" to a host:port address; ctx bounds the connection attempt.
using UpstreamDialer =
    std::function<boost::asio::awaitable<base::Result<std::unique_ptr<UpstreamConn>>>(
        base::Context ctx, std::string network, std::string address)>;

// The default dialer: IP-literal addresses only, each socket marked (sockmark).
UpstreamDialer HostDial();

// Plain host:port addresses and DNS-over-HTTPS URLs of a list, in order. A plain upstream
// without a port gets 53; a URL whose host is not an IP literal is dropped (and logged once
// per process).
void SplitUpstreams(const std::vector<std::string>& upstreams, std::vector<std::string>* plain,
                    std::vector<std::string>* doh);

// The response belongs to the query: a response with the same ID and opcode and the same
// first question (name in any letter case, type, class).
bool ResponseMatchesQuery(std::span<const std::uint8_t> query,
                          std::span<const std::uint8_t> response);

// A counting semaphore whose Acquire suspends a coroutine, never a thread.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int permits) : permits_(permits) {}
  ~AsyncSemaphore();
  // True with a permit; false when ctx ended first.
  boost::asio::awaitable<bool> Acquire(base::Context ctx);
  bool TryAcquire();
  void Release();
  int Available() const;

  struct Waiter;

 private:
  mutable std::mutex mu_;
  int permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The race over upstreams; the client's ID stays in the answer. timers times the race and
// the TCP connects.
boost::asio::awaitable<base::Result<Bytes>> Forward(base::Context ctx, UpstreamDialer dialer,
                                                    std::vector<std::string> upstreams, bool tcp,
                                                    Bytes query, base::TimerQueue* timers);

}  // namespace corvane::dnsd
