// The display rules of devices and connections: status and link texts, symbols, badges,
// list orders, searches and byte counts.

#include "app/models/network.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "app/models/platform_words.h"
#include "app/text/text.h"

namespace corvane::app::models {
namespace {

constexpr std::string_view kDash = "—";

// Plain substring search, case-sensitive; callers lower the text first.
bool Contains(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// Rounded to a whole number, halves away from zero, at least 1; none when out of range.
std::optional<std::int64_t> LatencyMs(double ms) {
  // NaN is answered before the rounding and conversion, with the same minimum as below.
  if (std::isnan(ms)) return 1;
  const double rounded = std::round(ms);
  auto whole = text::WholeSeconds(rounded);
  if (!whole) return std::nullopt;
  // 0.3 rounds to 0 and is raised to 1, while 2.5 becomes 3.
  return std::max<std::int64_t>(*whole, 1);
}

// A stable sort of records by a precomputed key of each.
template <class T, class KeyFn, class Less>
std::vector<T> SortedBy(std::vector<T> items, KeyFn key_of, Less less) {
  using Key = decltype(key_of(items.front()));
  // Each key is computed once per item instead of at every comparison, and the index beside it
  // leads back to the item. The decltype above never runs key_of, so an empty list is fine.
  std::vector<std::pair<Key, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key_of(items[i]), i);
  // The index is left out of the comparison; stability alone keeps items with equal keys in their
  // incoming order.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<T> out;
  out.reserve(items.size());
  // Every index occurs exactly once, so no item is moved from twice.
  for (auto& [k, i] : keys) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

std::string DeviceNode::StatusText(TimePoint now) const {
  if (is_local_device) return "This device";
  if (is_online) return "Online";
  if (!last_seen) return "Offline";
  std::int64_t age_us = 0;
  // Two extreme times can differ by more than 64 bits hold, and signed overflow would be
  // undefined; the builtin reports it and the text becomes a dash.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), last_seen->time_since_epoch().count(),
                             &age_us)) {
    return std::string(kDash);
  }
  constexpr std::int64_t kMinute = 60'000'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  // Also takes negative ages, when last_seen lies ahead of now, so the divisions below see only
  // ages of a minute or more.
  if (age_us < kMinute) return "Last seen just now";
  std::int64_t n = 0;
  char unit = 'd';
  if (age_us < kHour) {
    // Division drops the remainder: 150 seconds give "2m", and 23 hours 59 minutes give "23h" in
    // the next branch.
    n = age_us / kMinute;
    unit = 'm';
  } else if (age_us < kDay) {
    n = age_us / kHour;
    unit = 'h';
  } else {
    n = age_us / kDay;
  }
  return "Last seen " + std::to_string(n) + unit + " ago";
}

std::string DeviceNode::LatencyText() const {
  if (!latency_ms) return std::string(kDash);
  auto ms = LatencyMs(*latency_ms);
  if (!ms) return std::string(kDash);
  return std::to_string(*ms) + " ms";
}

// The checks run from the strongest fact down, so link mode and latency count only for a remote
// device that is online. A missing mode reads as still connecting.
std::string DeviceNode::LinkSummary(TimePoint now) const {
  if (is_local_device) return std::string(words::kThisComputerTitle);
  if (!is_online) return StatusText(now);
  if (!connection_mode || *connection_mode == ConnectionMode::kConnecting) return "Connecting";
  if (*connection_mode == ConnectionMode::kRelay) {
    // A latency of 12.4 gives "Relayed, 12 ms"; one that is present but out of range gives
    // "Relayed, —".
    return latency_ms ? "Relayed, " + LatencyText() : "Relayed";
  }
  // A direct link with no measured latency has an empty line.
  return latency_ms ? LatencyText() : "";
}

// The first matching group wins, so the order of the tests is part of the result. "build-win-01"
// is a display because "win-" is tested before "build".
std::string_view DeviceNode::OsIconName() const {
  std::string name = hostname;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (Contains(name, {"android", "pixel", "samsung", "galaxy", "huawei", "xiaomi", "oneplus",
                      "oppo", "vivo"})) {
    // Looked for only once an Android word has matched: "oneplus-pad" gets the tablet symbol,
    // while a "pad" in other names means nothing here.
    return Contains(name, {"tablet", "pad"}) ? "ipad" : "iphone";
  }
  if (Contains(name, {"iphone"})) return "iphone";
  if (Contains(name, {"ipad"})) return "ipad";
  // Comes after the phone and tablet words, so those still decide for the local device, but before
  // the computer and server words, which no longer can.
  if (is_local_device) return "laptopcomputer";
  if (Contains(name, {"macbook", "imac", "mac mini", "macmini", "mac pro", "macpro"})) {
    return "laptopcomputer";
  }
  if (Contains(name, {"windows", "win-", "win10", "win11"})) return "display";
  if (Contains(name, {"linux", "ubuntu", "debian", "centos", "fedora", "arch"})) {
    return "server.rack";
  }
  if (name.starts_with("ip-")) return "server.rack";
  if (Contains(name, {"server", "node", "db", "build", "worker", "gateway"})) return "server.rack";
  return "desktopcomputer";
}

std::optional<std::string_view> DeviceNode::RoleBadge(const DeviceNode& d) {
  // A device that is both shows only the exit node badge; an unset flag counts as false.
  if (d.is_exit_node.value_or(false)) return "Exit Node";
  if (d.is_connector.value_or(false)) return "Gateway";
  return std::nullopt;
}

std::vector<DeviceNode> OnlineFirst(const std::vector<DeviceNode>& devices) {
  std::vector<DeviceNode> local, online, offline;
  for (const auto& d : devices) {
    (d.is_local_device ? local : d.is_online ? online : offline).push_back(d);
  }
  // The sort key carries the localized order, which leaves a plain string comparison for the sort.
  auto key = [](const DeviceNode& d) { return text::StandardSortKey(d.hostname); };
  auto less = [](const std::string& a, const std::string& b) { return a < b; };
  online = SortedBy(std::move(online), key, less);
  offline = SortedBy(std::move(offline), key, less);
  local.insert(local.end(), std::make_move_iterator(online.begin()),
               std::make_move_iterator(online.end()));
  local.insert(local.end(), std::make_move_iterator(offline.begin()),
               std::make_move_iterator(offline.end()));
  return local;
}

std::string ByteFormat::Bytes(std::uint64_t count) {
  if (count <= 999) return std::to_string(count) + " B";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count) / 1000.0;
  std::size_t unit = 0;
  // The limit is 999.95 and not 1000 because the value is later rounded to tenths: 999,950 bytes
  // would read "1000 KB" but step up to "1 MB", while 999,949 stay "999.9 KB". At TB the loop
  // stops, so larger counts just grow in digits.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  // Rounding comes before the test for a whole number, so 1,040 bytes give "1 KB" and 1,500 give
  // "1.5 KB".
  const double tenths = std::round(value * 10.0) / 10.0;
  // Below 10^8 after the divisions, so a whole value fits any integer.
  const std::string number = tenths == std::floor(tenths)
                                 ? std::to_string(static_cast<std::uint64_t>(tenths))
                                 : text::OneDecimal(tenths);
  return number + " " + std::string(kUnits[unit]);
}

