// The tunnel host's control requests as any local user may send them: parsing never fails
// loudly, and what parses encodes to bytes that parse to the same request (the configuration
// of a save included).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "extshared/configuration.h"
#include "extshared/control_protocol.h"

using namespace corvane;
using extshared::ControlRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The results of these two parsers are dropped: the input only has to get through them without a
  // crash or an escaping exception.
  extshared::ParseControlEvent(text);
  extshared::ParseControlReply(text);
  auto req = extshared::ParseControlRequest(text);
  if (!req) return 0;
  // The round trip compares parsed requests, not bytes, because JSON may be spaced or ordered
  // differently and still mean the same request.
  auto back = extshared::ParseControlRequest(extshared::EncodeControlRequest(*req));
  if (!back || back->command != req->command) std::abort();
  // Which fields are compared depends on the command, so a field added to a start, save or stop
  // request needs its comparison added here too.
  switch (req->command) {
    case ControlRequest::Command::kStart:
      if (back->options != req->options || back->kind != req->kind || back->wait != req->wait ||
          back->configuration_id != req->configuration_id)
        std::abort();
      break;
    case ControlRequest::Command::kSave:
      if (!(back->configuration == req->configuration)) std::abort();
      break;
    case ControlRequest::Command::kStop:
      if (back->stop_reason != req->stop_reason || back->kind != req->kind) std::abort();
      break;
    // For the other commands the check above, that the command itself survives, is the whole test.
    default:
      break;
  }
  return 0;
}

// One text for each form: a command alone, a command with arguments on its line, and a command
// followed by a newline and a JSON body. The last text is an event, which gives ParseControlEvent
// a well-formed start.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* texts[] = {
      "start\n{\"options\":{\"vpnAddress\":\"100.64.1.2/10\"},\"kind\":\"packet-tunnel\","
      "\"wait\":false,\"configuration\":\"0123456789abcdef0123456789abcdef\"}",
      "stop 1 app-traffic",
      "message\n{\"vpnAddress\":\"100.64.1.2/10\",\"routes\":[]}",
      "configurations packet-tunnel",
      "save\n{\"kind\":\"packet-tunnel\",\"localizedDescription\":\"Corvane\",\"enabled\":true,"
      "\"protocol\":{\"providerBundleIdentifier\":\"net.corvane.Corvane.extension\","
      "\"serverAddress\":\"Corvane\",\"providerConfiguration\":{\"vpnAddress\":\"100.64.0.1/10\"}},"
      "\"onDemandEnabled\":true,\"onDemandRules\":[{\"action\":\"connect\"}]}",
      "load 0123456789abcdef0123456789abcdef",
      "remove 0123456789abcdef0123456789abcdef",
      "status",
      "events",
      "{\"event\":\"status\",\"kind\":\"packet-tunnel\",\"status\":3}",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  // The end pointer comes from the text's length up to its NUL, so the terminator is not part of
  // the seed.
  for (const char* t : texts) seeds.emplace_back(t, t + std::string_view(t).size());
  return seeds;
}
