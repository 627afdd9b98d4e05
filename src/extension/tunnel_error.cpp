/*
 * Turns a failure code and an errno into readable text and wraps both in a base::Error.
 * MakeTunnelError takes the text from Description and keeps the TunnelError as the error's value,
 * so callers can test the code rather than the words.
 */
#include "extension/tunnel_error.h"

namespace corvane::extension {

std::string TunnelError::Description() const {
  const std::string n = std::to_string(errnum);
  // The first four texts carry the number, so kConnectFailed with 111 ends in "errno 111"; the
  // others leave errnum out.
  switch (code) {
    case TunnelErrorCode::kSocketPairFailed:
      return "socketpair failed: errno " + n;
    case TunnelErrorCode::kSocketFailed:
      return "socket creation failed: errno " + n;
    case TunnelErrorCode::kConnectFailed:
      return "control socket connect failed: errno " + n;
    case TunnelErrorCode::kFdSendFailed:
      return "SCM_RIGHTS send failed: errno " + n;
    case TunnelErrorCode::kChannelRebuildExhausted:
      return "Data plane channel kept dropping right after it was rebuilt";
    case TunnelErrorCode::kNoConsoleUser:
      return "No console user, nowhere to find the daemon";
    case TunnelErrorCode::kPeerNotConsoleUser:
      return "Control socket listener is not the console user's daemon";
    case TunnelErrorCode::kNoSelf:
      return "Provider was deallocated";
    case TunnelErrorCode::kStoppedWhileStarting:
      return "Tunnel was stopped while starting";
  }
  return "tunnel error";
}

base::Error MakeTunnelError(TunnelErrorCode code, int errnum) {
  TunnelError e{code, errnum};
  // Built before e is moved from in the return below.
  std::string text = e.Description();
  return base::Error::WithValue(std::move(e), std::move(text));
}

}  // namespace corvane::extension
