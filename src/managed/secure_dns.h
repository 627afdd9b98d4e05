#pragma once
// Binding a frame's secure-DNS section before the DNS server gets it: a resolver URL on the
// control plane's placeholder host becomes the control plane's own DNS-over-HTTPS endpoint
// with this device's bearer token; any other resolver gets no token at all.

#include <string>
#include <string_view>

#include "agent/netmap.h"
#include "base/error.h"

namespace corvane::managed {

// The host the control plane writes into resolver URLs for its own DNS-over-HTTPS endpoint.
// It is never looked up (".invalid" names resolve nowhere).
inline constexpr std::string_view kCorvaneDoHHost = "doh.corvane.invalid";
inline constexpr std::string_view kCorvaneDoHPath = "/api/v1/dns-query";

// The resolver URL names the placeholder host (any letter case, any port).
bool IsCorvaneDoHURL(std::string_view resolver_url);
// The control plane's endpoint for a placeholder URL (origin's scheme, host and port, the
// fixed path); any other URL unchanged. An origin that is not a plain https URL is an error.
base::Result<std::string> RewriteCorvaneDoHURL(std::string_view origin,
                                               std::string_view resolver_url);
// The frame with its secure-DNS section bound to origin and token. On error the section
// reaches no resolver and may not fall back to plain DNS (empty URL, no token, "strict").
std::pair<agent::NetMapFrame, base::Error> BindSecureDNSFrame(std::string_view origin,
                                                              std::string_view token,
                                                              agent::NetMapFrame frame);

}  // namespace corvane::managed
