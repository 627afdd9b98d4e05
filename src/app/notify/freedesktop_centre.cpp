#include "app/notify/freedesktop_centre.h"

#include <systemd/sd-bus.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "logvalue/logvalue.h"

namespace corvane::app::notify {
namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
// The standard sound theme's name for a notice.
constexpr const char* kSound = "message-new-instant";

std::string ErrorText(const sd_bus_error* error) {
  return error && error->message ? error->message : (error && error->name ? error->name : "");
}

}  // namespace

FreedesktopCentre::FreedesktopCentre(Options options)
    : o_(std::move(options)), alive_(std::make_shared<FreedesktopCentre*>(this)) {
  auto bus = DBusConnection::Open(o_.executor, DBusConnection::Bus::kSession, o_.call_timeout_ms);
  if (!bus) {
    o_.log.Debug("notification.bus.unavailable",
                 {{"err", logvalue::LogValue(bus.error().Message())}});
    return;
  }
  bus_ = std::move(*bus);
  // Who the server is: its owner now, and every change (a server that starts, ends or is
  // replaced).
  owner_changed_ = bus_->Match(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.Notifications'",
      [this](sd_bus_message* m) {
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || std::strcmp(sender, kBusDriver) != 0) return;
        if (sd_bus_message_has_signature(m, "sss") <= 0) return;
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return;
        if (!name || std::strcmp(name, kServer) != 0 || !new_owner) return;
        OwnerChanged(new_owner);
      });
  // Matched without a sender: the sender is checked here against the owner, whichever way
  // the server addresses the signal.
  action_invoked_ = bus_->Match(
      "type='signal',path='/org/freedesktop/Notifications',"
      "interface='org.freedesktop.Notifications',member='ActionInvoked'",
      [this](sd_bus_message* m) { OnActionInvoked(m); });
  // Sent after the matches, so that no change of owner falls between them.
  sd_bus_message* call =
      bus_->NewMethodCall(kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner");
  if (call && sd_bus_message_append(call, "s", kServer) >= 0) {
    owner_call_ = bus_->CallAsync(call, [this](sd_bus_message* reply, const sd_bus_error*) {
      const char* owner = nullptr;
      // No owner (an error) or an answer of another shape: none known yet.
      if (!reply || sd_bus_message_has_signature(reply, "s") <= 0 ||
          sd_bus_message_read(reply, "s", &owner) < 0 || !owner) {
        return;
      }
      // A change of owner seen meanwhile is newer than this answer.
      if (owner_.empty()) owner_ = owner;
    });
  } else if (call) {
    sd_bus_message_unref(call);
  }
}

FreedesktopCentre::~FreedesktopCentre() {
  Stop();
}

void FreedesktopCentre::Stop() {
  alive_.reset();
  // Moved out first: a dropped caller's frame may hold this centre's last owner.
  auto calls = std::move(calls_);
  auto queued = std::move(queued_);
  auto click = std::move(click_);
  calls_.clear();
  queued_.clear();
  action_invoked_.Reset();
  owner_call_.Reset();
  owner_changed_.Reset();
  bus_.reset();
}

void FreedesktopCentre::Later(std::function<void()> fn) {
  boost::asio::post(o_.executor, std::move(fn));
}

void FreedesktopCentre::OwnerChanged(std::string owner) {
  if (owner == owner_) return;
  o_.log.Debug("notification.server.changed", {{"owner", logvalue::LogValue(owner)}});
  owner_ = std::move(owner);
  // The ids were the old server's: nothing of theirs can be replaced, closed or clicked now.
  ids_.clear();
  delivered_.clear();
}

