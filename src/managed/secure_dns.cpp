/*
 * Swaps a frame's placeholder resolver URL for the control plane's DNS-over-HTTPS endpoint and
 * decides whether the device token goes with it. BindSecureDNSFrame drives the rest: it rewrites
 * the URL, then fills in the authorization, or shuts the section down when the origin is unusable.
 * A frame without the section passes through as it came.
 */
#include "managed/secure_dns.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"

namespace corvane::managed {

namespace {

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace

bool IsCorvaneDoHURL(std::string_view resolver_url) {
  auto u = boost::urls::parse_uri_reference(Trim(resolver_url));
  // An unparsable URL counts as not the placeholder, so RewriteCorvaneDoHURL hands it back
  // unchanged instead of failing.
  if (!u) return false;
  return base::EqualFold(u->encoded_host(), kCorvaneDoHHost);
}

base::Result<std::string> RewriteCorvaneDoHURL(std::string_view origin,
                                               std::string_view resolver_url) {
  if (!IsCorvaneDoHURL(resolver_url)) return std::string(resolver_url);
  auto o = boost::urls::parse_uri(Trim(origin));
  if (!o || o->scheme_id() != boost::urls::scheme::https || o->encoded_host().empty() ||
      o->has_userinfo() || o->has_fragment()) {
    return base::Error::New("invalid HTTPS controlplane origin for Corvane DoH");
  }
  // Host and port alone survive from the origin: one with port 8443 and path /x yields port 8443
  // and /api/v1/dns-query.
  std::string out = "https://" + std::string(o->encoded_host_and_port());
  out += kCorvaneDoHPath;
  return out;
}

std::pair<agent::NetMapFrame, base::Error> BindSecureDNSFrame(std::string_view origin,
                                                              std::string_view token,
                                                              agent::NetMapFrame frame) {
  if (!frame.secure_dns) return {std::move(frame), {}};
  agent::NetMapSecureDNS& s = *frame.secure_dns;
  const std::string_view tok = Trim(token);
  auto url = RewriteCorvaneDoHURL(origin, s.resolver_url);
  if (!url.ok()) {
    s.resolver_url.clear();
    s.authorization.clear();
    s.fallback = "strict";
    return {std::move(frame), url.error()};
  }
  // Only the control plane's own endpoint ever sees this device's token.
  const bool ours = IsCorvaneDoHURL(s.resolver_url);
  // This must follow the test for ours: the rewritten URL no longer carries the placeholder host,
  // so testing it afterwards would drop the token.
  s.resolver_url = std::move(*url);
  s.authorization = ours && !tok.empty() ? std::string(tok) : std::string();
  return {std::move(frame), {}};
}

}  // namespace corvane::managed
