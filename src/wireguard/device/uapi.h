#pragma once
// The configuration protocol's error: a negative errno-style code and the cause; its text is
// "IPC error <code>: <cause>", and the cause stays reachable through the error chain.

#include <cstdint>

#include "base/error.h"

namespace corvane::wireguard::device {

struct IPCError {
  std::int64_t code;  // -EIO, -EINVAL, -EADDRINUSE or -EPROTO
};

// The IPCError in err's chain, or null.
const IPCError* AsIPCError(const base::Error& err);

}  // namespace corvane::wireguard::device
