#pragma once
// Connections as the proxies, the forwarder and the DNS code use them, whether they run
// through the user-space stack or through the host's sockets: byte streams and datagram
// sockets with half-close and deadlines, after Go's net.Conn.
//
//   auto c = stack->DialContext(ctx, "tcp", addr, 443);
//   if (!c) return c.error();
//   (*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
//   auto n = (*c)->Write(bytes);
//
// Deadlines are points on the steady clock; MonoTime{} means none. A deadline may be changed
// at any time from any thread and takes effect for a call that is already waiting. A call
// that fails because its deadline passed returns ErrTimeout. One thread may read while
// another writes; concurrent reads (or writes) on one connection are not supported.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"

namespace corvane::userspace {

// The end of a stream: the peer closed its side and everything before was read.
extern const base::Error ErrEOF;  // "EOF"
// A read or write passed its deadline.
extern const base::Error ErrTimeout;  // "i/o timeout"
// The connection, listener or socket was closed on this side.
extern const base::Error ErrClosed;  // "use of closed network connection"

// A stream (TCP) or a connected datagram socket (UDP: each Read returns one datagram, cut to
// the buffer, and each Write sends one).
class Conn {
 public:
  virtual ~Conn() = default;

  // Waits for data. Returns at least one byte, or an error: ErrEOF at the end of a stream.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of buf and returns its size, or fails (part of buf may have been sent).
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> buf) = 0;
  // Closes both directions and wakes waiting calls; later calls fail with ErrClosed. Safe to
  // call more than once and from any thread.
  virtual base::Error Close() = 0;
  // Ends the write direction (a FIN after the data written so far); reads go on. Returns an
  // error where that is not possible (datagram sockets).
  virtual base::Error CloseWrite() = 0;
  virtual base::AddrPort LocalAddr() const = 0;
  virtual base::AddrPort RemoteAddr() const = 0;
  virtual void SetReadDeadline(base::MonoTime t) = 0;
  virtual void SetWriteDeadline(base::MonoTime t) = 0;
  void SetDeadline(base::MonoTime t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // For relays that run on an event loop instead of a thread per direction. A connection
  // offers either its kernel socket or the two calls below; the defaults offer neither.
  //
  // The kernel socket under the connection (still owned by it), or -1.
  virtual int NativeHandle() const { return -1; }
  // Calls fn once, on another thread, as soon as a Read would not wait (data, the end of the
  // stream, an error or Close). Only one may be pending. False when not offered.
  virtual bool NotifyReadable(std::function<void()> fn) {
    (void)fn;
    return false;
  }
  // Starts writing all of buf and calls done once, on another thread, with the outcome; buf
  // must stay untouched until then. Deadlines do not apply. False (done never called) when
  // not offered.
  virtual bool WriteAsync(std::span<const std::uint8_t> buf,
                          std::function<void(base::Result<std::size_t>)> done) {
    (void)buf;
    (void)done;
    return false;
  }
};

// An unconnected datagram socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // One datagram (cut to the buffer) and its sender.
  virtual base::Result<std::pair<std::size_t, base::AddrPort>> ReadFrom(
      std::span<std::uint8_t> buf) = 0;
  virtual base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> buf,
                                            base::AddrPort to) = 0;
  virtual base::Error Close() = 0;
  virtual base::AddrPort LocalAddr() const = 0;
  virtual void SetReadDeadline(base::MonoTime t) = 0;
  virtual void SetWriteDeadline(base::MonoTime t) = 0;
  void SetDeadline(base::MonoTime t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // As Conn::NotifyReadable: fn runs once, on another thread, as soon as a ReadFrom would not
  // wait. False when not offered.
  virtual bool NotifyReadable(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

// A stream listener. Close wakes a waiting Accept, which then fails with ErrClosed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual base::AddrPort Addr() const = 0;
  // Calls fn once, on another thread, as soon as an Accept would not wait (a connection is
  // queued, or the listener closed). False when not offered.
  virtual bool NotifyAcceptable(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

}  // namespace corvane::userspace
