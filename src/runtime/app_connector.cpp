#include "runtime/app_connector.h"

#include <boost/url/parse.hpp>
#include <set>
#include <utility>

#include "agent/netmap.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "dnsd/server.h"

namespace corvane::runtime {

namespace {

// The domain patterns a resource of this type and address stands for.
std::vector<std::string> ResourceDomainPatterns(std::string_view type, std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  if (type == "dns") {
    if (trimmed.empty()) return {};
    std::string_view name = trimmed;
    if (name.ends_with('.')) name.remove_suffix(1);
    return {base::ToLower(std::string(name))};
  }
  if (type != "allowlisted_app") return {};
  // A URL gives its host name; anything else is taken as the name itself.
  std::string name(trimmed);
  if (auto url = boost::urls::parse_uri_reference(trimmed)) {
    std::string host = url->host_address();
    if (!host.empty()) name = std::move(host);
  }
  if (name.ends_with('.')) name.pop_back();
  name = base::ToLower(name);
  if (name.empty() || name.find_first_of("/:") != std::string::npos) return {};
  return {name, "*." + name};
}

}  // namespace

std::map<std::string, std::string> FrameDomainResources(const agent::NetMapFrame& frame) {
  std::map<std::string, std::string> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& id, const std::string& type, const std::string& address) {
    if (!seen.insert(id).second) return;
    for (std::string& pattern : ResourceDomainPatterns(type, address))
      out.try_emplace(std::move(pattern), id);
  };
  for (const auto& r : frame.Self.SiteResources) add(r.ID, r.Type, r.Address);
  for (const auto& r : frame.Self.Resources) add(r.ID, r.Type, r.Address);
  return out;
}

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
  t.Translates = [collector, translator](const std::string& name) {
    return translator->Active() && collector->Translatable(name);
  };
  t.Virtual = [translator](base::Addr real) { return translator->Virtual(real); };
  server.SetAddressTranslator(std::move(t));
}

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
  collector_->SetDomains(frame.Self.ConnectorDomains);
  collector_->SetPublicDomains(frame.Self.ConnectorPublicDomains);
  collector_->SetExcludedDomains(frame.Self.ConnectorExcludedDomains);
  translator_->SetPool(appc::FrameTranslationPool(frame).value_or(base::Prefix()));
  domain_resources_.store(
      std::make_shared<const std::map<std::string, std::string>>(FrameDomainResources(frame)));
}

void AppConnector::WireDNS(dnsd::Server& server) const {
  WireConnectorDNS(server, collector_, translator_);
}

void AppConnector::GrantResolvedAccess(tunnel::Engine& engine, const dnsd::QueryEvent& event) {
  GrantResolvedAccess(
      [&engine](base::Addr src, std::span<const base::Addr> dsts,
                std::span<const std::string> ids) { engine.GrantResolved(src, dsts, ids); },
      event);
}

void AppConnector::GrantResolvedAccess(const appc::GrantFunc& grant,
                                       const dnsd::QueryEvent& event) const {
  if (!event.Remote || !event.Src || event.Addrs.empty()) return;
  // Before the first frame no pattern names a resource.
  auto resources = domain_resources_.load();
  appc::ResourceIDFunc resource_id = [&resources](std::string_view pattern) {
    std::optional<std::string> id;
    if (!resources) return id;
    if (auto it = resources->find(std::string(pattern)); it != resources->end()) id = it->second;
    return id;
  };
  appc::AnsweredQuery query{event.Name, event.Remote, *event.Src, event.Addrs};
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

base::Error AppConnector::Start(base::TaskGroup& tasks,
                                std::function<std::shared_ptr<tunnel::Engine>()> engine,
                                std::function<void()> on_translations) {
  // The tasks hold what they use, so they may outlive this object until the daemon's
  // context ends.
  auto snapshot = snapshot_;
  if (base::Error err = tasks.SpawnThread([snapshot](base::Context c) { snapshot->Run(c); }))
    return err;
  auto sync = [engine = std::move(engine)] {
    if (!engine) return;
    if (auto running = engine()) running->SyncAddressTranslations();
  };
  // A translation change: save its file, hand the mappings to the engine, report the routes.
  auto on_change = [snapshot, sync, routes_changed = on_routes_changed_, on_translations] {
    snapshot->SaveTranslations();
    sync();
    if (on_translations) on_translations();
    if (routes_changed) routes_changed();
  };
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

}  // namespace corvane::runtime
