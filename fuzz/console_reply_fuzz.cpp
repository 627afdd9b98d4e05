// The console's replies as the application reads them: each input is a success body for both
// payloads, a refusal body, a reply key and a tenant id. Nothing may escape but the failures
// the client promises; what decodes decodes the same again; a rejection always has its
// message; a tenant id becomes one path segment that reads back as the id.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/console/console_reply.h"

using namespace corvane::app::console;

namespace {

// abort() stays in every build, where an assert would vanish under NDEBUG, and the fuzzer records
// it as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Takes upper-case digits only: 'F' gives 15 but 'f' gives -1, so an escape written as %2f fails
// the check in the path loop.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  try {
    const AccountAccess a = DecodeAccountAccess(in);
    const AccountAccess again = DecodeAccountAccess(in);
    Check(a.contexts == again.contexts && a.active_tenant_id == again.active_tenant_id);
    // The context picked must be the one active_tenant_id names or the first in the list; having
    // none is accepted only for an empty list.
    if (auto active = a.ActiveContext()) {
      Check(!a.contexts.empty());
      Check(a.active_tenant_id == active->tenant_id || *active == a.contexts.front());
    } else {
      Check(a.contexts.empty());
    }
  } catch (const ConsoleFailure& f) {
    Check(f.kind() == ConsoleFailure::Kind::kMalformedResponse);
  }
  try {
    const AccessRequestOutcome o = DecodeAccessRequestOutcome(in);
    Check(o == DecodeAccessRequestOutcome(in));
    // Being auto-approved implies both the status and the flag; the reverse is not asserted.
    Check(!o.IsAutoApproved() || (o.status == "approved" && o.auto_approved == true));
  } catch (const ConsoleFailure& f) {
    Check(f.kind() == ConsoleFailure::Kind::kMalformedResponse);
  }

  // The status 418 has to come back unchanged whenever the body does not turn the failure into a
  // rejection.
  const ConsoleFailure f = FailureFor(418, in);
  if (f.kind() == ConsoleFailure::Kind::kRejected) {
    Check(!f.message().empty());
  } else {
    Check(f.kind() == ConsoleFailure::Kind::kHttp && f.status() == 418);
  }

  const std::string key = FromSnakeCase(in);
  Check(FromSnakeCase(key) == key);

  try {
    const std::string path = AccessRequestPath(in);
    const std::string head = "/api/v1/console/tenants/", tail = "/access-requests";
    Check(path.starts_with(head) && path.ends_with(tail));
    const std::string segment = path.substr(head.size(), path.size() - head.size() - tail.size());
    Check(segment.find_first_of("/?#") == std::string::npos);
    // URL handling resolves dot segments away, so either one would point the request at another
    // path.
    Check(segment != "." && segment != "..");
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '%') {
        // The bound covers both digits before they are read. For %2F the next line gives 2 * 16 +
        // 15 = 47, the slash.
        Check(i + 2 < segment.size() && Hex(segment[i + 1]) >= 0 && Hex(segment[i + 2]) >= 0);
        decoded += static_cast<char>(Hex(segment[i + 1]) * 16 + Hex(segment[i + 2]));
        i += 2;
      } else {
        decoded += segment[i];
      }
    }
    // Comparing with the raw id also shows that '%' itself is escaped: the seed ending in d%2F
    // would otherwise read back with a slash.
    Check(decoded == in);
  } catch (const InvalidRequest&) {
    Check(in.empty() || in == "." || in == "..");
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* seeds[] = {
      R"({"data":{"active_tenant_id":"t2","contexts":[{"tenant_id":"t1","tenant_name":"A",)"
      R"("workspace_kind":"tenant-member"},{"tenantId":"t2","tenant_slug":null,)"
      R"("tenant_name":"B","workspace_kind":"tenant-admin","plan":"team"}]}})",
      R"({"data":{"status":"approved","auto_approved":true,"id":"ar-1"}})",
      R"({"error":{"code":"plan_feature_locked","message":"Upgrade"}})",
      R"({"error":{"code":"","message":""}})",
      "__tenant__ID__",
      "a/../b?c#d%2F",
      "..",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* s : seeds) {
    // The length runs to the terminating NUL, so a seed holding a zero byte would be cut there.
    const std::string_view v(s);
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}
