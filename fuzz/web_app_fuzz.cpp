// What the web-app proxy reads from outside: a member's method, path and Host value (the
// request-form check, the access rules, the host match) and the network map's upstream text
// and rule parts. Input: method, raw path, host value and a fourth text (upstream, rule path
// prefix and group) split at NUL bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "pam/kube_rules.h"
#include "pam/proxy.h"
#include "pam/webapp.h"
#include "pam/webapp_settings.h"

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
  r.host = parts[2];

  // A checkable path is one the rules see as the upstream will: rooted, canonical but for one
  // trailing slash, no parameters or backslashes.
  if (pam::CheckableRequest(r)) {
    Check(!r.path.empty() && r.path[0] == '/');
    Check(r.path.find_first_of(";\\") == std::string::npos);
    const std::string cleaned = pam::CleanPath(r.path);
    Check(r.path == cleaned || r.path == cleaned + "/");
  }

  auto up = pam::ParseWebAppUpstream(parts[3]);
  if (up.ok()) {
    Check(up->scheme == "http" || up->scheme == "https");
    Check(up->address.Addr().Is4() && up->address.Port() != 0);
  }
  auto rule = pam::ParseWebAppRule("deny", {parts[3]}, {}, {parts[3]});
  if (rule.ok()) Check(rule->paths.size() == 1 && rule->paths[0].starts_with("/"));

  auto app = pam::NewWebApp("http://10.0.0.1:80", false, "iss", {parts[2], "app.corp"},
                            {{"deny", {}, {parts[0]}, {}}, {"allow", {parts[3]}, {}, {}}});
  if (app.ok()) {
    const auto v = (*app)->Decide(r.method, r.path, {parts[3]});
    Check(v.rule >= 0 && v.rule <= 2);
  }

  pam::Resource res;
  res.host_names = {parts[3], "app.corp"};
  (void)res.ServesHost(parts[2]);
  (void)res.AliasNames();
  const std::string audited = pam::AuditWebAppPath(r.path);
  Check(audited.size() <= 2048 + 3);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "GET\0/admin/users\0app.corp:443\0/admin"s,
      "DELETE\0/a/%2e%2e/b\0APP.CORP.\0https://10.1.2.3:8443"s,
      "get\0/a;x=1/b\0\xc3\x84pp.corp\0/\xc3\x84rger"s,
      "POST\0//a\0[::1]:443\0http://[::1]:80/"s,
      "GET\0/caf%c3%a9/\0app.corp:8443\0g1"s,
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
