#include "runtime/app_connector.h"

#include <utility>

#include "base/task_group.h"

namespace corvane::runtime {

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
                                std::function<std::shared_ptr<tunnel::Engine>()> engine) {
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
  auto on_change = [snapshot, sync, routes_changed = on_routes_changed_] {
    snapshot->SaveTranslations();
    sync();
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