void FreedesktopCentre::GetAuthorizationStatus(std::function<void(AuthorizationStatus)> done) {
  auto answer = [this, done = std::move(done)](AuthorizationStatus status) {
    Later([done, status] { done(status); });
  };
  if (!bus_) return answer(AuthorizationStatus::kDenied);
  sd_bus_message* call = bus_->NewMethodCall(kServer, kPath, kInterface, "GetServerInformation");
  const std::uint64_t n = ++next_call_;
  std::weak_ptr<FreedesktopCentre*> weak = alive_;
  DBusSlot slot = bus_->CallAsync(
      call, [this, weak, n, answer](sd_bus_message* reply, const sd_bus_error* error) {
        // A server answers with its name, vendor, version and the protocol version it speaks.
        const bool answered = reply && sd_bus_message_has_signature(reply, "ssss") > 0;
        if (!answered) {
          o_.log.Debug("notification.server.unavailable",
                       {{"err", logvalue::LogValue(ErrorText(error))}});
        }
        answer(answered ? AuthorizationStatus::kAuthorized : AuthorizationStatus::kDenied);
        if (weak.lock())
          Later([weak, n] {
            if (auto self = weak.lock()) (*self)->calls_.erase(n);
          });
      });
  if (!slot) return answer(AuthorizationStatus::kDenied);
  calls_.emplace(n, std::move(slot));
}

void FreedesktopCentre::RequestAuthorization(std::function<void(bool granted)> done) {
  // Nothing to ask on Linux: the answer is whether a server is there.
  GetAuthorizationStatus([done = std::move(done)](AuthorizationStatus status) {
    done(status == AuthorizationStatus::kAuthorized);
  });
}

void FreedesktopCentre::Add(NotificationRequest request, std::function<void(bool delivered)> done) {
  if (!bus_) {
    Later([done = std::move(done)] { done(false); });
    return;
  }
  const std::string identifier = request.identifier;
  queued_[identifier].push_back({std::move(request), std::move(done)});
  if (!in_flight_.contains(identifier)) SendNext(identifier);
}

void FreedesktopCentre::SendNext(const std::string& identifier) {
  auto q = queued_.find(identifier);
  if (q == queued_.end() || q->second.empty()) {
    if (q != queued_.end()) queued_.erase(q);
    in_flight_.erase(identifier);
    return;
  }
  Pending next = std::move(q->second.front());
  q->second.pop_front();
  in_flight_.insert(identifier);

  std::uint32_t replaces = 0;
  if (auto it = ids_.find(identifier); it != ids_.end()) replaces = it->second;
  const NotificationRequest& r = next.request;
  sd_bus_message* call = bus_->NewMethodCall(kServer, kPath, kInterface, "Notify");
  // Texts that are not UTF-8 or otherwise refused by sd-bus make the append fail: refused.
  const bool built =
      call &&
      sd_bus_message_append(call, "susss", o_.app_name.c_str(), replaces, o_.app_icon.c_str(),
                            r.title.c_str(), r.body.c_str()) >= 0 &&
      sd_bus_message_append(call, "as", 2, "default", "Open") >= 0 &&
      sd_bus_message_append(call, "a{sv}", 2, "desktop-entry", "s", o_.desktop_entry.c_str(),
                            "sound-name", "s", kSound) >= 0 &&
      sd_bus_message_append(call, "i", -1) >= 0;
  auto fail = [this, done = next.done, identifier] {
    Later([done] { done(false); });
    close_on_arrival_.erase(identifier);
    SendNext(identifier);
  };
  if (!built) {
    if (call) sd_bus_message_unref(call);
    return fail();
  }
  const std::uint64_t n = ++next_call_;
  DBusSlot slot =
      bus_->CallAsync(call, [this, n, identifier, info = r.user_info, done = next.done](
                                sd_bus_message* reply, const sd_bus_error* error) mutable {
        std::uint32_t id = 0;
        const bool ok = reply && sd_bus_message_has_signature(reply, "u") > 0 &&
                        sd_bus_message_read(reply, "u", &id) >= 0 && id != 0;
        if (ok) {
          Notified(identifier, id, std::move(info));
        } else {
          o_.log.Debug("notification.refused", {{"id", logvalue::LogValue(identifier)},
                                                {"err", logvalue::LogValue(ErrorText(error))}});
          close_on_arrival_.erase(identifier);
        }
        Later([done, ok] { done(ok); });
        // This runs inside sd-bus's dispatch: the slot goes, and the next notice starts, on a
        // later turn.
        std::weak_ptr<FreedesktopCentre*> weak = alive_;
        Later([weak, n, identifier] {
          auto self = weak.lock();
          if (!self) return;
          (*self)->calls_.erase(n);
          (*self)->SendNext(identifier);
        });
      });
  if (!slot) return fail();
  calls_.emplace(n, std::move(slot));
}

