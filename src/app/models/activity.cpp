/*
 * Turns a flat list of live connections into the groups and rows of the Activity page. Build puts
 * each connection that passes the query into a bucket for its application and, inside it, a row
 * for its far end, then sorts rows and groups. It learns applications, hosts and names only
 * through the functions it is given. ProxyAttribution and ActivityRows::App hold the lookups for
 * naming an application: the first finds what traffic records say, the second weighs that against
 * the socket's owner.
 */
#include "app/models/activity.h"

#include <algorithm>
#include <limits>

#include "app/text/text.h"

namespace corvane::app::models {
namespace {

// Adding 10 to a count 5 below the maximum gives the maximum, not 4.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// Changes only A to Z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Key(unsigned proto, std::string_view addr, std::uint16_t port) {
  std::string key = std::to_string(proto);
  key += '|';
  key += addr;
  key += '|';
  key += std::to_string(port);
  return key;
}

// Connections name their protocol in text while traffic records carry a number, so the name is
// mapped to its IP protocol number. Other protocols get no key and so no attribution.
std::optional<std::string> ConnectionKey(const ConnectionEntry& c) {
  const std::string proto = LowerAscii(c.proto);
  if (proto == "tcp") return Key(6, c.remote_addr, c.remote_port);
  if (proto == "udp") return Key(17, c.remote_addr, c.remote_port);
  return std::nullopt;
}

}  // namespace

std::uint64_t ActivityRow::TxBytes() const {
  std::uint64_t sum = 0;
  for (const auto& c : connections) sum = SaturatingAdd(sum, c.tx_bytes);
  return sum;
}

std::uint64_t ActivityRow::RxBytes() const {
  std::uint64_t sum = 0;
  for (const auto& c : connections) sum = SaturatingAdd(sum, c.rx_bytes);
  return sum;
}

// Starts from the largest time so that the first connection replaces it; that start value must not
// escape for an empty row, hence the check at the end.
TimePoint ActivityRow::FirstSeen() const {
  TimePoint first = TimePoint::max();
  for (const auto& c : connections) first = std::min(first, c.first_seen);
  return connections.empty() ? TimePoint::min() : first;
}

std::string ActivityRow::Note() const {
  if (connections.empty()) return "";
  if (connections.size() > 1) return std::to_string(connections.size()) + " active";
  const ConnectionEntry& c = connections.front();
  // Direction is tested before protocol, so a single inbound UDP connection reads "Incoming", not
  // "UDP".
  if (c.IsInbound()) return "Incoming";
  if (LowerAscii(c.proto) == "udp") return "UDP";
  return "";
}

// Three outgoing TCP connections to port 443 and one to port 80 give "Outgoing TCP to port 443
// (3)" and, on the next line, "Outgoing TCP to port 80".
std::string ActivityRow::Detail() const {
  std::vector<std::pair<std::string, int>> lines;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& c : connections) {
    std::string label =
        c.IsInbound()
            ? "Incoming " + text::Upper(c.proto) + " on port " + std::to_string(c.local_port)
            : "Outgoing " + text::Upper(c.proto) + " to port " + std::to_string(c.remote_port);
    // The map copies the label and remembers its position in lines, so the label can still be
    // moved into lines below.
    auto [it, fresh] = index.try_emplace(label, lines.size());
    if (fresh) {
      lines.emplace_back(std::move(label), 1);
    } else {
      ++lines[it->second].second;
    }
  }
  std::string out;
  for (const auto& [label, n] : lines) {
    if (!out.empty()) out += '\n';
    out += label;
    if (n > 1) out += " (" + std::to_string(n) + ")";
  }
  return out;
}

std::int64_t ActivityAppGroup::ConnectionCount() const {
  std::int64_t n = 0;
  for (const auto& r : rows) n += static_cast<std::int64_t>(r.connections.size());
  return n;
}

std::uint64_t ActivityAppGroup::TxBytes() const {
  std::uint64_t sum = 0;
  for (const auto& r : rows) sum = SaturatingAdd(sum, r.TxBytes());
  return sum;
}

std::uint64_t ActivityAppGroup::RxBytes() const {
  std::uint64_t sum = 0;
  for (const auto& r : rows) sum = SaturatingAdd(sum, r.RxBytes());
  return sum;
}

