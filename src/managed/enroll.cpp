// Enrolment: register this device with the control plane and start its account.

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "agent/errors.h"
#include "agent/state.h"
#include "base/log.h"
#include "daemon/errors.h"
#include "managed/orchestrator.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

bool HasLetterOrDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string MachineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The refusals the enrolment path names itself; everything else passes unchanged.
base::Error EnrollError(const base::Error& err) {
  if (err.Is(agent::ErrDeviceTokenInvalid))
    return base::Error::WithCause(daemon::ErrAccessTokenRejected.Message(),
                                  daemon::ErrAccessTokenRejected);
  if (err.Is(agent::ErrBlockedByAdministrator)) return daemon::ErrEnrollDeviceBlocked;
  if (err.Is(agent::ErrTenantSuspendedByService)) return daemon::ErrTenantSuspended;
  return err;
}

}  // namespace

base::Error ManagedOrchestrator::Enroll(const base::Context& ctx, std::string_view token,
                                        std::string_view controlplane_url,
                                        std::string_view hostname) {
  if (!hostname.empty() && !HasLetterOrDigit(hostname)) return daemon::ErrInvalidHostname;
  {
    std::lock_guard lk(mu_);
    if (active_ && controlplane_url_ != controlplane_url) return daemon::ErrControlplaneMismatch;
  }
  const std::optional<agent::State> stored = LoadActiveState();
  const bool same_plane = stored && stored->ControlplaneURL == controlplane_url;
  auto key = LoadOrGeneratePrivateKey(same_plane ? stored : std::nullopt, "");
  if (!key.ok()) return base::Error::Wrap("generate device key", key.error());
  auto pub = key->key.Public();
  if (!pub.ok()) return base::Error::Wrap("derive public key", pub.error());

  const std::string name = hostname.empty() ? MachineHostname() : std::string(hostname);
  auto client = NewAgentClient(std::string(controlplane_url), "", "");
  auto reg = client->Register(ctx, token, "", client_version_, name, name, *pub);
  if (!reg.ok()) return EnrollError(reg.error());

  agent::State state;
  state.ControlplaneURL = std::string(controlplane_url);
  state.DeviceID = reg->DeviceID;
  state.DeviceToken = reg->DeviceToken;
  state.TokenExpiresAt = reg->DeviceTokenExpiresAt;
  state.OverlayIPv4 = reg->OverlayIPv4;
  state.PrivateKey = key->key.Base64();
  state.TenantID = reg->TenantID;
  state.TenantSlug = reg->TenantSlug;
  state.TenantName = reg->TenantName;
  if (base::Error err = agent::SaveState(state_dir_, state))
    return base::Error::Wrap("save state", err);
  log::Info("managed.enroll.applied", {{"device_id", state.DeviceID}});
  Resume(state);
  return {};
}

}  // namespace corvane::managed
