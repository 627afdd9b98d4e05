// libFuzzer target for everything the WireGuard device reads from the network before it is
// authenticated: handshake message layouts, the cookie reply, the STUN recogniser and the
// replay window fed with arbitrary counters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "stun/message.h"
#include "wireguard/noise/cookie.h"
#include "wireguard/noise/messages.h"
#include "wireguard/replay/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::wireguard;
  const std::span<const std::uint8_t> in(data, size);
  (void)noise::MessageType(in);
  if (auto m = noise::MessageInitiation::Unmarshal(in)) {
    std::uint8_t out[noise::kMessageInitiationSize];
    m->Marshal(out);
    if (std::memcmp(out, data, size) != 0) std::abort();
  }
  if (auto m = noise::MessageResponse::Unmarshal(in)) {
    std::uint8_t out[noise::kMessageResponseSize];
    m->Marshal(out);
    if (std::memcmp(out, data, size) != 0) std::abort();
  }
  if (auto m = noise::MessageCookieReply::Unmarshal(in)) {
    static noise::CookieGenerator gen;
    (void)gen.ConsumeReply(*m);
  }
  static noise::CookieChecker checker;
  (void)checker.CheckMAC1(in);
  (void)corvane::stun::IsBindingResponse(in);
  replay::Filter filter;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t counter;
    std::memcpy(&counter, data + i, 8);
    (void)filter.ValidateCounter(counter, replay::kRejectAfterMessages);
  }
  return 0;
}
