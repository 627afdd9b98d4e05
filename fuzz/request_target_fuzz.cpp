// Request targets from outside: the server's check of a target and the target the client
// sends on for it. The first byte picks the method, the rest is the target. An accepted target
// has no fragment and no byte outside RFC 3986's sets, and the path it was judged by is the one
// the next hop reads from what is forwarded.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/target.h"

using namespace corvane::http;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986's characters of a target, written out apart from the code under test; a query may
// also hold the few that browsers leave raw there.
bool Allowed(std::string_view t) {
  static const std::string_view kSet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?[]";
  static const std::string_view kQueryOnly = "{}|^`";
  const std::size_t query = t.find('?');
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%') {
      if (i + 2 >= t.size() || !Hex(t[i + 1]) || !Hex(t[i + 2])) return false;
      i += 2;
    } else if (kSet.find(t[i]) == std::string_view::npos &&
               (query == std::string_view::npos || i < query ||
                kQueryOnly.find(t[i]) == std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "CONNECT", "OPTIONS", "POST"};
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  Request r;
  r.method = kMethods[data[0] % 4];
  if (!SetRequestTarget(r, target)) {
    Check(r.target.empty() && r.path.empty() && r.raw_path.empty() && r.raw_query.empty());
    return 0;
  }
  Check(target.find('#') == std::string_view::npos);
  Check(Allowed(target));
  Check(r.target == target);
  if (r.method == "CONNECT" || target == "*") {
    Check(r.path == target && r.raw_path == target && r.raw_query.empty());
    return 0;
  }
  // The path judged is the decoded raw path, which is what goes on.
  Check(!r.raw_path.empty() && r.raw_path[0] == '/');
  Check(UnescapePath(r.raw_path) == r.path);
  const auto sent = OriginTarget(r);
  Check(sent.has_value());
  Request next;
  next.method = r.method;
  Check(SetRequestTarget(next, *sent));
  Check(next.raw_path == r.raw_path && next.path == r.path && next.raw_query == r.raw_query);
  Check(*OriginTarget(next) == *sent);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::vector<std::string> texts = {
      std::string(1, '\0') + "/a%20b/c?x=1&y=/?:@",
      std::string(1, '\0') + "/secret#x",
      std::string(1, '\0') + "http://h.example:8080/p%2Fq?r",
      std::string(1, '\0') + "https://[::1]?q",
      std::string(1, '\1') + "h.example:443",
      std::string(1, '\2') + "*",
      std::string(1, '\3') + "/a%zz?%41",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
