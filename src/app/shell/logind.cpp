/*
 * Turns logind's D-Bus signals into three callbacks: woke, shutting down, and session active
 * again. The constructor registers the signal matches and then asks who owns logind's name; until
 * that owner is known, FromLogind rejects everything. The owner's reply starts WatchSession, which
 * finds the session's object path, follows its property changes and reads the first Active value.
 * Changes and reads both end in SetActive, which decides whether the user has come back. The
 * handlers capture this, so Stop must drop them before the object goes.
 */
#include "app/shell/logind.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstring>
#include <string_view>

#include "logvalue/logvalue.h"

namespace corvane::app::shell {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kBusDriver = "org.freedesktop.DBus";

// A Boolean signal argument, when the message carries exactly one.
std::optional<bool> OneBoolean(sd_bus_message* m) {
  if (sd_bus_message_has_signature(m, "b") <= 0) return std::nullopt;
  // sd-bus writes a Boolean into an int, so a bool here would be overrun.
  int value = 0;
  if (sd_bus_message_read_basic(m, 'b', &value) <= 0) return std::nullopt;
  return value != 0;
}

// A variant holding a Boolean.
std::optional<bool> VariantBoolean(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  // Looks at the type without consuming anything, so a variant of another type is turned down
  // before it is entered.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents ||
      std::strcmp(contents, "b") != 0) {
    return std::nullopt;
  }
  int value = 0;
  if (sd_bus_message_enter_container(m, 'v', "b") <= 0) return std::nullopt;
  const int r = sd_bus_message_read_basic(m, 'b', &value);
  // Left even when the read failed, and before returning, so the caller can go on to the rest of
  // the message, as the PropertiesChanged loop does.
  sd_bus_message_exit_container(m);
  if (r <= 0) return std::nullopt;
  return value != 0;
}

}  // namespace

std::string LogindWatcher::CurrentSessionId() {
  if (const char* id = ::getenv("XDG_SESSION_ID"); id && *id) return id;
  char* session = nullptr;
  // Process 0 stands for the calling process. The string is allocated by the library and has to be
  // freed here, after it is copied.
  if (sd_pid_get_session(0, &session) < 0 || !session) return {};
  std::string out = session;
  ::free(session);
  return out;
}

LogindWatcher::LogindWatcher(boost::asio::any_io_executor ex, Logger log, std::string session_id,
                             Callbacks callbacks)
    : log_(std::move(log)), session_id_(std::move(session_id)), callbacks_(std::move(callbacks)) {
  auto bus = DBusConnection::Open(ex, DBusConnection::Bus::kSystem);
  if (!bus) {
    log_.Debug("logind.unavailable", {{"err", logvalue::LogValue(bus.error().Message())}});
    // Leaves bus_ null and owner_ empty, so Ready() stays false and no callback is ever called.
    return;
  }
  bus_ = std::move(*bus);
  // Who logind is: its current owner, and every change of owner (a restarted logind).
  owner_changed_ = bus_->Match(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
      [this](sd_bus_message* m) {
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || std::strcmp(sender, kBusDriver) != 0) return;
        if (sd_bus_message_has_signature(m, "sss") <= 0) return;
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return;
        if (std::strcmp(name, kLogind) != 0) return;
        // When logind leaves the bus the new owner is empty, and FromLogind refuses every sender
        // until another owner is announced.
        owner_ = new_owner;
      });
  sleep_ = bus_->MatchSignal(kLogind, kManagerPath, kManager, "PrepareForSleep",
                             [this](sd_bus_message* m) {
                               if (!FromLogind(sd_bus_message_get_sender(m))) return;
                               auto starting = OneBoolean(m);
                               // True announces the sleep itself; only false, sent after waking,
                               // is reported.
                               if (!starting || *starting) return;
                               log_.Info("logind.woke");
                               if (callbacks_.woke) callbacks_.woke();
                             });
  shutdown_ = bus_->MatchSignal(kLogind, kManagerPath, kManager, "PrepareForShutdown",
                                [this](sd_bus_message* m) {
                                  if (!FromLogind(sd_bus_message_get_sender(m))) return;
                                  auto starting = OneBoolean(m);
                                  // The opposite test from sleep: true announces the shutdown, and
                                  // false, sent when it is called off, is ignored.
                                  if (!starting || !*starting) return;
                                  log_.Info("logind.shutting_down");
                                  if (callbacks_.shutting_down) callbacks_.shutting_down();
                                });
  // Sent after the matches, so once it is answered they are in place.
  sd_bus_message* call =
      bus_->NewMethodCall(kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner");
  if (call && sd_bus_message_append(call, "s", kLogind) >= 0) {
    owner_call_ = bus_->CallAsync(call, [this](sd_bus_message* reply, const sd_bus_error* error) {
      const char* owner = nullptr;
      if (!reply || sd_bus_message_read(reply, "s", &owner) < 0 || !owner) {
        log_.Debug("logind.unavailable",
                   {{"err", logvalue::LogValue(error && error->message ? error->message : "")}});
        return;
      }
      owner_ = owner;
      // The matches went out before this call: they are in place now.
      if (session_id_.empty()) log_.Debug("logind.watching");
      // Has to wait for owner_, because the reply to GetSession is itself checked with FromLogind.
      WatchSession();
    });
  } else if (call) {
    // The message was created but never handed to CallAsync, so it is released here.
    sd_bus_message_unref(call);
  }
}

