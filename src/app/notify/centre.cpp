/*
 * Names the authorization states as text and implements a recording centre whose callbacks run
 * inside the call, before it returns.
 */
#include "app/notify/centre.h"

namespace corvane::app::notify {

std::string_view AuthorizationStatusName(AuthorizationStatus status) {
  switch (status) {
    case AuthorizationStatus::kNotDetermined:
      return "notDetermined";
    case AuthorizationStatus::kDenied:
      return "denied";
    case AuthorizationStatus::kAuthorized:
      return "authorized";
  }
  // Reached only by a value outside the enum.
  return "denied";
}

void RecordingCentre::GetAuthorizationStatus(std::function<void(AuthorizationStatus)> done) {
  done(status);
}

void RecordingCentre::RequestAuthorization(std::function<void(bool granted)> done) {
  ++authorization_requests;
  // Set before done runs, so a callback that reads the status sees the new one.
  status = grants ? AuthorizationStatus::kAuthorized : AuthorizationStatus::kDenied;
  done(grants);
}

void RecordingCentre::Add(NotificationRequest request, std::function<void(bool delivered)> done) {
  // Recorded even when delivers is false, so Click finds refused notices too.
  added.push_back(std::move(request));
  done(delivers);
}

void RecordingCentre::RemoveDelivered(const std::vector<std::string>& identifiers) {
  removed.insert(removed.end(), identifiers.begin(), identifiers.end());
}

bool RecordingCentre::Click(const std::string& identifier) {
  // RemoveDelivered leaves added alone, so a removed notice can still be clicked.
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    if (it->identifier == identifier) {
      ClickWith(it->user_info);
      return true;
    }
  }
  return false;
}

void RecordingCentre::ClickWith(const UserInfo& info) {
  if (click_) click_(info);
}

}  // namespace corvane::app::notify
