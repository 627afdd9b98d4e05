#pragma once
// The app's seam to the saved tunnel configurations, exactly what the profile store and the
// VPN manager use of them: list the configurations of a kind, make an empty one, save,
// re-read and remove one, and a configuration's connection with its status, start, stop and
// provider messages; notices of status and configuration changes. The tunnel host keeps the
// configurations on this system (ControlSocketConfigurations); FakeTunnelConfigurations
// scripts them for tests. Main thread only.
//
//   auto all = co_await configurations.LoadAll(ProviderKind::kPacketTunnel);
//   auto m = configurations.MakeEmpty(ProviderKind::kPacketTunnel);
//   m->configuration.localized_description = "Corvane";
//   if (base::Error err = co_await m->SaveToPreferences()) ...;
//   base::Error err = m->Connection().StartTunnel({{"vpnAddress", "100.64.1.2/10"}});
//   auto keep = configurations.ObserveStatus([](TunnelConnection& c) { ... c.Status() ... });

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "extshared/configuration.h"

namespace corvane::app::vpn {

using extshared::ProviderKind;
using extshared::TunnelConfiguration;
using extshared::VPNStatus;

// What a configuration runs: its status, as the host reports it, and the requests that
// start, stop and talk to it.
class TunnelConnection {
 public:
  virtual ~TunnelConnection() = default;
  // kInvalid while the configuration is not saved.
  virtual VPNStatus Status() const = 0;
  // Fails at once (the configuration is not saved, or not enabled), or returns with the
  // start on its way: what becomes of it arrives as status changes.
  virtual base::Error StartTunnel(std::map<std::string, std::string> options) = 0;
  virtual void StopVPNTunnel() = 0;
  // The provider's reply ("ok", "error:bad-settings", "error:..."), or why the message
  // did not reach it.
  virtual boost::asio::awaitable<base::Result<std::string>> SendProviderMessage(
      std::string message) = 0;
};

// One configuration as the app holds it: the fields its owners read and change, and the
// calls that save them, read the saved ones back and remove the configuration. Objects are
// told apart by identity, as the owners compare them.
class TunnelManager {
 public:
  explicit TunnelManager(ProviderKind kind) { configuration.kind = kind; }
  virtual ~TunnelManager() = default;
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  ProviderKind Kind() const { return configuration.kind; }

  TunnelConfiguration configuration;

  // Saves the fields above as the configuration.
  boost::asio::awaitable<base::Error> SaveToPreferences();
  virtual boost::asio::awaitable<base::Error> LoadFromPreferences() = 0;
  virtual boost::asio::awaitable<base::Error> RemoveFromPreferences() = 0;
  virtual TunnelConnection& Connection() = 0;

  // Saves begun through this object, and whether one is under way: a list read meanwhile may
  // have been answered before the save reached the host.
  std::uint64_t SavesBegun() const { return saves_begun_; }
  bool Saving() const { return saves_under_way_ > 0; }

 protected:
  virtual boost::asio::awaitable<base::Error> Save() = 0;

 private:
  std::uint64_t saves_begun_ = 0;
  int saves_under_way_ = 0;
};

inline boost::asio::awaitable<base::Error> TunnelManager::SaveToPreferences() {
  ++saves_begun_;
  ++saves_under_way_;
  struct Ended {
    int& under_way;
    ~Ended() { --under_way; }
  } ended{saves_under_way_};
  co_return co_await Save();
}

class TunnelConfigurations {
 public:
  // A notice's registration: it lasts as long as this is kept.
  using Registration = std::shared_ptr<void>;
  using Managers = std::vector<std::shared_ptr<TunnelManager>>;

  virtual ~TunnelConfigurations() = default;
  // Every saved configuration of the kind, in the order they were first saved, each as a
  // new object; fails when they cannot be listed.
  virtual boost::asio::awaitable<base::Result<Managers>> LoadAll(ProviderKind kind) = 0;
  virtual std::shared_ptr<TunnelManager> MakeEmpty(ProviderKind kind) = 0;
  // fn(connection) after a connection's status changed.
  virtual Registration ObserveStatus(std::function<void(TunnelConnection&)> fn) = 0;
  // fn() after the saved configurations changed, or may have (the host came or went).
  virtual Registration ObserveConfigurationChanges(std::function<void()> fn) = 0;
};

// The registrations of one kind of notice; callbacks may register or drop registrations
// while they run.
template <class... Args>
class Notices {
 public:
  TunnelConfigurations::Registration Add(std::function<void(Args...)> fn) {
    auto entry = std::make_shared<std::function<void(Args...)>>(std::move(fn));
    entries_.push_back(entry);
    return entry;
  }
  void Notify(Args... args) {
    auto entries = entries_;
    for (const auto& weak : entries) {
      if (auto fn = weak.lock()) (*fn)(args...);
    }
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  }

 private:
  std::vector<std::weak_ptr<std::function<void(Args...)>>> entries_;
};

}  // namespace corvane::app::vpn
