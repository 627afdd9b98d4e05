/*
 * Builds the text of a control plane refusal and wraps the refusal as an error payload.
 */
#include "daemon/errors.h"

namespace corvane::daemon {

std::string ControlplaneRejected::Text() const {
  if (code.empty()) return "controlplane rejected";
  if (message.empty()) return "controlplane rejected: " + code;
  return "controlplane rejected: " + code + ": " + message;
}

base::Error NewControlplaneRejected(ControlplaneRejected rejection) {
  // Built first, because the next line moves the strings out.
  std::string text = rejection.Text();
  return base::Error::WithValue(std::move(rejection), std::move(text));
}

}  // namespace corvane::daemon
