#pragma once
// The physical resolvers: the DNS servers the system uses on its own (non-overlay) interfaces.
// The daemon's host-name lookups (control plane, relays, the secure-DNS resolver's name) go to
// them directly, so they neither depend on the overlay nor leak into it.
//
// The list is process-wide: published by the system-DNS applier after each capture and read
// without a lock by every lookup. Dials start at a preferred position; a connection whose read
// fails without an answer moves that position on, so the next dial skips a silent server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace corvane::dnsos {

// A read that did not complete in time.
inline const base::Error ErrReadTimeout = base::Error::New("i/o timeout");
// An operation on a connection after Close.
inline const base::Error ErrClosedConnection = base::Error::New("use of closed network connection");

// Called with every socket the package creates before it connects: where the tunnel engine
// marks sockets so that policy routing keeps them off the tunnel. No error means go on.
using DialControl =
    std::function<base::Error(int fd, std::string_view network, std::string_view address)>;
void SetDialControl(DialControl control);

// Entries that already split into host and port stay as they are; IP addresses (an IPv6 one
// may carry a zone) get port 53, IPv6 in brackets; anything else is dropped.
std::vector<std::string> ResolverTargets(const std::vector<std::string>& resolvers);

// Replaces the process-wide targets (ResolverTargets of the list; none when empty) and starts
// the next dial at the first one.
void SetPhysicalResolvers(const std::vector<std::string>& resolvers);
// The current targets, host:port each.
std::vector<std::string> PhysicalResolverTargets();

// Where dials start, and how a silent target is skipped. One process-wide instance backs
// DialPhysicalResolver; a lookup through an explicit list has its own.
class ResolverRotation {
 public:
  explicit ResolverRotation(std::uint32_t start = 0) : preferred_(start) {}
  std::uint32_t Preferred() const { return preferred_.load(std::memory_order_relaxed); }
  void SetPreferred(std::uint32_t i) { preferred_.store(i, std::memory_order_relaxed); }
  // Moves the preferred position from index to the next one, only if it is still at index:
  // concurrent failures on one server advance it once.
  void Skip(std::uint32_t index, std::uint32_t n);

 private:
  std::atomic<std::uint32_t> preferred_;
};

// A connection to one DNS server: a connected UDP socket ("udp", "udp4", "udp6") or a TCP
// stream ("tcp", ...). Move-only; closes its socket when destroyed.
class ResolverConn {
 public:
  ResolverConn() = default;
  ~ResolverConn();
  ResolverConn(ResolverConn&& other) noexcept;
  ResolverConn& operator=(ResolverConn&& other) noexcept;

  // Sends all of data (one datagram on UDP).
  base::Error Write(std::span<const std::uint8_t> data);
  // Reads what arrives before deadline (one datagram on UDP); ctx ending stops the wait.
  // A failed read that returned nothing (a timeout, a refusal), other than on a closed
  // connection or for the caller's own cancellation, makes the next dial skip this server.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, base::MonoTime deadline,
                                 const base::Context& ctx);
  // This server answered uselessly (server failure, refusal): the next dial starts past it.
  void Skip();
  void Close();

  bool stream() const { return stream_; }
  // The target's position in the list at dial time and that list's length (0 when the dial
  // used the requested address because no targets were known).
  std::uint32_t Index() const { return index_; }
  std::uint32_t N() const { return n_; }
  // host:port of the server.
  const std::string& target() const { return target_; }

 private:
  friend base::Result<ResolverConn> DialTargets(const base::Context&, std::string_view,
                                                const std::vector<std::string>&, ResolverRotation*,
                                                base::MonoTime);
  friend base::Result<ResolverConn> DialAddress(const base::Context&, std::string_view,
                                                std::string_view, base::MonoTime);

  int fd_ = -1;
  bool stream_ = false;
  std::uint32_t index_ = 0;
  std::uint32_t n_ = 0;
  std::string target_;
  ResolverRotation* rotation_ = nullptr;
};

// Dials one host:port target ("[v6%zone]:53" included) with the dial control applied; TCP
// connects are bounded by deadline and ctx.
base::Result<ResolverConn> DialAddress(const base::Context& ctx, std::string_view network,
                                       std::string_view address, base::MonoTime deadline);
// Dials targets from rotation's preferred position onwards, wrapping around, until one
// succeeds; all failures joined otherwise. A null rotation starts at the first target.
base::Result<ResolverConn> DialTargets(const base::Context& ctx, std::string_view network,
                                       const std::vector<std::string>& targets,
                                       ResolverRotation* rotation, base::MonoTime deadline);

// The dial function of the process resolver: the physical targets when any are known (the
// requested address is then ignored), else the requested address, which the caller took
// from the system's resolver configuration.
base::Result<ResolverConn> DialPhysicalResolver(const base::Context& ctx, std::string_view network,
                                                std::string_view address, base::MonoTime deadline);

}  // namespace corvane::dnsos
