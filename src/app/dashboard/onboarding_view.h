#pragma once
// The first-run setup that fills the window while the state names an onboarding page: the
// welcome page, the two permissions, two preferences, the sign-in and the done page, with the
// page dots and the Back button below. Which page shows, and when the setup ends, is the
// state's; the pages call its operations.
//
//   OnboardingView view(context);
//   window content: [&] { return view.Render(*state->onboarding_page.Get()); }
//
// Ids: "onboarding" (labelled "Setup, step N of 5"), "onboarding.page.<name>",
// "onboarding.title", "onboarding.text", "onboarding.note", "onboarding.getStarted",
// "onboarding.continue", "onboarding.openCorvane", "onboarding.back", "onboarding.dot.N",
// "onboarding.permission.{extension,vpn}[.status|.action|.help|.help.action]",
// "onboarding.launchAtLogin", "onboarding.notifications", "onboarding.thisComputer[.detail]",
// "onboarding.signIn.*" (the welcome screen's action area), "onboarding.status",
// "onboarding.metric.{device,dns,peers}".

#include <memory>
#include <optional>
#include <string>

#include "app/dashboard/pages.h"

namespace corvane::app::dashboard {

class OnboardingView final : public OnboardingScreen {
 public:
  explicit OnboardingView(OnboardingContext context);
  ~OnboardingView() override;
  OnboardingView(const OnboardingView&) = delete;
  OnboardingView& operator=(const OnboardingView&) = delete;

  ui::Node Render(models::OnboardingPage page) override;

  // This computer's host name as the sign-in page shows it, without a ".local" ending: the
  // CORVANE_TEST_HOSTNAME setting when given, else the system's; read once per process.
  static const std::string& ThisComputerName();

  struct PreferencesState;

 private:
  ui::Node WelcomePage();
  ui::Node PermissionsPage();
  ui::Node PreferencesPage();
  ui::Node SignInPage();
  ui::Node DonePage();
  // Return and Escape on the page shown.
  bool Key(models::OnboardingPage page, ui::Key key);
  void ContinuePreferences();

  OnboardingContext c_;
  std::optional<models::OnboardingPage> shown_;
  std::shared_ptr<PreferencesState> prefs_;
};

}  // namespace corvane::app::dashboard