TimePoint ActivityAppGroup::FirstSeen() const {
  TimePoint first = TimePoint::max();
  // A row without connections would pull the result down to TimePoint::min(); Build makes no such
  // rows.
  for (const auto& r : rows) first = std::min(first, r.FirstSeen());
  return rows.empty() ? TimePoint::min() : first;
}

ProxyAttribution::ProxyAttribution(const std::vector<AppTrafficEntry>& traffic) {
  for (const auto& t : traffic) {
    std::string key = Key(t.proto, t.remote_addr, t.remote_port);
    auto [it, fresh] = apps_.try_emplace(key, t.app_bundle_id);
    // Two applications on one key: neither is named, whatever later records say.
    if (!fresh && it->second != t.app_bundle_id) it->second = std::nullopt;
    // The last record that has a host decides it; records without one leave an earlier host in
    // place. The key is moved here because this is its last use.
    if (t.remote_host) hosts_[std::move(key)] = *t.remote_host;
  }
}

std::optional<std::string> ProxyAttribution::App(const ConnectionEntry& c) const {
  if (c.IsInbound()) return std::nullopt;
  auto key = ConnectionKey(c);
  if (!key) return std::nullopt;
  auto it = apps_.find(*key);
  if (it == apps_.end()) return std::nullopt;
  // Empty as well for a key that two applications share, since the constructor keeps such a key
  // with no name.
  return it->second;
}

std::optional<std::string> ProxyAttribution::Host(const ConnectionEntry& c) const {
  auto key = ConnectionKey(c);
  if (!key) return std::nullopt;
  auto it = hosts_.find(*key);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ActivityRows::App(const std::optional<std::string>& owner,
                                             const std::optional<std::string>& proxy,
                                             const std::set<std::string>& known) {
  if (owner) return owner;
  if (!proxy) return std::nullopt;
  // An application that is itself known is its own, not a part of a shorter-named one.
  if (known.contains(*proxy)) return proxy;
  const std::string* best = nullptr;
  for (const auto& k : known) {
    // The dot keeps "com.a.mailer" out of "com.a.mail", while "com.a.mail.agent" belongs to it.
    // The size comparison comes first so that the index is within the string. Among several
    // matches the longest wins.
    if (proxy->size() > k.size() && proxy->starts_with(k) && (*proxy)[k.size()] == '.' &&
        (best == nullptr || k.size() > best->size())) {
      best = &k;
    }
  }
  return best != nullptr ? *best : *proxy;
}

std::string ActivityRows::Duration(TimePoint since, TimePoint now) {
  std::int64_t us = 0;
  // The checked subtraction also catches a difference too large for 64 bits, such as one from
  // TimePoint::min(), which then shows as a dash.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), since.time_since_epoch().count(),
                             &us) ||
      us < 0) {
    return "—";
  }
  // Whole seconds only: 45,900,000 microseconds become 45.
  return text::NarrowDuration(us / 1'000'000,
                              text::Unit::kHours | text::Unit::kMinutes | text::Unit::kSeconds, 1);
}