std::string ConnectionEntry::PeerDisplayName() const {
  return peer ? peer->DisplayName() : remote_addr;
}

std::string ConnectionEntry::PeerEndpoint() const {
  if (remote_port == 0) return PeerDisplayName();
  return PeerDisplayName() + ":" + std::to_string(remote_port);
}

bool ConnectionEntry::Matches(std::string_view query) const {
  if (text::StandardContains(remote_addr, query)) return true;
  if (peer && text::StandardContains(peer->hostname, query)) return true;
  // A port matches on any run of its digits, so "44" finds 443. An empty query is found in every
  // number, so it keeps all connections.
  if (std::to_string(remote_port).find(query) != std::string::npos) return true;
  return std::to_string(local_port).find(query) != std::string::npos;
}

std::vector<ConnectionEntry> ConnectionEntry::StablyOrdered(std::vector<ConnectionEntry> list) {
  struct Key {
    TimePoint first_seen;
    std::string addr;
    std::uint16_t port;
  };
  return SortedBy(
      std::move(list),
      [](const ConnectionEntry& c) {
        // Normalizing the address makes composed and decomposed spellings of one text compare
        // equal, so the port decides between them.
        return Key{c.first_seen, text::Nfc(c.remote_addr), c.remote_port};
      },
      [](const Key& a, const Key& b) {
        if (a.first_seen != b.first_seen) return a.first_seen < b.first_seen;
        if (a.addr != b.addr) return a.addr < b.addr;
        return a.port < b.port;
      });
}

}  // namespace corvane::app::models
