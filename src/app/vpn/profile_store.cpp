#include "app/vpn/profile_store.h"

#include "logvalue/logvalue.h"

namespace corvane::app::vpn {

namespace asio = boost::asio;

std::shared_ptr<ProfileStore> ProfileStore::Create(asio::any_io_executor ex, Options options) {
  std::shared_ptr<ProfileStore> store(new ProfileStore(std::move(ex), std::move(options)));
  // The task holds the store until the load ends.
  store->load_task_ = MainTask::Start(
      store->ex_, [store]() -> asio::awaitable<void> { co_await store->LoadExisting(); });
  return store;
}

std::shared_ptr<ProfileStore> ProfileStore::Over(
    asio::any_io_executor ex, std::shared_ptr<TunnelConfigurations> configurations,
    ProviderKind kind, std::string display_name, Logger log) {
  Options o;
  o.kind = kind;
  o.display_name = std::move(display_name);
  o.log = std::move(log);
  o.load_all = [configurations, kind] { return configurations->LoadAll(kind); };
  o.make_empty = [configurations, kind] { return configurations->MakeEmpty(kind); };
  return Create(std::move(ex), std::move(o));
}

ProfileStore::ProfileStore(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)), options_(std::move(options)) {}

bool ProfileStore::Matches(const TunnelManager& m) const {
  // The kind tells the packet tunnel's configuration from the app-traffic one: both name
  // the same provider.
  return m.Kind() == options_.kind && m.configuration.protocol &&
         m.configuration.protocol->provider_bundle_identifier == options_.provider_bundle_id;
}

asio::awaitable<void> ProfileStore::LoadExisting() {
  // A save through the configuration held now may reach the host after the list was read,
  // and so may a configuration that an ensure made or another read took meanwhile: taking the
  // list would undo it here, and the next save would write the older fields back. The save's
  // own change notice brings a fresh read.
  const std::shared_ptr<TunnelManager> held = manager_;
  const std::uint64_t begun = held ? held->SavesBegun() : 0;
  const bool saving = held && held->Saving();
  auto all = co_await options_.load_all();
  if (!all) {
    options_.log.Error("vpn.profile.load_failed",
                       {{"provider_bundle_id", options_.provider_bundle_id},
                        {"err", logvalue::LogValue(all.error().Message())}});
    co_return;
  }
  if (held != manager_) {
    options_.log.Debug("vpn.profile.reload_skipped", {{"reason", "configuration_changed"}});
    co_return;
  }
  if (held && (saving || held->Saving() || held->SavesBegun() != begun)) {
    options_.log.Debug("vpn.profile.reload_skipped", {{"reason", "save_under_way"}});
    co_return;
  }
  manager_.reset();
  for (const auto& m : *all) {
    if (m && Matches(*m)) {
      manager_ = m;
      break;
    }
  }
}

asio::awaitable<void> ProfileStore::AwaitFirstLoad() {
  if (!manager_ && load_task_) co_await load_task_.Wait();
}

asio::awaitable<std::shared_ptr<TunnelManager>> ProfileStore::LoadedManager() {
  co_await AwaitFirstLoad();
  co_return manager_;
}

asio::awaitable<base::Result<std::shared_ptr<TunnelManager>>> ProfileStore::Ensure() {
  // One after the other: a later call finds what an earlier one made.
  MainTask previous = ensure_task_;
  auto result = std::make_shared<std::optional<base::Result<std::shared_ptr<TunnelManager>>>>();
  auto self = shared_from_this();
  MainTask mine = MainTask::Start(ex_, [self, previous, result]() -> asio::awaitable<void> {
    if (previous) co_await previous.Wait();
    *result = co_await self->EnsureOnce();
  });
  ensure_task_ = mine;
  co_await mine.Wait();
  if (!*result) co_return base::Error::New("the configuration was not installed");
  co_return std::move(**result);
}

asio::awaitable<base::Result<std::shared_ptr<TunnelManager>>> ProfileStore::EnsureOnce() {
  co_await AwaitFirstLoad();
  std::shared_ptr<TunnelManager> m = manager_;
  bool needs_save = false;
  if (!m) {
    m = options_.make_empty();
    extshared::ProtocolConfiguration protocol;
    protocol.provider_bundle_identifier = options_.provider_bundle_id;
    protocol.server_address = "Corvane";
    m->configuration.protocol = std::move(protocol);
    needs_save = true;
  }
  if (!m->configuration.localized_description || m->configuration.localized_description->empty()) {
    m->configuration.localized_description = options_.display_name;
    needs_save = true;
  }
  if (!m->configuration.enabled) {
    m->configuration.enabled = true;
    needs_save = true;
  }
  if (needs_save) {
    if (base::Error err = co_await m->SaveToPreferences()) co_return err;
    // What was saved is read back before it is used.
    if (base::Error err = co_await m->LoadFromPreferences()) co_return err;
  }
  manager_ = m;
  co_return m;
}

asio::awaitable<void> ProfileStore::Reload() {
  co_await LoadExisting();
}

asio::awaitable<base::Error> ProfileStore::Remove(std::shared_ptr<TunnelManager> manager) {
  if (base::Error err = co_await manager->RemoveFromPreferences()) co_return err;
  if (manager_ == manager) manager_.reset();
  co_return base::Error();
}

void ProfileStore::CancelLoad() {
  if (load_task_) load_task_.Cancel();
}

}  // namespace corvane::app::vpn
