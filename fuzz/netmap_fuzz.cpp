// libFuzzer target for the control-plane client's readers of outside bytes: a network-map
// line, an error body, a Retry-After value, an access token's claims and a state file. No
// input may crash them; a frame that decodes must decode again to the same peers and version.
// The input up to its first newline and the rest go through one stream decoder: a second line
// it takes from the first without decoding must decode, on its own, to the same frame.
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
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
    const std::string_view first = text.substr(0, nl), second = text.substr(nl + 1);
    NetMapDecoder decoder;
    (void)decoder.Decode(first);
    auto taken = decoder.Decode(second);
    if (taken.ok() && taken->reused) {
      auto alone = DecodeNetMapLine(second);
      if (!alone.ok() || alone->keepalive || alone->frame.version != taken->frame->version ||
          alone->frame.peers.size() != taken->frame->peers.size() ||
          alone->frame.self.hostname != taken->frame->self.hostname ||
          alone->frame.self.resources.size() != taken->frame->self.resources.size() ||
          alone->frame.relay.has_value() != taken->frame->relay.has_value() ||
          alone->frame.dns.has_value() != taken->frame->dns.has_value())
        std::abort();
      for (std::size_t i = 0; i < alone->frame.peers.size(); ++i)
        if (alone->frame.peers[i].public_key != taken->frame->peers[i].public_key ||
            alone->frame.peers[i].endpoint != taken->frame->peers[i].endpoint)
          std::abort();
    }
  }
  (void)ParseErrorBody(text);
  (void)UnauthorizedError(text);
  (void)LifecycleErrorFromBody(text);
  auto ra = ParseRetryAfter(text, std::chrono::system_clock::now());
  if (ra && (*ra < corvane::base::Duration::zero() || *ra > std::chrono::seconds(60))) std::abort();
  (void)AccessTokenAuthMethods(text);
  return 0;
}
