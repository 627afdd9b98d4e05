// Version texts compared as the update feed's are: for any three texts the comparison is
// reflexive, antisymmetric and transitive, a text is never below itself with more appended,
// and digit runs of any length neither overflow nor depend on their leading zeros.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/update.h"

using corvane::app::models::CompareVersions;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view part[3];
  for (auto& p : part) {
    const auto bar = in.find('|');
    p = in.substr(0, bar);
    in = bar == std::string_view::npos ? std::string_view() : in.substr(bar + 1);
  }
  const auto& [a, b, c] = part;
  const int ab = CompareVersions(a, b);
  Check(ab >= -1 && ab <= 1);
  Check(CompareVersions(a, a) == 0);
  Check(CompareVersions(b, a) == -ab);
  const int bc = CompareVersions(b, c);
  if (ab <= 0 && bc <= 0) Check(CompareVersions(a, c) <= 0);
  if (ab >= 0 && bc >= 0) Check(CompareVersions(a, c) >= 0);
  // Appending never makes a text lower.
  Check(CompareVersions(std::string(a) + std::string(b), a) >= 0);
  // Leading zeros of a digit run that follows a non-digit do not count.
  const std::string x = std::string(a) + ".0001" + std::string(b);
  const std::string y = std::string(a) + ".1" + std::string(b);
  if (!a.empty() && (a.back() < '0' || a.back() > '9') &&
      (b.empty() || b.front() < '0' || b.front() > '9')) {
    Check(CompareVersions(x, y) == 0);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string seeds[] = {
      "1.10|1.9|1.9.0",
      "1.2|1.2.0|1.2.0-beta",
      "2.0.0|2.0.0|2.0.1",
      "1.100000000000000000000000000001|1.99999999999999999999999999|01.0002",
      "a1b|a01b|a1c",
      "||",
      "\xff\x80.9|\xc3\xa9|9",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