void FreedesktopCentre::Notified(const std::string& identifier, std::uint32_t id, UserInfo info) {
  if (auto it = ids_.find(identifier); it != ids_.end() && it->second != id) {
    delivered_.erase(it->second);
  }
  // A server may hand out an id it gave another identifier once that notice was gone.
  if (auto it = delivered_.find(id);
      it != delivered_.end() && it->second.identifier != identifier) {
    ids_.erase(it->second.identifier);
  }
  ids_[identifier] = id;
  delivered_[id] = {identifier, std::move(info)};
  if (close_on_arrival_.erase(identifier)) {
    ids_.erase(identifier);
    delivered_.erase(id);
    Close(id);
  }
}

void FreedesktopCentre::RemoveDelivered(const std::vector<std::string>& identifiers) {
  if (!bus_) return;
  for (const auto& identifier : identifiers) {
    if (in_flight_.contains(identifier)) close_on_arrival_.insert(identifier);
    auto it = ids_.find(identifier);
    if (it == ids_.end()) continue;
    const std::uint32_t id = it->second;
    ids_.erase(it);
    delivered_.erase(id);
    Close(id);
  }
}

void FreedesktopCentre::Close(std::uint32_t id) {
  sd_bus_message* call = bus_->NewMethodCall(kServer, kPath, kInterface, "CloseNotification");
  if (!call) return;
  if (sd_bus_message_append(call, "u", id) < 0) {
    sd_bus_message_unref(call);
    return;
  }
  // The answer says nothing we act on; the call only must not be left unanswered.
  const std::uint64_t n = ++next_call_;
  std::weak_ptr<FreedesktopCentre*> weak = alive_;
  DBusSlot slot = bus_->CallAsync(call, [weak, n, this](sd_bus_message*, const sd_bus_error*) {
    Later([weak, n] {
      if (auto self = weak.lock()) (*self)->calls_.erase(n);
    });
  });
  if (slot) calls_.emplace(n, std::move(slot));
}

void FreedesktopCentre::OnActionInvoked(sd_bus_message* m) {
  // Only the server's current owner speaks for it; anyone else on the bus may send the signal.
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender || owner_.empty() || owner_ != sender) {
    o_.log.Debug("notification.click.ignored",
                 {{"reason", "sender"}, {"sender", logvalue::LogValue(sender ? sender : "")}});
    return;
  }
  std::uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_has_signature(m, "us") <= 0 ||
      sd_bus_message_read(m, "us", &id, &action) < 0 || !action) {
    o_.log.Debug("notification.click.ignored", {{"reason", "signature"}});
    return;
  }
  if (std::strcmp(action, "default") != 0) return;
  auto it = delivered_.find(id);
  // An id this centre never was given (another application's notice, a stale one): ignored.
  if (it == delivered_.end()) {
    o_.log.Debug("notification.click.ignored", {{"reason", "id"}, {"server_id", id}});
    return;
  }
  UserInfo info = it->second.user_info;
  std::weak_ptr<FreedesktopCentre*> weak = alive_;
  Later([weak, info = std::move(info)] {
    auto self = weak.lock();
    if (self && (*self)->click_) (*self)->click_(info);
  });
}

}  // namespace corvane::app::notify
