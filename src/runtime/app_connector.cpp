/*
 * Joins a collector of learned domain addresses and a translator between real and virtual
 * addresses, and lends both to the DNS server, the engine, the forwarder and telemetry. Frames set
 * the domains and the pool, DNS answers feed the collector, and a translation change raises a
 * signal that a background task turns into a file save, an engine sync and a route report. The
 * callbacks handed out share ownership of the parts they use instead of pointing at the connector
 * object.
 */
#include "runtime/app_connector.h"

#include <utility>

#include "agent/netmap.h"
#include "base/task_group.h"
#include "dnsd/server.h"

namespace corvane::runtime {

// The hooks capture the shared pointers by value, so the collector and translator live at least as
// long as the server keeps the hooks.
void WireConnectorDNS(dnsd::Server& server, std::shared_ptr<appc::Collector> collector,
                      std::shared_ptr<appc::Translator> translator) {
  server.SetAnswerObserver(
      [collector](const std::string& name, const std::vector<base::Addr>& addrs) {
        collector->Observe(name, addrs);
      });
  server.SetConnectorDomains(
      [collector](const std::string& name) { return collector->Matches(name); });
  server.SetConnectorZones(
      [collector](const std::string& name) { return collector->InZone(name); });
  dnsd::AddressTranslator t;
  // Both are asked anew for each name, so a pool or domain list set by a later frame takes effect
  // without wiring the server again.
  t.translates = [collector, translator](const std::string& name) {
    return translator->Active() && collector->Translatable(name);
  };
  t.virtual_address = [translator](base::Addr real) { return translator->Virtual(real); };
  server.SetAddressTranslator(std::move(t));
}

// Construction order matters: the translator needs the signal's notify function, so the signal is
// made in the initializer list, and the snapshot needs both the collector and the translator.
AppConnector::AppConnector(std::string state_dir, std::function<void()> on_routes_changed)
    : on_routes_changed_(std::move(on_routes_changed)),
      signal_(std::make_shared<appc::TranslationSignal>()) {
  collector_ = std::make_shared<appc::Collector>(appc::kDaemonCollectorLimit,
                                                 appc::kDaemonCollectorTTL, on_routes_changed_);
  translator_ = std::make_shared<appc::Translator>(appc::WallClock{}, signal_->NotifyFunc());
  snapshot_ =
      std::make_shared<appc::DomainRouteSnapshot>(std::move(state_dir), collector_, translator_);
}

void AppConnector::ApplyFrame(const agent::NetMapFrame& frame) {
  collector_->SetDomains(frame.self.connector_domains);
  collector_->SetPublicDomains(frame.self.connector_public_domains);
  collector_->SetExcludedDomains(frame.self.connector_excluded_domains);
  // A frame without a pool sets an empty prefix, so the pool of an earlier frame does not stay in
  // force.
  translator_->SetPool(appc::FrameTranslationPool(frame).value_or(base::Prefix()));
}

void AppConnector::WireDNS(dnsd::Server& server) const {
  WireConnectorDNS(server, collector_, translator_);
}

void AppConnector::GrantResolvedAccess(tunnel::Engine& engine, const managed::TelemetryView& view,
                                       const dnsd::QueryEvent& event) {
  // The engine is captured by reference, so this callback must not be kept beyond the call.
  GrantResolvedAccess(
      [&engine](base::Addr src, std::span<const base::Addr> dsts,
                std::span<const std::string> ids) { engine.GrantResolved(src, dsts, ids); },
      view, event);
}

void AppConnector::GrantResolvedAccess(const appc::GrantFunc& grant,
                                       const managed::TelemetryView& view,
                                       const dnsd::QueryEvent& event) const {
  // Lets through only a remote query with a known source and at least one address. The dereference
  // of event.src below relies on this check.
  if (!event.remote || !event.src || event.addrs.empty()) return;
  // The resource the frame names for exactly this pattern key.
  appc::ResourceIDFunc resource_id = [&view](std::string_view pattern) {
    std::optional<std::string> id;
    // An empty pattern returns no id before the view is asked.
    if (pattern.empty()) return id;
    if (auto r = view.DomainResource("", pattern)) id = r->id;
    return id;
  };
  appc::AnsweredQuery query{event.name, event.remote, *event.src, event.addrs};
  appc::GrantResolvedAccess(grant, *collector_, *translator_, resource_id, query);
}

void AppConnector::Adopt(const std::string& device_id) {
  snapshot_->Adopt(device_id);
}

void AppConnector::Forget() {
  snapshot_->Forget();
}

void AppConnector::Save() {
  snapshot_->Save();
}

// Spawns the snapshot task first, then the translation task. If the first spawn fails, the second
// is not tried; if the second fails, the first is already running and stays with the task group.
base::Error AppConnector::Start(base::TaskGroup& tasks,
                                std::function<std::shared_ptr<tunnel::Engine>()> engine,
                                std::function<void()> on_translations,
                                std::function<void()> on_sync) {
  // The tasks hold what they use, so they may outlive this object until the daemon's
  // context ends.
  auto snapshot = snapshot_;
  if (base::Error err = tasks.SpawnThread([snapshot](base::Context c) { snapshot->Run(c); }))
    return err;
  // Used for changes and for periodic syncs alike. The engine getter may be empty or return null,
  // and on_sync still runs in both cases.
  auto sync = [engine = std::move(engine), on_sync = std::move(on_sync)] {
    if (engine) {
      if (auto running = engine()) running->SyncAddressTranslations();
    }
    if (on_sync) on_sync();
  };
  // A translation change: save its file, hand the mappings to the engine, report the routes.
  auto on_change = [snapshot, sync, routes_changed = on_routes_changed_, on_translations] {
    snapshot->SaveTranslations();
    sync();
    if (on_translations) on_translations();
    if (routes_changed) routes_changed();
  };
  // A local copy lets the task capture the signal itself rather than this object, which may be
  // gone before the task ends.
  auto signal = signal_;
  return tasks.SpawnThread([signal, on_change, sync](base::Context c) {
    appc::RunTranslationSync(c, *signal, on_change, sync);
  });
}

userspace::AddressTranslator AppConnector::ForwarderTranslator() const {
  return [translator = translator_](base::Addr a) { return translator->Real(a); };
}

tunnel::TranslationSource AppConnector::EngineTranslations() const {
  return [translator = translator_] { return translator->Mappings(); };
}

std::function<std::vector<appc::DomainRoute>()> AppConnector::DomainRoutes() const {
  return appc::TranslatedDomainRoutes(translator_, collector_);
}

// The two lookups chain: learned_name expects a real address, so a virtual one must go through
// real_for_record first.
std::shared_ptr<const managed::GatewayTranslation> AppConnector::TelemetryTranslation() const {
  auto translation = std::make_shared<managed::GatewayTranslation>();
  translation->real_for_record = [t = translator_](base::Addr virt) {
    return t->RealForRecord(virt);
  };
  translation->learned_name =
      [c = collector_](base::Addr real) -> std::optional<std::pair<std::string, std::string>> {
    auto learned = c->LearnedName(real);
    // An address the collector has no name for gives an empty optional, not a pair of empty
    // strings.
    if (!learned) return std::nullopt;
    return std::make_pair(learned->name, learned->pattern);
  };
  return translation;
}

}  // namespace corvane::runtime
