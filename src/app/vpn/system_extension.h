#pragma once
// The tunnel host's activation as the app sees it. There is nothing to install from the app
// here: the host is a system service that root runs. Activation checks it instead: its
// control socket answers, so it is active; its program is installed but nothing answers, so
// it waits for the user (or the administrator) to enable the service; its program is
// missing, so activation failed. The probe asks the same without reporting a failure, and
// the settings pane's action opens the documentation page on enabling the service.
//
//   auto manager = SystemExtensionManager::Create(ex, state.get(), activation, log);
//   manager->Activate();       // activating, then active, needsApproval or failed
//   manager->RefreshState();   // active or needsApproval; nothing known leaves it alone

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "app/log.h"
#include "app/state/services.h"
#include "app/url_opener.h"
#include "base/error.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::vpn {

class ControlSocketConfigurations;

enum class HostProbe {
  kAnswering,   // the control socket answered
  kNotRunning,  // the program is installed, nothing answers
  kRefused,     // it answers, but not to this user
  kMissing,     // the program is not where it belongs
};

class ExtensionActivation {
 public:
  virtual ~ExtensionActivation() = default;
  // What the host's program and control socket show now; an error when that cannot be told.
  virtual boost::asio::awaitable<base::Result<HostProbe>> Probe() = 0;
  // Where the program was looked for, for the log.
  virtual std::string BinaryPath() const = 0;
};

// The tunnel host's program at binary (a regular file), and its control socket asked for
// its status.
std::shared_ptr<ExtensionActivation> NewHostActivation(
    std::string binary, std::shared_ptr<ControlSocketConfigurations> control);

class SystemExtensionManager final : public state::SystemExtensionManager,
                                     public std::enable_shared_from_this<SystemExtensionManager> {
 public:
  // app owns the manager and outlives it.
  static std::shared_ptr<SystemExtensionManager> Create(
      boost::asio::any_io_executor ex, state::AppState* app,
      std::shared_ptr<ExtensionActivation> activation, Logger log);
  void Activate() override;
  void RefreshState() override;
  // Probes asked for and not yet answered.
  std::size_t ProbesInFlight() const { return probes_.size(); }

 private:
  SystemExtensionManager(boost::asio::any_io_executor ex, state::AppState* app,
                         std::shared_ptr<ExtensionActivation> activation, Logger log)
      : ex_(std::move(ex)), app_(app), activation_(std::move(activation)), log_(std::move(log)) {}

  boost::asio::any_io_executor ex_;
  state::AppState* app_;
  std::shared_ptr<ExtensionActivation> activation_;
  Logger log_;
  std::uint64_t activation_generation_ = 0;  // a newer activation supersedes an older one
  std::uint64_t next_probe_ = 0;
  std::set<std::uint64_t> probes_;
};

// The actions that send the user to the system's settings: here, a page of the
// documentation, as no desktop has one settings pane for a system service.
struct SystemSettingsPane {
  static base::Error OpenExtensions(UrlOpener& opener);
};

}  // namespace corvane::app::vpn