LogindWatcher::~LogindWatcher() {
  Stop();
}

// The registrations go before the bus they were made on. With bus_ null afterwards, WatchSession
// and ReadActive return at once.
void LogindWatcher::Stop() {
  active_call_.Reset();
  properties_.Reset();
  session_call_.Reset();
  shutdown_.Reset();
  sleep_.Reset();
  owner_call_.Reset();
  owner_changed_.Reset();
  bus_.reset();
}

// Messages carry the sender's unique bus name, such as ":1.7", not the well-known one, which is
// why the comparison is with the recorded owner.
bool LogindWatcher::FromLogind(const char* sender) const {
  return sender && !owner_.empty() && owner_ == sender;
}

void LogindWatcher::WatchSession() {
  // The test of session_call_ keeps a second call from asking again once a request has been made.
  if (session_id_.empty() || !bus_ || session_call_) return;
  sd_bus_message* call = bus_->NewMethodCall(kLogind, kManagerPath, kManager, "GetSession");
  if (!call) return;
  if (sd_bus_message_append(call, "s", session_id_.c_str()) < 0) {
    sd_bus_message_unref(call);
    return;
  }
  session_call_ = bus_->CallAsync(call, [this](sd_bus_message* reply, const sd_bus_error* error) {
    const char* path = nullptr;
    if (!reply || !FromLogind(sd_bus_message_get_sender(reply)) ||
        sd_bus_message_read(reply, "o", &path) < 0 || !path) {
      log_.Debug("logind.session.unknown",
                 {{"session", session_id_},
                  {"err", logvalue::LogValue(error && error->message ? error->message : "")}});
      return;
    }
    // Copied, since the string read from a message belongs to that message.
    session_path_ = path;
    const std::string rule =
        "type='signal',sender='org.freedesktop.login1',path='" + session_path_ +
        "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "arg0='org.freedesktop.login1.Session'";
    properties_ = bus_->Match(rule.c_str(), [this](sd_bus_message* m) {
      if (!FromLogind(sd_bus_message_get_sender(m))) return;
      const char* path = sd_bus_message_get_path(m);
      if (!path || session_path_ != path) return;
      // The interface name, the changed properties with their values, and the names of properties
      // that changed without a value being sent.
      if (sd_bus_message_has_signature(m, "sa{sv}as") <= 0) return;
      const char* interface = nullptr;
      if (sd_bus_message_read_basic(m, 's', &interface) <= 0 || std::strcmp(interface, kSession))
        return;
      // Stays empty when Active is not among the changed values, which differs from its being
      // false.
      std::optional<bool> active;
      if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read_basic(m, 's', &name) <= 0) return;
        if (std::strcmp(name, "Active") == 0) {
          active = VariantBoolean(m);
          // An Active value that is not a Boolean discards the whole signal.
          if (!active) return;
        } else if (sd_bus_message_skip(m, "v") < 0) {
          return;
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      bool invalidated = false;
      if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
        const char* name = nullptr;
        while (sd_bus_message_read_basic(m, 's', &name) > 0) {
          if (std::strcmp(name, "Active") == 0) invalidated = true;
        }
        sd_bus_message_exit_container(m);
      }
      // A value sent with the signal is used directly; if Active was only named as invalidated,
      // the new value has to be fetched.
      if (active) {
        SetActive(*active, true);
      } else if (invalidated) {
        ReadActive(true);
      }
    });
    // Asked for after the match is registered, so a change made in between is not lost. Passing
    // false marks this as a starting value, which triggers no callback.
    ReadActive(false);
  });
}

void LogindWatcher::ReadActive(bool changed) {
  if (!bus_ || session_path_.empty()) return;
  sd_bus_message* call =
      bus_->NewMethodCall(kLogind, session_path_.c_str(), "org.freedesktop.DBus.Properties", "Get");
  if (!call) return;
  if (sd_bus_message_append(call, "ss", kSession, "Active") < 0) {
    sd_bus_message_unref(call);
    return;
  }
  active_call_ = bus_->CallAsync(call, [this, changed](sd_bus_message* reply, const sd_bus_error*) {
    // On an error, or a reply from another sender, active_ keeps what it had.
    if (!reply || !FromLogind(sd_bus_message_get_sender(reply))) return;
    auto active = VariantBoolean(reply);
    if (!active) return;
    if (!changed) {
      log_.Debug("logind.watching", {{"session", session_id_}, {"active", *active}});
    }
    SetActive(*active, changed);
  });
}

// With nothing known, a first read of true gives before = true and stays silent, while a change to
// true gives before = false and calls session_active. Later, false followed by true calls it, and
// a repeated true does not.
void LogindWatcher::SetActive(bool active, bool changed) {
  // The first read only tells where the session stands; a change that turns it true means the
  // user came back to it. A change with nothing known before it changed from the other value.
  const bool before = active_.value_or(changed ? !active : active);
  // Stored before the callback runs, and also when the session turns inactive, so that the next
  // true counts as a return.
  active_ = active;
  if (!active || before) return;
  log_.Info("logind.session.active", {{"session", session_id_}});
  if (callbacks_.session_active) callbacks_.session_active();
}

}  // namespace corvane::app::shell
