/*
 * Couples sd-bus to a Boost.Asio executor, so that D-Bus work happens in callbacks of that
 * executor. Open creates a shared State that waits for the bus's descriptor and its next timeout;
 * when either is ready, Run processes messages until none are left and Arm sets the next waits.
 * Registrations and calls hand sd-bus a heap-allocated handler, which a destroy callback deletes
 * when the slot goes away, and then Dispatch schedules another Run. Waits and posted work hold
 * weak references, so they do nothing once the connection is destroyed.
 */
#include "app/dbus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "base/format.h"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

// Handlers run from inside sd_bus_process: nothing may unwind through sd-bus's C frames.
int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  try {
    (*static_cast<DBusConnection::SignalHandler*>(userdata))(m);
  } catch (...) {
  }
  return 0;
}

void DestroySignalHandler(void* userdata) {
  delete static_cast<DBusConnection::SignalHandler*>(userdata);
}

// A timed-out call arrives here too: sd-bus makes an error message for it, so one test covers
// refusals and timeouts.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& handler = *static_cast<DBusConnection::ReplyHandler*>(userdata);
  try {
    if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
      handler(nullptr, error);
    } else {
      handler(m, nullptr);
    }
  } catch (...) {
  }
  return 0;
}

void DestroyReplyHandler(void* userdata) {
  delete static_cast<DBusConnection::ReplyHandler*>(userdata);
}

}  // namespace

// The self check matters because Reset would otherwise drop the registration being kept. Taking
// the pointer and clearing the source leaves exactly one owner to release it.
DBusSlot& DBusSlot::operator=(DBusSlot&& o) noexcept {
  if (this != &o) {
    Reset();
    slot_ = o.slot_;
    o.slot_ = nullptr;
  }
  return *this;
}

void DBusSlot::Reset() {
  if (slot_) sd_bus_slot_unref(slot_);
  slot_ = nullptr;
}

struct DBusConnection::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, sd_bus* b, int fd) : bus(b), descriptor(ex, fd), timer(ex) {}

  // Runs everything sd-bus has to do now, then waits for what it waits for next.
  void Run() {
    if (!bus) return;
    // A positive result means something was processed and more may be queued, so the loop stops
    // only at zero or an error.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    Arm();
  }

  void Arm() {
    if (!bus) return;
    const int events = sd_bus_get_events(bus);
    if (events < 0) return;  // the connection is gone
    std::weak_ptr<State> weak = weak_from_this();
    // The reading and writing flags keep one wait of each kind outstanding, since Arm follows each
    // Run and would otherwise add another wait every time.
    if ((events & POLLIN) && !reading) {
      reading = true;
      descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak](const boost::system::error_code& ec) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->reading = false;
                              if (!ec) self->Run();
                            });
    }
    if ((events & POLLOUT) && !writing) {
      writing = true;
      descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                            [weak](const boost::system::error_code& ec) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->writing = false;
                              if (!ec) self->Run();
                            });
    }
    // Timeouts of pending calls, on CLOCK_MONOTONIC as sd-bus counts them.
    std::uint64_t until = 0;
    // sd-bus gives an absolute time in microseconds, not a delay, and UINT64_MAX for no timeout.
    // For example, 7'000'000 is the point seven seconds after the clock's start. An unchanged
    // deadline keeps its wait.
    if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
      const auto at = std::chrono::steady_clock::time_point(std::chrono::microseconds(until));
      if (!timer_armed || at != timer_at) {
        timer_armed = true;
        timer_at = at;
        timer.expires_at(at);
        timer.async_wait([weak](const boost::system::error_code& ec) {
          auto self = weak.lock();
          // Moving or cancelling the deadline ends the old wait with an error; it returns before
          // touching timer_armed, which by then describes the newer state.
          if (!self || ec) return;
          self->timer_armed = false;
          self->Run();
        });
      }
    } else if (timer_armed) {
      timer_armed = false;
      timer.cancel();
    }
  }

  // Closing the descriptor and cancelling the timer ends the waits; then queued messages are
  // flushed and the bus reference is given up. The null bus makes a later Run or Arm return at
  // once.
  void Close() {
    descriptor.close();
    timer.cancel();
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  sd_bus* bus;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  bool reading = false;
  bool writing = false;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_at;
};

