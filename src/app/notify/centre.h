#pragma once
// The desktop's notification centre as the notification service sees it: whether notices may
// be shown, the request to allow them, delivery of a notice under an identifier (a newer one
// with the same identifier replaces the older), removal of delivered notices, and the click on
// one. Everything is called and answers on the main thread; an answer may come later.
//
//   centre.Add({kLoginFailureID, "Corvane sign-in failed", text, UserInfoFor(target)},
//              [](bool delivered) { ... });

#include <functional>
#include <string>
#include <vector>

#include "app/notify/targets.h"

namespace corvane::app::notify {

enum class AuthorizationStatus { kNotDetermined, kDenied, kAuthorized };
std::string_view AuthorizationStatusName(AuthorizationStatus status);

struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  UserInfo user_info;
  friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

class NotificationCentre {
 public:
  using ClickHandler = std::function<void(const UserInfo& info)>;
  virtual ~NotificationCentre() = default;

  virtual void GetAuthorizationStatus(std::function<void(AuthorizationStatus)> done) = 0;
  // Asks the user (where the desktop asks at all); done(granted). A failure counts as refused.
  virtual void RequestAuthorization(std::function<void(bool granted)> done) = 0;
  // Shows the notice at once; done(delivered) when the centre has taken it or refused it.
  virtual void Add(NotificationRequest request, std::function<void(bool delivered)> done) = 0;
  // Removes the delivered notices with these identifiers; unknown ones are ignored.
  virtual void RemoveDelivered(const std::vector<std::string>& identifiers) = 0;
  // Called with the user info of a notice the user clicked.
  virtual void SetClickHandler(ClickHandler handler) = 0;
  // Once the loop has ended: drops every call still waiting for its answer, unanswered (an
  // awaiting caller's frame goes with it, and with that frame whatever it holds).
  virtual void Stop() {}
};

// A centre that remembers, for tests: every call is recorded, answers are given at once with
// the configured status, and Click plays the user's click on a notice it holds.
class RecordingCentre final : public NotificationCentre {
 public:
  void GetAuthorizationStatus(std::function<void(AuthorizationStatus)> done) override;
  void RequestAuthorization(std::function<void(bool granted)> done) override;
  void Add(NotificationRequest request, std::function<void(bool delivered)> done) override;
  void RemoveDelivered(const std::vector<std::string>& identifiers) override;
  void SetClickHandler(ClickHandler handler) override { click_ = std::move(handler); }

  // Clicks the last notice added under identifier; false when there is none.
  bool Click(const std::string& identifier);
  // Clicks a notice with this user info.
  void ClickWith(const UserInfo& info);
  bool HasClickHandler() const { return static_cast<bool>(click_); }

  AuthorizationStatus status = AuthorizationStatus::kAuthorized;
  // What a request answers; the status becomes authorized or denied with it.
  bool grants = true;
  bool delivers = true;
  std::vector<NotificationRequest> added;
  std::vector<std::string> removed;
  int authorization_requests = 0;

 private:
  ClickHandler click_;
};

}  // namespace corvane::app::notify
