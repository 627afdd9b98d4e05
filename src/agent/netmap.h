#pragma once
// The network map as the control plane streams it to this device: one NetMapFrame per line
// of the stream, decoded once and then used read-only by everyone who applies it. The
// records themselves live in netmap/, below both this client and the engine.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "netmap/netmap.h"

namespace corvane::agent {

// The records under the names this client and its callers know them by.
using netmap::TimePoint;

using netmap::AddrsByHostname;
using netmap::FilterRule;
using netmap::FilterRuleDst;
using netmap::NetMapDNS;
using netmap::NetMapDNSRecord;
using netmap::NetMapExit;
using netmap::NetMapExitAvailable;
using netmap::NetMapExitNode;
using netmap::NetMapExitSelection;
using netmap::NetMapFrame;
using netmap::NetMapInfra;
using netmap::NetMapKubernetesCluster;
using netmap::NetMapPeer;
using netmap::NetMapPrivilegedIdentity;
using netmap::NetMapPrivilegedKubernetes;
using netmap::NetMapPrivilegedResource;
using netmap::NetMapPrivilegedSSH;
using netmap::NetMapPrivilegedWebApp;
using netmap::NetMapPrivilegedWebAppRule;
using netmap::NetMapRelayMap;
using netmap::NetMapRelayNode;
using netmap::NetMapRelayRegion;
using netmap::NetMapResource;
using netmap::NetMapResourceAccess;
using netmap::NetMapResourceAuthenticationChallenge;
using netmap::NetMapSecureDNS;
using netmap::NetMapSelf;
using netmap::NetMapSiteResource;
using netmap::NetMapSSHHostAuthority;
using netmap::NodeByID;
using netmap::RegionNodes;
using netmap::WriteJson;

// One line of the stream decoded: a keep-alive carries no frame.
struct NetMapLine {
  bool keepalive = false;
  NetMapFrame frame;
};

// Decodes one line of the stream in a single pass, straight into the frame.
base::Result<NetMapLine> DecodeNetMapLine(std::string_view line);

// A relay weight as the map keeps it: 1 to 100 stay, anything else is 100.
int NormalizeRelayWeight(std::int64_t weight);
// The address in text when it has the wanted family (IPv6 forms include IPv4-mapped ones);
// else the invalid address.
base::Addr ParseRelayNodeAddr(std::string_view text, bool want_v4);

}  // namespace corvane::agent
