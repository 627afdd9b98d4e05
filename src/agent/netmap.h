#pragma once
// The network map as the control plane streams it to this device: one NetMapFrame per line
// of the stream, decoded once and then used read-only by everyone who applies it. The
// records themselves live in netmap/, below both this client and the engine.

#include <cstdint>
#include <memory>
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

// Decodes one line of the stream in a single pass, straight into the frame. Its digest is
// not taken (see NetMapDecoder).
base::Result<NetMapLine> DecodeNetMapLine(std::string_view line);

// The digests of a line's top-level sections, from their raw bytes. known is false for a line
// this reading cannot vouch for (not one object of sections, a key that names none, written
// with escapes or twice, a keep-alive): such a line is decoded whole and compared with
// nothing.
netmap::FrameDigest DigestNetMapLine(std::string_view line);

// Decodes the stream's lines in order, keeping the last frame. A frame whose sections all have
// the bytes of the previous frame's is not decoded again: the previous frame comes back, the
// very object; one that differs from it in its version alone is a copy of it with the new
// version. Every frame carries its digest, so that whoever applies it can tell which sections
// changed since the frame before.
class NetMapDecoder {
 public:
  struct Line {
    bool keepalive = false;
    std::shared_ptr<const NetMapFrame> frame;
    bool reused = false;  // taken from the previous frame, not decoded
  };
  base::Result<Line> Decode(std::string_view line);

 private:
  std::shared_ptr<const NetMapFrame> last_;
};

// A relay weight as the map keeps it: 1 to 100 stay, anything else is 100.
int NormalizeRelayWeight(std::int64_t weight);
// The address in text when it has the wanted family (IPv6 forms include IPv4-mapped ones);
// else the invalid address.
base::Addr ParseRelayNodeAddr(std::string_view text, bool want_v4);

}  // namespace corvane::agent
