/*
 * Thin wrappers over base's packet parser, so raw bytes and ready-made views yield the same flow
 * keys.
 */
#include "tunnel/flowkey.h"

namespace corvane::tunnel {

bool IsLatencyProbePayload(std::span<const std::uint8_t> icmp) noexcept {
  return base::IsLatencyProbePayload(icmp);
}

FlowKeyResult ParseFlowKey(std::span<const std::uint8_t> pkt, bool tx) noexcept {
  return FlowKeyOf(base::ParsePacketView(pkt), tx);
}

}  // namespace corvane::tunnel
