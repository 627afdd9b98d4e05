#pragma once
// The WireGuard device's two log functions as records of the process-wide structured logger:
// Errorf as "wireguard.device.error", Verbosef as "wireguard.device.verbose" (debug).
//
// Each record carries, when they apply and in this order:
//   peer_key  the peer named by a leading "%v - " or "%s - " ("abcd…wxyz", never the key)
//   detail    the rest of the format, filled in
//   err       a trailing error argument printed by a final "%v" (": " before it is dropped)
// so "%v - Failed to create response message: %v" (peer, err) gives peer_key, detail
// "Failed to create response message" and err.

#include "wireguard/device/device.h"

namespace corvane::wireguard::wire {

// Verbosef is installed only when debug logging is enabled now; otherwise verbose calls are
// dropped before any formatting.
device::Logger NewDeviceLogger();

}  // namespace corvane::wireguard::wire
