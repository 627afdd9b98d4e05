// The local API's request-body decoding: any bytes give a record or an error, never a crash,
// and only the first JSON value counts, whatever follows it or however far the cap cut.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/body.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Record {
  std::string node_id;
  std::int64_t count = 0;
  bool all = false;
  std::optional<std::string> network_id;
  std::optional<bool> autosync;

  bool operator==(const Record&) const = default;
};

bool Decode(std::string_view body, bool truncated, Record& r) {
  const daemon::BodyField fields[] = {
      daemon::BodyField::String("nodeId", &r.node_id), daemon::BodyField::Int("count", &r.count),
      daemon::BodyField::Bool("all", &r.all),
      daemon::BodyField::OptionalString("network_id", &r.network_id),
      daemon::BodyField::OptionalBool("autosync", &r.autosync)};
  return !daemon::DecodeBody(body, truncated, fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Record whole;
  const bool ok = Decode(body, false, whole);
  Record cut;
  if (Decode(body, true, cut)) {
    // A value that ended within a cut body is the value of the whole body.
    Check(ok && cut == whole);
  }
  if (ok) {
    // What follows the first value is never read.
    Record more;
    Check(Decode(std::string(body) + "}{\x01garbage", false, more) && more == whole);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string_view seeds[] = {
      R"({"nodeId":"ab","count":3})",
      R"({"NODEID":"x","Count":-9223372036854775808,"all":true,"network_id":null})",
      R"({"network_id":"","autosync":false} {"second":1})",
      R"({"unknown":{"deep":[1,2,{"x":null}]},"nodeId":"k"})",
      R"({"count":1.5e3})",
      R"(null)",
      R"([])",
      "  \n",
      R"({"nodeId":"\u00e9\ud83d\ude00"})",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
