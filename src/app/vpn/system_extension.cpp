/*
 * Turns what the tunnel host's program and control socket show into the app's system extension
 * state. A probe checks the file first and the socket second, and gives one of four answers or an
 * error. Activate and RefreshState both run that probe in a task and write its outcome to the app
 * state, but Activate publishes failures while RefreshState leaves the state as it was. The tasks
 * hold the manager weakly across the wait, so a probe still under way does not keep it alive.
 */
#include "app/vpn/system_extension.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/models/onboarding.h"
#include "app/models/platform_words.h"
#include "app/state/app_state.h"
#include "app/task.h"
#include "app/vpn/control_socket_configurations.h"
#include "logvalue/logvalue.h"

namespace corvane::app::vpn {

namespace asio = boost::asio;
using models::SystemExtensionState;

namespace {

// The failure the platform reports when the program is not where extensions come from.
constexpr int kUnsupportedLocation = 3;

class HostActivation final : public ExtensionActivation {
 public:
  HostActivation(std::string binary, std::shared_ptr<ControlSocketConfigurations> control)
      : binary_(std::move(binary)), control_(std::move(control)) {}

  asio::awaitable<base::Result<HostProbe>> Probe() override {
    struct stat st {};
    // The file check comes first, so a missing program is told apart from one that is installed
    // but silent. A directory at the path, or any stat error, also counts as missing.
    if (::stat(binary_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return HostProbe::kMissing;
    auto reply = co_await control_->Request("status");
    // A request that timed out lands here too, so a host too slow to answer reads as not running.
    if (!reply) co_return HostProbe::kNotRunning;
    if (reply->starts_with("ok")) co_return HostProbe::kAnswering;
    // The whole reply must match. Any other error text, say "error:busy", falls through and
    // becomes an error that quotes it.
    if (*reply == "error:permission denied") co_return HostProbe::kRefused;
    co_return base::Errorf("the tunnel host answered %q", *reply);
  }
  std::string BinaryPath() const override { return binary_; }

 private:
  std::string binary_;
  std::shared_ptr<ControlSocketConfigurations> control_;
};

std::string RefusedMessage() {
  return "Corvane's network service serves the person signed in at " +
         std::string(models::words::kThisComputer) + "'s screen only.";
}

}  // namespace

std::shared_ptr<ExtensionActivation> NewHostActivation(
    std::string binary, std::shared_ptr<ControlSocketConfigurations> control) {
  return std::make_shared<HostActivation>(std::move(binary), std::move(control));
}

std::shared_ptr<SystemExtensionManager> SystemExtensionManager::Create(
    asio::any_io_executor ex, state::AppState* app, std::shared_ptr<ExtensionActivation> activation,
    Logger log) {
  return std::shared_ptr<SystemExtensionManager>(
      new SystemExtensionManager(std::move(ex), app, std::move(activation), std::move(log)));
}

void SystemExtensionManager::Activate() {
  app_->system_extension.Set(SystemExtensionState{SystemExtensionState::Kind::kActivating, ""});
  // Two quick calls take generations 1 and 2. If probe 1 ends last, it finds 2 in the member and
  // leaves the state that probe 2 set.
  const std::uint64_t generation = ++activation_generation_;
  std::weak_ptr<SystemExtensionManager> weak = weak_from_this();
  auto activation = activation_;
  MainTask::Start(ex_, [weak, activation, generation]() -> asio::awaitable<void> {
    auto probe = co_await activation->Probe();
    auto self = weak.lock();
    // A newer activation decides; this answer is dropped without a word.
    if (!self || generation != self->activation_generation_) co_return;
    std::optional<SystemExtensionState> state;
    // Stays empty for the active and needs-approval outcomes, and that is what keeps them out of
    // the error log below.
    std::string failure;
    if (!probe) {
      failure = probe.error().Message();
      state = SystemExtensionState::Failure(std::nullopt, failure);
    } else {
      switch (*probe) {
        case HostProbe::kAnswering:
          state = SystemExtensionState{SystemExtensionState::Kind::kActive, ""};
          break;
        case HostProbe::kNotRunning:
          state = SystemExtensionState{SystemExtensionState::Kind::kNeedsApproval, ""};
          break;
        case HostProbe::kRefused:
          // The log gets this short reason, while the state carries the longer sentence written
          // for the user.
          failure = "the tunnel host serves another user";
          state = SystemExtensionState::Failure(std::nullopt, RefusedMessage());
          break;
        case HostProbe::kMissing:
          failure = "no tunnel host at " + activation->BinaryPath();
          state = SystemExtensionState::Failure(kUnsupportedLocation, failure);
          break;
      }
    }
    if (!failure.empty()) {
      self->log_.Error("system_extension.activate_failed", {{"err", logvalue::LogValue(failure)}});
    }
    self->app_->system_extension.Set(*state);
  });
}

void SystemExtensionManager::RefreshState() {
  const std::uint64_t id = ++next_probe_;
  // The id is entered before the task starts, so ProbesInFlight counts the probe as soon as this
  // call returns.
  probes_.insert(id);
  std::weak_ptr<SystemExtensionManager> weak = weak_from_this();
  auto activation = activation_;
  MainTask::Start(ex_, [weak, activation, id]() -> asio::awaitable<void> {
    auto probe = co_await activation->Probe();
    auto self = weak.lock();
    if (!self) co_return;
    // Erased before the answer is looked at, so a failed probe also leaves the count.
    self->probes_.erase(id);
    if (!probe) {
      self->log_.Error("system_extension.status.fetch_failed",
                       {{"err", logvalue::LogValue(probe.error().Message())}});
      co_return;
    }
    switch (*probe) {
      case HostProbe::kAnswering:
        self->app_->system_extension.Set(
            SystemExtensionState{SystemExtensionState::Kind::kActive, ""});
        break;
      case HostProbe::kNotRunning:
        self->app_->system_extension.Set(
            SystemExtensionState{SystemExtensionState::Kind::kNeedsApproval, ""});
        break;
      case HostProbe::kRefused:
      case HostProbe::kMissing:
        break;  // nothing installed that this user may use: nothing known
    }
  });
}

base::Error SystemSettingsPane::OpenExtensions(UrlOpener& opener) {
  return opener.Open(models::PermissionHelpURL());
}

}  // namespace corvane::app::vpn
