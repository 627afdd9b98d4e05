#pragma once
// The Activity page's model: live connections grouped by the application that opened them
// and, within each, by the far end; and which application a connection is put under.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/models/network.h"

namespace corvane::app::models {

// One far end (a peer device or a remote address) of one application's connections.
struct ActivityRow {
  std::string id;  // application identifier "|" row key
  std::string device;
  std::string address;                       // preferably an IPv4 one
  std::vector<ConnectionEntry> connections;  // stably ordered

  // Sums stop at the largest 64-bit count rather than wrap.
  std::uint64_t TxBytes() const;
  std::uint64_t RxBytes() const;
  TimePoint FirstSeen() const;  // the earliest; TimePoint::min() without connections
  // "Incoming", "UDP" or "" for one connection; "N active" for more.
  std::string Note() const;
  // One line per distinct direction, protocol and port, in order of first occurrence, with
  // " (N)" when it occurs N > 1 times.
  std::string Detail() const;
  friend bool operator==(const ActivityRow&, const ActivityRow&) = default;
};

struct ActivityAppGroup {
  std::string app;  // empty: connections no application was found for
  std::vector<ActivityRow> rows;

  const std::string& Id() const { return app; }
  std::int64_t ConnectionCount() const;
  std::uint64_t TxBytes() const;
  std::uint64_t RxBytes() const;
  TimePoint FirstSeen() const;
  friend bool operator==(const ActivityAppGroup& a, const ActivityAppGroup& b) {
    return a.app == b.app && a.rows == b.rows;
  }
};

// Which application traffic records name for a connection's protocol, address and port.
class ProxyAttribution {
 public:
  explicit ProxyAttribution(const std::vector<AppTrafficEntry>& traffic);
  // None for inbound connections, other protocols, unknown keys and keys two applications
  // share.
  std::optional<std::string> App(const ConnectionEntry& c) const;
  std::optional<std::string> Host(const ConnectionEntry& c) const;

 private:
  std::unordered_map<std::string, std::optional<std::string>> apps_;
  std::unordered_map<std::string, std::string> hosts_;
};

struct ActivityRows {
  using AppOf = std::function<std::optional<std::string>(const ConnectionEntry&)>;
  using HostOf = std::function<std::optional<std::string>(const ConnectionEntry&)>;
  using NameOf = std::function<std::string(const std::string&)>;

  // Groups (named applications first, then by first seen and identifier) of rows (by first
  // seen, device, id). A non-empty query keeps connections that match it, whose
  // application's name contains it, or whose host name does.
  static std::vector<ActivityAppGroup> Build(const std::vector<ConnectionEntry>& connections,
                                             const AppOf& app_of, const HostOf& host_of,
                                             const NameOf& name_of, std::string_view query);
  // The single largest unit of hours, minutes and seconds ("45s", "12m", "3h"); "—" when the
  // start is after now.
  static std::string Duration(TimePoint since, TimePoint now);
  // The socket owner when known; else the traffic records' application, under the longest
  // known application it belongs to ("com.a.mail.agent" under "com.a.mail"), unless it is
  // known itself.
  static std::optional<std::string> App(const std::optional<std::string>& owner,
                                        const std::optional<std::string>& proxy,
                                        const std::set<std::string>& known);
};

}  // namespace corvane::app::models
