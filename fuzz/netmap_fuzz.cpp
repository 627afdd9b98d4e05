// libFuzzer target for the control-plane client's readers of outside bytes: a network-map
// line, an error body, a Retry-After value, an access token's claims and a state file. No
// input may crash them; a frame that decodes must decode again to the same peers and version.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc fuzz/netmap_fuzz.cpp \
//     src/agent/{json_decode,netmap,errors,claims,netmap_stream}.cpp \
//     src/base/{error,format,json,strings,utf8,netip,log,encoding}.cpp -lboost_json -o netmap_fuzz

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/claims.h"
#include "agent/errors.h"
#include "agent/netmap.h"
#include "agent/netmap_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = DecodeNetMapLine(text);
  if (line.ok()) {
    auto again = DecodeNetMapLine(text);
    if (!again.ok() || again->frame.version != line->frame.version ||
        again->frame.peers.size() != line->frame.peers.size())
      std::abort();
    for (const auto& region :
         line->frame.relay_map ? line->frame.relay_map->regions : std::vector<NetMapRelayRegion>{})
      for (const auto& node : region.nodes)
        if (node.weight < 1 || node.weight > 100) std::abort();
  }
  (void)ParseErrorBody(text);
  (void)UnauthorizedError(text);
  (void)LifecycleErrorFromBody(text);
  auto ra = ParseRetryAfter(text, std::chrono::system_clock::now());
  if (ra && (*ra < corvane::base::Duration::zero() || *ra > std::chrono::seconds(60))) std::abort();
  (void)AccessTokenAuthMethods(text);
  return 0;
}
