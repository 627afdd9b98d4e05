#pragma once
// systemd-resolved's per-link DNS settings over D-Bus (sd-bus stays in the .cpp).

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::dnsos {

// Whether the system bus answers and a service owns org.freedesktop.resolve1.
bool ResolvedRunning();

// The link's DNS servers and domains: each search domain, plus the root as a routing-only
// domain so that resolved sends every name to this link's servers. Also makes the link the
// default route for DNS where resolved supports that.
base::Error ResolvedSetLink(int ifindex, const std::vector<base::Addr>& servers,
                            const std::vector<std::string>& search_domains);

// The link's DNS servers, search domains and routing-only domains: only names under a search
// or routing domain go to this link's servers. Fails for a name that is not a domain name.
base::Error ResolvedSetLinkSplit(int ifindex, const std::vector<base::Addr>& servers,
                                 const std::vector<std::string>& search_domains,
                                 const std::vector<std::string>& routing_domains);

// Drops every DNS setting of the link.
base::Error ResolvedRevertLink(int ifindex);

}  // namespace corvane::dnsos
