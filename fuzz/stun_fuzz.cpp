// libFuzzer target for STUN responses as discovery, classification and the WireGuard socket
// read them: the header checks, the attribute walk and the address attributes. No input may
// crash them; a response that parses must give an IPv4 endpoint, parse again the same way, and
// pass IsBindingResponse.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stun/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::stun;
  const std::span<const std::uint8_t> msg(data, size);
  // The transaction id the response is judged against: its own when it has one, so that the
  // attribute walk is reached.
  TxID id{};
  if (size >= kHeaderSize) std::copy_n(data + 8, id.size(), id.begin());
  auto ep = ParseBindingResponse(msg, id);
  if (ep) {
    if (!ep->Addr().Is4() || !IsBindingResponse(msg)) std::abort();
    auto again = ParseBindingResponse(msg, id);
    if (!again || *again != *ep) std::abort();
  }
  return 0;
}
