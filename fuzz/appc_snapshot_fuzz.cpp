// The app connector's snapshot loaders read files from the state directory: no document may
// crash them, and whatever a loader accepts must be written back in a form that loads to the
// same state (the same number of entries or mappings, and the same document again).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "appc/collector.h"
#include "appc/translator.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A fixed clock: restored times compare against it, not against the machine's.
base::SystemTime Now() {
  return base::SystemTime(std::chrono::hours(480000));
}

void CollectorRoundTrip(std::string_view doc) {
  appc::Collector c(64, 24h, nullptr, nullptr, Now);
  c.SetExcludedDomains({"x.example.com"});
  auto n = c.RestoreSnapshot(doc, "d");
  if (!n) return;
  auto out = c.MarshalSnapshot("d", 0);
  Check(out.ok() && !out->bytes.empty());
  appc::Collector again(64, 24h, nullptr, nullptr, Now);
  again.SetExcludedDomains({"x.example.com"});
  auto m = again.RestoreSnapshot(out->bytes, "d");
  Check(m.ok() && *m == *n);
  Check(again.MarshalSnapshot("d", 0)->bytes == out->bytes);
  (void)again.DomainRoutes();
}

void TranslatorRoundTrip(std::string_view doc) {
  appc::Translator t(Now);
  auto n = t.RestoreSnapshot(doc, "d");
  if (!n) return;
  auto out = t.MarshalSnapshot("d", 0);
  Check(out.ok() && !out->bytes.empty());
  appc::Translator again(Now);
  auto m = again.RestoreSnapshot(out->bytes, "d");
  Check(m.ok() && *m == *n);
  Check(again.MarshalSnapshot("d", 0)->bytes == out->bytes);
  // The restored state must stay usable: an allocation and a route translation.
  (void)again.Virtual(base::Addr::From4(0xCB007107u));
  (void)again.TranslateRoutes({{"*.a.test", {"203.0.113.8/32"}}},
                              [](std::string_view) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  CollectorRoundTrip(doc);
  TranslatorRoundTrip(doc);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* docs[] = {
      R"({"version":2,"owner":"d","entries":[{"domain":"*.example.com","addr":"203.0.113.7",)"
      R"("last_seen":"2024-10-03T23:00:00.5Z","name":"a.example.com"},{"domain":"*.example.com",)"
      R"("addr":"203.0.113.8","last_seen":"2024-10-03T22:00:00Z","name":"b.x.example.com"}]})",
      R"({"VERSION":1,"Owner":"d","entries":[{"domain":"app.example.com","addr":"192.0.2.1",)"
      R"("last_seen":"2030-01-01T00:00:00Z"}]})",
      R"({"version":1,"owner":"d","pool":"100.96.0.0/24","retired":"","next":3,"mappings":[)"
      R"({"real":"203.0.113.7","virtual":"100.96.0.1","last_used":"2024-10-03T23:00:00Z"},)"
      R"({"real":"203.0.113.9","virtual":"100.96.0.2","last_used":"2031-01-01T00:00:00Z"}],)"
      R"("released":[{"virtual":"100.96.0.5","real":"203.0.113.5","at":"2024-10-03T23:00:00Z"}]})",
      R"({"version":1,"owner":"d","pool":"","retired":"100.96.0.0/30","next":1,"mappings":[],)"
      R"("released":[{"virtual":"100.96.0.1","real":"198.51.100.1","at":"2024-10-03T12:00:00Z"},)"
      R"({"virtual":"100.96.0.1","real":"198.51.100.2","at":"2024-10-03T13:00:00Z"}]})",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* d : docs) out.emplace_back(d, d + std::char_traits<char>::length(d));
  return out;
}
