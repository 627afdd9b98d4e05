// What the Kubernetes proxy reads from a member's request before it forwards it: the
// attribution of method, path and query, the refusal rules, the identity value rules and the
// 401 classification of a response body. Input: method, path, query and body split at NUL
// bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "pam/kube_rules.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() < 3) {
    const auto nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.emplace_back(in);
  while (parts.size() < 4) parts.emplace_back();

  http::Request r;
  r.method = parts[0];
  r.raw_path = parts[1];
  auto decoded = http::UnescapePath(parts[1]);
  r.path = decoded ? *decoded : parts[1];
  r.raw_query = parts[2];
  if (!parts[3].empty() && parts[3][0] == 'U') {
    r.header.Add("Connection", "Upgrade");
    r.header.Add("Upgrade", "websocket");
  }
  const pam::RequestInfo info = pam::ParseRequestInfo(r);
  const bool refused = pam::RefusesNonCanonical(r, info);
  // A canonical path is never refused; the cleaning is idempotent.
  const std::string cleaned = pam::CleanPath(r.path);
  Check(pam::CleanPath(cleaned) == cleaned);
  if (cleaned == r.path) Check(!refused);
  (void)info.RunsKubeletCommand();
  (void)pam::QueryFlag(r, "watch");
  (void)pam::RawPathSegments(r.path);
  const bool valid = pam::ValidIdentityValue(parts[1]);
  if (valid) Check(!parts[1].empty());
  (void)pam::IdentityKey(parts[0], {parts[1], parts[2]});
  (void)pam::UnauthorizedFromAPIServer("application/json", parts[3], false);
  (void)pam::KubeStatusJSON(403, parts[3]);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "GET\0/api/v1/namespaces/ns1/pods\0watch=1\0"s,
      "POST\0/api/v1/namespaces/ns1/pods/p1/exec/\0command=ls&command=-l\0U"s,
      "GET\0/api/v1/namespaces/ns1/pods/p1/proxy/../../../secrets\0\0"s,
      "GET\0/api/v1/nodes/n1/proxy/EXEC/x\0\0{\"kind\":\"Status\",\"reason\":\"Unauthorized\",\"code\":401}"s,
      "DELETE\0/apis/apps/v1/namespaces/ns1/deployments\0\0"s,
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