base::Result<std::unique_ptr<DBusConnection>> DBusConnection::Open(asio::any_io_executor ex,
                                                                   Bus which, int call_timeout_ms) {
  sd_bus* bus = nullptr;
  const int r = which == Bus::kSystem ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    return base::Errorf("connect to the %s bus: %w", which == Bus::kSystem ? "system" : "session",
                        base::Error::FromErrno(-r));
  }
  sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(call_timeout_ms) * 1000);
  // The Asio descriptor closes the fd it owns and sd-bus closes its own, so each gets a separate
  // one for the same socket.
  const int fd = ::dup(sd_bus_get_fd(bus));
  if (fd < 0) {
    // Saved first because closing the bus can change errno.
    const int e = errno;
    sd_bus_flush_close_unref(bus);
    return base::Error::FromErrno(e);
  }
  auto state = std::make_shared<State>(ex, bus, fd);
  // Arm needs weak_from_this, which works only once a shared_ptr owns the State, so this call
  // can't move into the constructor.
  state->Arm();
  return std::unique_ptr<DBusConnection>(new DBusConnection(std::move(state)));
}

DBusConnection::DBusConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

DBusConnection::~DBusConnection() {
  state_->Close();
}

sd_bus* DBusConnection::Raw() const {
  return state_->bus;
}

DBusSlot DBusConnection::MatchSignal(const char* sender, const char* path, const char* interface,
                                     const char* member, SignalHandler handler) {
  auto* userdata = new SignalHandler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal_async(state_->bus, &slot, sender, path, interface, member, OnSignal,
                                nullptr, userdata) < 0) {
    // Without a slot there is no destroy callback to free the handler, so it is freed here.
    delete userdata;
    return {};
  }
  sd_bus_slot_set_destroy_callback(slot, DestroySignalHandler);
  Dispatch();
  return DBusSlot(slot);
}

DBusSlot DBusConnection::MatchSignalNow(const char* sender, const char* path, const char* interface,
                                        const char* member, SignalHandler handler) {
  auto* userdata = new SignalHandler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(state_->bus, &slot, sender, path, interface, member, OnSignal, userdata) <
      0) {
    delete userdata;
    return {};
  }
  sd_bus_slot_set_destroy_callback(slot, DestroySignalHandler);
  Dispatch();
  return DBusSlot(slot);
}

DBusSlot DBusConnection::Match(const char* rule, SignalHandler handler) {
  auto* userdata = new SignalHandler(std::move(handler));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(state_->bus, &slot, rule, OnSignal, nullptr, userdata) < 0) {
    delete userdata;
    return {};
  }
  sd_bus_slot_set_destroy_callback(slot, DestroySignalHandler);
  Dispatch();
  return DBusSlot(slot);
}

sd_bus_message* DBusConnection::NewMethodCall(const char* destination, const char* path,
                                              const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(state_->bus, &m, destination, path, interface, member) < 0)
    return nullptr;
  return m;
}

DBusSlot DBusConnection::CallAsync(sd_bus_message* call, ReplyHandler on_reply) {
  if (!call) return {};
  auto* userdata = new ReplyHandler(std::move(on_reply));
  sd_bus_slot* slot = nullptr;
  // The 0 selects the call timeout set in Open. The caller's reference is released below whether
  // or not the send worked, so the caller must not unref the message.
  const int r = sd_bus_call_async(state_->bus, &slot, call, OnReply, userdata, 0);
  sd_bus_message_unref(call);
  if (r < 0) {
    delete userdata;
    return {};
  }
  sd_bus_slot_set_destroy_callback(slot, DestroyReplyHandler);
  Dispatch();
  return DBusSlot(slot);
}

void DBusConnection::Dispatch() {
  // On a later turn: a handler that registers or calls must not run sd_bus_process inside
  // the sd_bus_process that called it.
  std::weak_ptr<State> weak = state_;
  asio::post(state_->descriptor.get_executor(), [weak] {
    if (auto self = weak.lock()) self->Run();
  });
}

}  // namespace corvane::app
