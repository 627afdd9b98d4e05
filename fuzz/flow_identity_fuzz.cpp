// The flow-identity line from the tunnel host: decoding never fails loudly, and what decodes
// gives a key only for an address, whose text form reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/flow_identity.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto id = tunnel::ParseAppFlowIdentity(line);
  if (!id) return 0;
  auto key = tunnel::ToPeerFlowKey(*id);
  if (!key) return 0;
  Check(key->proto == id->proto && key->remote_port == id->remote_port);
  auto again = base::ParseAddr(key->remote_addr.String());
  Check(again && *again == key->remote_addr);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string_view seeds[] = {
      R"({"proto":6,"remoteAddr":"100.64.0.9","remotePort":443,"remoteHost":"git.corp","appBundleID":"/usr/bin/git"})",
      R"({"proto":6,"remoteAddr":"fd48:e067:47b4::9","remotePort":22,"appBundleID":"ssh"})",
      R"({"PROTO":17,"remoteaddr":"::ffff:100.64.0.9","remotePort":53,"x":[{"y":null}]})",
      R"({"proto":300,"remotePort":70000})",
      R"({})",
      R"(null)",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
