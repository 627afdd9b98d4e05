#pragma once
// The tunnel host's own failures, each with the text the platform and the log show. They
// travel as base::Error carrying a TunnelError value.
//
//   return MakeTunnelError(TunnelErrorCode::kConnectFailed, errno);
//   if (auto* t = err.As<TunnelError>(); t && t->code == TunnelErrorCode::kNoConsoleUser) ...

#include <string>

#include "base/error.h"

namespace corvane::extension {

enum class TunnelErrorCode {
  kSocketPairFailed,
  kSocketFailed,
  kConnectFailed,
  kFdSendFailed,
  kChannelRebuildExhausted,
  kNoConsoleUser,
  kPeerNotConsoleUser,
  kNoSelf,
  kStoppedWhileStarting,
};

struct TunnelError {
  TunnelErrorCode code;
  int errnum = 0;  // the cases that carry one
  std::string Description() const;
};

base::Error MakeTunnelError(TunnelErrorCode code, int errnum = 0);

}  // namespace corvane::extension
