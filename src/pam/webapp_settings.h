#pragma once
// The compiled settings of a web-app resource: the upstream it forwards to, the identity
// tokens' issuer and audience, and the access rules; the request forms the rules can judge;
// and the host-name matching of TLS server names and Host values.
//
//   auto app = pam::NewWebApp("https://10.1.2.3:8443", false, "https://id.corvane.net",
//                             {"app.corp"}, rules);            // once per network-map frame
//   auto v = (*app)->Decide(r.method, r.path, member.group_ids);  // per request, lock-free

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::http {
struct Request;
}  // namespace corvane::http

namespace corvane::pam {

// One access rule as the network map gives it.
struct WebAppRule {
  std::string action;  // "allow" or "deny"
  std::vector<std::string> groups;
  std::vector<std::string> methods;
  std::vector<std::string> paths;
};

// Immutable once built; shared read-only by every connection of the resource.
struct WebApp {
  struct Rule {
    bool allow = false;
    std::vector<std::string> groups;   // group identifiers, as given
    std::vector<std::string> methods;  // upper case
    std::vector<std::string> paths;    // decoded, lower-cased prefixes

    // All conditions hold; an empty list places none. path is already lower-cased.
    bool Matches(std::string_view method, std::string_view lower_path,
                 const std::vector<std::string>& group_ids) const;
  };
  struct Verdict {
    bool allowed = false;
    int rule = 0;  // from 1; 0 when no rule decided
  };

  std::string upstream;  // "http(s)://a.b.c.d:port"
  std::string scheme;    // "http" or "https"
  base::AddrPort address;
  bool insecure_skip_verify = false;
  std::string issuer;
  std::string audience;
  std::vector<Rule> rules;
  // Equal exactly when the settings are: keeps pools and authorizations across frames.
  std::string key;

  // The first matching rule decides; with rules and none matching the request is refused.
  Verdict Decide(std::string_view method, std::string_view path,
                 const std::vector<std::string>& group_ids) const;
};

struct WebAppUpstream {
  std::string scheme;  // lower case
  base::AddrPort address;
};

base::Result<WebAppUpstream> ParseWebAppUpstream(std::string_view text);
// host_names are the resource's HostNames: the first that is a name gives the audience.
base::Result<std::shared_ptr<const WebApp>> NewWebApp(std::string_view upstream,
                                                      bool insecure_skip_verify,
                                                      std::string_view issuer,
                                                      const std::vector<std::string>& host_names,
                                                      const std::vector<WebAppRule>& rules);
base::Result<WebApp::Rule> ParseWebAppRule(std::string_view action,
                                           const std::vector<std::string>& groups,
                                           const std::vector<std::string>& methods,
                                           const std::vector<std::string>& paths);

// Whether the rules can judge the request's form: an upper-case method, no method override
// header, and a raw path and query of RFC 3986's characters only (no fragment) whose decoded
// path has no empty, "." or ".." segments, backslashes, semicolons, control characters or
// escapes left after decoding.
bool CheckableRequest(const http::Request& r);

// Full Unicode case mapping (root locale). Invalid UTF-8 comes back with U+FFFD in its place.
std::string LowerUnicode(std::string_view s);
std::string UpperUnicode(std::string_view s);
// Lower case, one trailing "." removed.
std::string NormalizeHostName(std::string_view name);

// Go's net.SplitHostPort: false when the value has no port (or is no host:port at all).
bool SplitHostPort(std::string_view value, std::string& host, std::string& port);

}  // namespace corvane::pam
