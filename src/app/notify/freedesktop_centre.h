#pragma once
// The notification centre of a Linux desktop: the notification server that owns
// org.freedesktop.Notifications on the session bus, spoken to through the main loop's D-Bus
// connection. Linux asks no permission: notices may be shown while a server answers, and are
// refused while none does. Each identifier is mapped to the server's id of its last notice, so
// that a newer notice replaces it and removal closes it; a click is the server's
// ActionInvoked(id, "default"), taken only from the name's current owner and only for ids this
// centre was given.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/dbus.h"
#include "app/log.h"
#include "app/notify/centre.h"

namespace corvane::app::notify {

class FreedesktopCentre final : public NotificationCentre {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    Logger log;
    // What the notices name as their sender.
    std::string app_name = "Corvane";
    std::string app_icon = "net.corvane.Corvane";
    std::string desktop_entry = "net.corvane.Corvane";
    int call_timeout_ms = 5000;
  };
  // Connects to the session bus; without one every notice is refused and the status is denied.
  explicit FreedesktopCentre(Options options);
  ~FreedesktopCentre() override;
  FreedesktopCentre(const FreedesktopCentre&) = delete;
  FreedesktopCentre& operator=(const FreedesktopCentre&) = delete;

  void GetAuthorizationStatus(std::function<void(AuthorizationStatus)> done) override;
  void RequestAuthorization(std::function<void(bool granted)> done) override;
  void Add(NotificationRequest request, std::function<void(bool delivered)> done) override;
  void RemoveDelivered(const std::vector<std::string>& identifiers) override;
  void SetClickHandler(ClickHandler handler) override { click_ = std::move(handler); }
  void Stop() override;

  // The unique name of the server as last seen (empty: none), for tests.
  const std::string& ServerOwner() const { return owner_; }

 private:
  struct Pending {
    NotificationRequest request;
    std::function<void(bool)> done;
  };
  struct Delivered {
    std::string identifier;
    UserInfo user_info;
  };
  void SendNext(const std::string& identifier);
  void Notified(const std::string& identifier, std::uint32_t id, UserInfo info);
  void Close(std::uint32_t id);
  void OwnerChanged(std::string owner);
  void OnActionInvoked(sd_bus_message* m);
  // Runs fn on a later turn of the loop: answers never reach a caller inside its own call, nor
  // inside sd-bus's dispatch.
  void Later(std::function<void()> fn);

  Options o_;
  std::unique_ptr<DBusConnection> bus_;
  std::string owner_;
  // The server's id of the last notice of each identifier, and what each id was sent for.
  std::map<std::string, std::uint32_t, std::less<>> ids_;
  std::map<std::uint32_t, Delivered> delivered_;
  // Notices waiting while one with the same identifier is on its way (its id decides what the
  // next one replaces).
  std::map<std::string, std::deque<Pending>, std::less<>> queued_;
  std::set<std::string, std::less<>> in_flight_;
  // Removed while their notice was on its way: closed once its id is known.
  std::set<std::string, std::less<>> close_on_arrival_;
  ClickHandler click_;
  // Pending calls by a counter, each dropped once answered.
  std::map<std::uint64_t, DBusSlot> calls_;
  std::uint64_t next_call_ = 0;
  DBusSlot owner_changed_, owner_call_, action_invoked_;
  std::shared_ptr<FreedesktopCentre*> alive_;
};

}  // namespace corvane::app::notify
