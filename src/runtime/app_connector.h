#pragma once
// User-space mode's app connector: the collector of learned connector-domain addresses and
// the address translator, their snapshot files for the signed-in device, the frame's
// connector settings, and the two tasks that keep them saved and in sync with the engine.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "appc/collector.h"
#include "appc/connector.h"
#include "appc/translator.h"
#include "base/error.h"
#include "managed/conn_telemetry.h"
#include "managed/frame_hooks.h"
#include "tunnel/engine.h"
#include "userspace/stack.h"

namespace corvane::base {
class TaskGroup;
}
namespace corvane::dnsd {
class Server;
}

namespace corvane::runtime {

// Makes the DNS server consult the connector: answers feed the collector, the collector names
// connector domains and zones, and answers to peers for translatable names carry virtual
// addresses while a pool is set.
void WireConnectorDNS(dnsd::Server& server, std::shared_ptr<appc::Collector> collector,
                      std::shared_ptr<appc::Translator> translator);

class AppConnector final : public managed::FrameAppConnector {
 public:
  // state_dir holds the snapshot files; on_routes_changed is a non-blocking post (the
  // domain-route report trigger) and may be empty.
  AppConnector(std::string state_dir, std::function<void()> on_routes_changed);

  // The frame's connector domains, public and excluded domains and translation pool.
  void ApplyFrame(const agent::NetMapFrame& frame) override;
  void Adopt(const std::string& device_id) override;
  void Forget() override;
  void Save() override;
  void GrantResolvedAccess(tunnel::Engine& engine, const managed::TelemetryView& view,
                           const dnsd::QueryEvent& event) override;
  // The same with any grant callback in place of the engine's.
  void GrantResolvedAccess(const appc::GrantFunc& grant, const managed::TelemetryView& view,
                           const dnsd::QueryEvent& event) const;

  // Installs the connector's hooks in the DNS server (once, at start-up).
  void WireDNS(dnsd::Server& server) const;

  // The periodic snapshot save and the translation sync, for the daemon's lifetime. engine is
  // the running engine (or null), whose translations are refreshed on every change.
  // on_translations (may be empty) runs after each change, once the engine has them. on_sync
  // (may be empty) runs with every sync of the engine, on each change and each periodic
  // sync: it must be cheap when the mappings did not change.
  base::Error Start(base::TaskGroup& tasks, std::function<std::shared_ptr<tunnel::Engine>()> engine,
                    std::function<void()> on_translations = {}, std::function<void()> on_sync = {});

  // The user-space forwarder's view: a virtual address's real one.
  userspace::AddressTranslator ForwarderTranslator() const;
  // The engine's view: every virtual -> real pair.
  tunnel::TranslationSource EngineTranslations() const;
  // The network report's domain routes, translated.
  std::function<std::vector<appc::DomainRoute>()> DomainRoutes() const;
  // Telemetry's view: the real address and learned name behind a virtual address.
  std::shared_ptr<const managed::GatewayTranslation> TelemetryTranslation() const;

  const std::shared_ptr<appc::Collector>& collector() const { return collector_; }
  const std::shared_ptr<appc::Translator>& translator() const { return translator_; }

 private:
  const std::function<void()> on_routes_changed_;
  std::shared_ptr<appc::TranslationSignal> signal_;
  std::shared_ptr<appc::Collector> collector_;
  std::shared_ptr<appc::Translator> translator_;
  std::shared_ptr<appc::DomainRouteSnapshot> snapshot_;
};

}  // namespace corvane::runtime
