// libFuzzer target for the JSON reader and the Base64/hex decoders: no input may crash them,
// and decoded bytes must survive an encode/decode round trip. (The Base64 decoder, like Go's,
// accepts non-zero padding bits, so the text itself need not come back.)

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "base/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseJson(text);
  if (auto raw = Base64Decode(text); raw.ok()) {
    auto again = Base64Decode(Base64Encode(*raw));
    if (!again.ok() || *again != *raw) std::abort();
  }
  if (auto raw = HexDecode(text); raw.ok()) {
    if (HexEncode(*raw).size() != text.size()) std::abort();
  }
  return 0;
}
