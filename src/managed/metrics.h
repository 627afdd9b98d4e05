#pragma once
// The daemon's Prometheus endpoint: "/metrics" in the text format 0.0.4 on a local or private
// address, never answering the overlay network.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "daemon/records.h"
#include "managed/host_metrics.h"

namespace corvane::managed {

// The data of one scrape.
struct MetricsSnapshot {
  std::string version;
  double uptime = 0;  // seconds since the state store was created
  bool connected = false;
  std::optional<HostMetric> host;
  std::vector<daemon::DeviceNode> devices;
};
using MetricsSnapshotFunc = std::function<MetricsSnapshot()>;

inline const base::Error ErrMetricsAddr =
    base::Error::New("metrics address must be loopback or a private address");

// Accepts "localhost:port" and a loopback or private IP with a port outside the overlay.
base::Error ValidateMetricsAddr(std::string_view text);

// Addresses of the overlay network (IPv4-mapped forms included).
bool FromOverlay(base::Addr remote);

// Escaped label value: invalid UTF-8 becomes U+FFFD; backslash, quote and line feed escaped.
std::string PromLabelValue(std::string_view text);
// Shortest text that reads back as v, exponent form below 1e-4 and from 1e6 on.
std::string PromFloat(double v);
// One sample line; labels alternate names and values (a trailing odd name is ignored).
void PromSample(std::string& out, std::string_view name, std::string_view value,
                const std::vector<std::string_view>& labels = {});

void WriteDaemonMetrics(std::string& out, std::string_view version, bool connected,
                        const std::optional<HostMetric>& host,
                        const std::vector<daemon::DeviceNode>& devices, double uptime);

// Validates addr, listens on it (retrying every 30 s) and serves until ctx ends. Returns an
// invalid address's error at once, none when ctx ends, a serve failure otherwise. Runs on the
// caller's executor; each connection is a task of its own.
boost::asio::awaitable<base::Error> ServeDaemonMetrics(base::Context ctx, std::string addr,
                                                       MetricsSnapshotFunc snapshot);

}  // namespace corvane::managed
