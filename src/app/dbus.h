#pragma once
// One D-Bus connection (the session or the system bus) driven from the main loop: sd-bus
// reads and writes when its descriptor is ready and runs its timeouts on a timer, so signal
// handlers and method replies are called on the main thread and nothing waits on the bus.
// Used by the desktop's appearance settings, logind's sleep and session signals and the
// desktop notifications.
//
//   auto bus = DBusConnection::Open(ex, DBusConnection::Bus::kSystem);
//   slot_ = (*bus)->MatchSignal("org.freedesktop.login1", "/org/freedesktop/login1",
//                               "org.freedesktop.login1.Manager", "PrepareForSleep",
//                               [](sd_bus_message* m) { ... });
//
// Handlers get sd-bus's own message (sd-bus's header is plain C and small).

#include <systemd/sd-bus.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane::app {

// A registration with the bus (a signal match, a pending call): dropping it removes it, and
// its handler is never called afterwards. Move-only.
class DBusSlot {
 public:
  DBusSlot() = default;
  explicit DBusSlot(sd_bus_slot* slot) : slot_(slot) {}
  DBusSlot(DBusSlot&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  DBusSlot& operator=(DBusSlot&& o) noexcept;
  DBusSlot(const DBusSlot&) = delete;
  DBusSlot& operator=(const DBusSlot&) = delete;
  ~DBusSlot() { Reset(); }
  void Reset();
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  sd_bus_slot* slot_ = nullptr;
};

class DBusConnection {
 public:
  enum class Bus { kSession, kSystem };
  using SignalHandler = std::function<void(sd_bus_message*)>;
  // reply is the answer, or nullptr with error set when the call failed or timed out.
  using ReplyHandler = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;

  // Connects to the bus that DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS (or the
  // standard path) names. Method calls time out after call_timeout_ms.
  static base::Result<std::unique_ptr<DBusConnection>> Open(boost::asio::any_io_executor ex,
                                                            Bus bus, int call_timeout_ms = 5000);
  ~DBusConnection();
  DBusConnection(const DBusConnection&) = delete;
  DBusConnection& operator=(const DBusConnection&) = delete;

  // The sd-bus connection, for building messages and for the few synchronous reads done
  // before the first render.
  sd_bus* Raw() const;

  // Signals that match; a null sender, path, interface or member matches any. A sender given
  // as a well-known name is matched by the bus against its current owner. The bus installs
  // the match after the calls sent before it and before those sent after it.
  DBusSlot MatchSignal(const char* sender, const char* path, const char* interface,
                       const char* member, SignalHandler handler);
  // The same, returning once the bus has installed it (it waits for the bus: only before the
  // first render, beside the other reads done then).
  DBusSlot MatchSignalNow(const char* sender, const char* path, const char* interface,
                          const char* member, SignalHandler handler);
  // Messages that match a full match rule ("type='signal',...,arg0='...'"), installed as
  // MatchSignal's.
  DBusSlot Match(const char* rule, SignalHandler handler);
  // Sends call (taking the caller's reference) and calls on_reply with the answer; an empty
  // slot, and no call of on_reply, when it could not be sent.
  DBusSlot CallAsync(sd_bus_message* call, ReplyHandler on_reply);
  // Builds a method call to append arguments to; nullptr when sd-bus cannot.
  sd_bus_message* NewMethodCall(const char* destination, const char* path, const char* interface,
                                const char* member);

  // Runs what is queued and waits again for the bus: after synchronous calls, which may
  // have read signals into sd-bus's queue.
  void Dispatch();

 private:
  struct State;
  explicit DBusConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::app
