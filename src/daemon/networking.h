#pragma once
// The local API's view of the networking settings.

#include "base/error.h"

namespace corvane::daemon {

// Every validation and credential error of the networking settings wraps this; the local API
// answers those as an invalid configuration rather than a failure.
inline const base::Error ErrInvalidNetworkingConfig =
    base::Error::New("daemon: invalid networking config");

}  // namespace corvane::daemon
