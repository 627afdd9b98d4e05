#include "daemon/errors.h"

namespace corvane::daemon {

std::string ControlplaneRejected::Text() const {
  if (Code.empty()) return "controlplane rejected";
  if (Message.empty()) return "controlplane rejected: " + Code;
  return "controlplane rejected: " + Code + ": " + Message;
}

base::Error NewControlplaneRejected(ControlplaneRejected rejection) {
  std::string text = rejection.Text();
  return base::Error::WithValue(std::move(rejection), std::move(text));
}

}  // namespace corvane::daemon
