// The VPN profile, the system extension and the onboarding window: installing and checking
// the packet-tunnel configuration, following the extension's state, and the onboarding's
// pages with the gate that reopens the permissions page.

#include "app/models/onboarding.h"
#include "app/state/app_state.h"
#include "app/url_opener.h"

namespace corvane::app::state {

namespace asio = boost::asio;
using ProfileKind = VPNProfileState::Kind;
using ExtensionKind = SystemExtensionState::Kind;

void AppState::InstallVPNProfile() {
  if (vpn_profile.Peek().kind == ProfileKind::kInstalling) return;
  vpn_profile.Set(VPNProfileState{ProfileKind::kInstalling, ""});
  auto self = shared_from_this();
  Spawn([self]() -> asio::awaitable<void> {
    auto vpn = self->vpn_manager_;
    base::Error failed = base::Error::New("no VPN service");
    if (vpn) {
      // One that exists already is taken as it is; otherwise it is made and saved.
      failed = base::Error();
      if (!co_await vpn->HasInstalledProfile()) failed = co_await vpn->InstallProfile();
    }
    if (failed) {
      // The member declined, or the save failed: nothing is logged here, the service did.
      self->vpn_profile.Set(
          VPNProfileState{ProfileKind::kDeclined, "Corvane can't connect without it."});
      co_return;
    }
    self->vpn_profile.Set(VPNProfileState{ProfileKind::kInstalled, ""});
    self->MaybeAutoConnect();
  });
}

void AppState::EnsureVPNProfile() {
  if (!system_extension_) return;
  const ProfileKind k = vpn_profile.Peek().kind;
  if (k == ProfileKind::kUnknown || k == ProfileKind::kDeclined) InstallVPNProfile();
}

asio::awaitable<void> AppState::RefreshVPNProfileState() {
  if (!vpn_manager_) co_return;
  auto vpn = vpn_manager_;
  if (co_await vpn->HasInstalledProfile()) {
    vpn_profile.Set(VPNProfileState{ProfileKind::kInstalled, ""});
  }
}

asio::awaitable<void> AppState::RevalidateVPNProfile() {
  if (!system_extension_ || !vpn_manager_) co_return;
  auto revalidates = [this] {
    const ProfileKind k = vpn_profile.Peek().kind;
    return k == ProfileKind::kInstalled || k == ProfileKind::kUnknown;
  };
  if (!revalidates()) co_return;
  auto vpn = vpn_manager_;
  const std::uint64_t revalidation = ++vpn_profile_revalidations_;
  const bool installed = co_await vpn->ReloadInstalledProfile();
  // A later re-read saw a later list: its answer, not this one, is the state.
  if (revalidation != vpn_profile_revalidations_) co_return;
  // An install or a decline that came while the configurations were read again is left
  // alone, as it would have been before.
  if (!revalidates()) co_return;
  vpn_profile.Set(VPNProfileState{installed ? ProfileKind::kInstalled : ProfileKind::kUnknown, ""});
}

void AppState::RevalidatePermissions() {
  if (system_extension_ && system_extension.Peek().kind != ExtensionKind::kActivating) {
    system_extension_->RefreshState();
  }
  auto self = shared_from_this();
  Spawn([self]() -> asio::awaitable<void> { co_await self->RevalidateVPNProfile(); });
}

void AppState::ObserveVPNConfigurationChanges() {
  if (vpn_config_observer_ || !system_extension_ || !observe_vpn_configurations_) return;
  std::weak_ptr<AppState> weak = weak_from_this();
  vpn_config_observer_ = observe_vpn_configurations_([weak] {
    if (auto self = weak.lock()) self->RevalidatePermissions();
  });
}

void AppState::OnSystemExtension() {
  if (system_extension.Peek().kind == ExtensionKind::kActive) {
    EnsureVPNProfile();
    MaybeAutoConnect();
  } else {
    EnforceOnboardingGate();
  }
}

void AppState::EnforceOnboardingGate() {
  if (!onboarding_completed.Peek() || onboarding_page.Peek()) return;
  const ProfileKind profile = vpn_profile.Peek().kind;
  const SystemExtensionState& extension = system_extension.Peek();
  const bool profile_needs_member =
      profile == ProfileKind::kDeclined ||
      (profile == ProfileKind::kUnknown && extension.kind == ExtensionKind::kActive);
  if (extension.NeedsUser() || profile_needs_member) {
    onboarding_page.Set(OnboardingPage::kPermissions);
  }
}

void AppState::AdvanceOnboarding() {
  const auto page = onboarding_page.Peek();
  if (!page) return;
  // The gate reopened it: continuing closes it again.
  if (*page == OnboardingPage::kPermissions && onboarding_completed.Peek()) {
    onboarding_page.Set(std::nullopt);
    return;
  }
  const auto next = models::Next(*page);
  if (!next) {
    onboarding_page.Set(std::nullopt);
  } else if ((*next == OnboardingPage::kSignIn && account.Peek().IsAuthenticated()) ||
             *next == OnboardingPage::kDone) {
    CompleteOnboarding();
    onboarding_page.Set(OnboardingPage::kDone);
  } else {
    onboarding_page.Set(*next);
  }
}

void AppState::OnboardingBack() {
  const auto page = onboarding_page.Peek();
  if (!page) return;
  if (const auto previous = models::Previous(*page)) onboarding_page.Set(*previous);
}

void AppState::DismissOnboarding() {
  if (onboarding_page.Peek()) onboarding_page.Set(std::nullopt);
}

void AppState::ActivateSystemExtensions() {
  if (system_extension_) system_extension_->Activate();
}

void AppState::PerformPermissionAction(models::PermissionAction action, UrlOpener* opener) {
  switch (action) {
    case models::PermissionAction::kOpenSystemSettings:
      // A page that cannot be opened is the opener's to report.
      if (opener) (void)opener->Open(models::PermissionHelpURL());
      break;
    case models::PermissionAction::kRetryExtension:
      ActivateSystemExtensions();
      break;
    case models::PermissionAction::kInstallProfile:
      InstallVPNProfile();
      break;
  }
}

void AppState::CompleteOnboarding() {
  onboarding_completed.Set(true);
  defaults_->Set("onboardingCompleted", true);
  MaybeAutoConnect();
}

}  // namespace corvane::app::state
