#pragma once
// The daemon's memory of what the DNS server answered, and the attribution of flows to names
// and resources: the engine's resource hint, the connection log's enrichment and the traffic
// report's connection rows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agent/reports.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "dnsd/server.h"
#include "managed/frame_hooks.h"
#include "managed/telemetry_view.h"
#include "tunnel/records.h"

namespace corvane::managed {

class ConnectionLog;

// Recent DNS answers by (querier, address): the invalid querier for this device's own queries.
class DomainCache {
 public:
  static constexpr std::size_t kCap = 4096;
  static constexpr std::chrono::seconds kTTL{7200};

  void Add(base::Addr querier, const std::vector<base::Addr>& addrs, const std::string& name,
           base::SystemTime at);
  std::string Lookup(base::Addr querier, base::Addr addr, base::SystemTime at);
  void Reset();

 private:
  struct Key {
    base::Addr querier, addr;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    std::string name;
    base::SystemTime seen_at;
  };
  std::mutex mu_;
  std::list<Entry> order_;  // most recently written first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> entries_;
};

// The app connector's translation as telemetry reads it.
struct GatewayTranslation {
  std::function<std::optional<base::Addr>(base::Addr)> real_for_record;
  // (name, pattern) learned for a real address.
  std::function<std::optional<std::pair<std::string, std::string>>(base::Addr)> learned_name;
};

struct Untranslated {
  base::Addr real;
  std::string domain;
  std::optional<TelemetryResource> resource;
};

// "icmp", "tcp", "udp" or "ip-<n>".
std::string ProtocolName(std::uint8_t proto);

class ConnTelemetry final : public FrameTelemetry,
                            public std::enable_shared_from_this<ConnTelemetry> {
 public:
  static constexpr std::size_t kWindowKeys = 64;

  explicit ConnTelemetry(std::function<base::SystemTime()> now = nullptr);

  // FrameTelemetry.
  void SetFrame(const std::string& device_id, const agent::NetMapFrame& frame) override;
  std::vector<tunnel::AccessLockTarget> AccessLockTargets(const agent::NetMapFrame& frame) override;
  std::shared_ptr<tunnel::ConnectionObserver> ConnectionLog() override;

  std::shared_ptr<const TelemetryView> View() const override { return view_.load(); }
  void AttachLog(std::shared_ptr<managed::ConnectionLog> log);
  void AttachTranslation(std::shared_ptr<const GatewayTranslation> t) { translation_.store(t); }

  // The DNS server's query observer.
  void ObserveQuery(const dnsd::QueryEvent& e);
  std::string DomainFor(base::Addr querier, base::Addr addr);
  // The engine's hook: the domain of a flow and the resources that name it.
  std::pair<std::string, std::vector<std::string>> ResourceHint(base::Addr querier,
                                                                base::Addr addr);
  std::optional<Untranslated> Untranslate(const TelemetryView& view, base::Addr addr,
                                          const std::string& domain) const;

  // Report rows of one window.
  std::vector<agent::ConnectionEvent> ConnectionRows(
      const std::vector<tunnel::ConnectionEvent>& events);
  std::vector<agent::ConnectionEvent> AccessRows(const tunnel::AccessLog& log);
  // Takes both DNS windows: rows, and the count of refused attempt keys.
  std::pair<std::vector<agent::ConnectionEvent>, std::uint64_t> HarvestDNS();

 private:
  struct WindowEntry {
    std::uint64_t id = 0;
    std::string name;
    std::string rcode;
    LockedDomain target;
    base::Addr addr;
    std::uint64_t queries = 0;
    base::SystemTime first_seen{}, last_seen{};
  };
  void NoteDNSError(const std::string& name, const std::string& rcode, base::SystemTime at);
  void NoteDomainAttempt(const LockedDomain& target, base::SystemTime at, const std::string& name,
                         const std::vector<base::Addr>& addrs);

  const std::function<base::SystemTime()> now_;
  base::AtomicSharedPtr<const TelemetryView> view_;
  DomainCache domains_;
  // Weak: the log holds the telemetry.
  mutable std::mutex log_mu_;
  std::weak_ptr<managed::ConnectionLog> log_;
  base::AtomicSharedPtr<const GatewayTranslation> translation_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, WindowEntry> dns_errors_;
  std::uint64_t dns_errors_truncated_ = 0;
  std::map<std::tuple<std::string, std::string, std::string>, WindowEntry> domain_attempts_;
  std::uint64_t domain_attempts_truncated_ = 0;
  std::uint64_t next_id_ = 0;
};

// Rows with fields cleared that fail their character rules; rows left with neither a remote
// address nor a domain dropped.
std::vector<agent::ConnectionEvent> ReportableRows(std::vector<agent::ConnectionEvent> rows);

}  // namespace corvane::managed