std::vector<ActivityAppGroup> ActivityRows::Build(const std::vector<ConnectionEntry>& connections,
                                                  const AppOf& app_of, const HostOf& host_of,
                                                  const NameOf& name_of, std::string_view query) {
  // Per application: its row keys in first-seen order and each key's connections.
  struct Bucket {
    std::string app;
    // The keys are views into the caller's connections, and rows holds pointers to them, so both
    // are valid only while that vector is unchanged. Results are copied out before returning.
    std::unordered_map<std::string_view, std::size_t> row_index;
    std::vector<std::vector<const ConnectionEntry*>> rows;
    std::vector<std::string_view> row_keys;
  };
  std::vector<Bucket> buckets;
  std::unordered_map<std::string, std::size_t> bucket_index;
  std::unordered_map<std::string, bool> name_matches;  // nameOf is asked once per application
  const std::string folded_query = query.empty() ? "" : text::SearchFold(query);

  for (const auto& c : connections) {
    std::string app = app_of(c).value_or("");
    // Tests run from the connection itself to the application's name and then the host, and a
    // rejected connection leaves before any bucket exists, so no empty group or row can arise.
    if (!query.empty() && !c.Matches(query)) {
      auto [it, fresh] = name_matches.try_emplace(app, false);
      if (fresh) it->second = text::FoldedContains(text::SearchFold(name_of(app)), folded_query);
      if (!it->second) {
        auto host = host_of(c);
        if (!host || !text::FoldedContains(text::SearchFold(*host), folded_query)) continue;
      }
    }
    auto [bit, fresh] = bucket_index.try_emplace(app, buckets.size());
    if (fresh) buckets.push_back(Bucket{std::move(app), {}, {}, {}});
    // Taken after the push_back, which may move the buckets in memory.
    Bucket& b = buckets[bit->second];
    // A peer reached over both IPv4 and IPv6 gets one row through its node id; other far ends get
    // one per address, whatever the port.
    const std::string_view row_key = c.peer ? std::string_view(c.peer->node_id) : c.remote_addr;
    auto [rit, new_row] = b.row_index.try_emplace(row_key, b.rows.size());
    if (new_row) {
      b.rows.emplace_back();
      b.row_keys.push_back(row_key);
    }
    b.rows[rit->second].push_back(&c);
  }

  // Sort keys are normalised once per item and kept beside it, rather than recomputed in each
  // comparison.
  struct Sorted {
    ActivityAppGroup group;
    TimePoint first_seen;
    std::string nfc_app;
  };
  std::vector<Sorted> groups;
  groups.reserve(buckets.size());
  for (auto& b : buckets) {
    struct RowSort {
      ActivityRow row;
      TimePoint first_seen;
      std::string nfc_device;
      std::string nfc_id;
    };
    std::vector<RowSort> rows;
    rows.reserve(b.rows.size());
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
      ActivityRow row;
      row.id = b.app + "|" + std::string(b.row_keys[i]);
      row.connections.reserve(b.rows[i].size());
      for (const ConnectionEntry* c : b.rows[i]) row.connections.push_back(*c);
      if (row.connections.size() > 1) {
        row.connections = ConnectionEntry::StablyOrdered(std::move(row.connections));
      }
      // Safe to take, since a row is created together with its first connection. After the
      // ordering above, this is also the earliest one.
      const ConnectionEntry& first = row.connections.front();
      if (first.peer) {
        row.device = first.peer->DisplayName();
      } else {
        std::optional<std::string> host;
        // The first connection with a known host names the row; if none has one, the address does.
        for (const auto& c : row.connections) {
          if ((host = host_of(c))) break;
        }
        row.device = host.value_or(first.remote_addr);
      }
      row.address = first.remote_addr;
      for (const auto& c : row.connections) {
        // Only IPv6 addresses contain a colon. A row with IPv6 addresses alone keeps the first
        // connection's.
        if (c.remote_addr.find(':') == std::string::npos) {
          row.address = c.remote_addr;
          break;
        }
      }
      const TimePoint seen = first.first_seen;  // stably ordered: the earliest
      rows.push_back(RowSort{std::move(row), seen, {}, {}});
      // Read from the stored row, because the local one has just been moved from.
      rows.back().nfc_device = text::Nfc(rows.back().row.device);
      rows.back().nfc_id = text::Nfc(rows.back().row.id);
    }
    // Device and id settle equal times, so rows that started together do not swap places between
    // builds.
    std::sort(rows.begin(), rows.end(), [](const RowSort& x, const RowSort& y) {
      if (x.first_seen != y.first_seen) return x.first_seen < y.first_seen;
      if (x.nfc_device != y.nfc_device) return x.nfc_device < y.nfc_device;
      return x.nfc_id < y.nfc_id;
    });
    Sorted g{ActivityAppGroup{b.app, {}}, TimePoint::max(), text::Nfc(b.app)};
    g.group.rows.reserve(rows.size());
    for (auto& r : rows) {
      g.first_seen = std::min(g.first_seen, r.first_seen);
      g.group.rows.push_back(std::move(r.row));
    }
    groups.push_back(std::move(g));
  }
  std::sort(groups.begin(), groups.end(), [](const Sorted& x, const Sorted& y) {
    const bool x_named = !x.group.app.empty(), y_named = !y.group.app.empty();
    // Puts the group without an application last, even when its connections are the oldest.
    if (x_named != y_named) return x_named;
    if (x.first_seen != y.first_seen) return x.first_seen < y.first_seen;
    return x.nfc_app < y.nfc_app;
  });
  std::vector<ActivityAppGroup> out;
  out.reserve(groups.size());
  // Only the groups are returned; the sort keys are dropped here.
  for (auto& g : groups) out.push_back(std::move(g.group));
  return out;
}

}  // namespace corvane::app::models
