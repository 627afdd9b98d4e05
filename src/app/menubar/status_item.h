#pragma once
// The application's item in the system tray and the panel that opens under it. The icon is
// the product mark, its dot filled while connecting or connected, in the colour of the
// desktop's panel; its tooltip is the connection summary's title. Activating the icon opens
// the panel (a popup 320 wide under the icon, or at the cursor when the desktop does not say
// where the icon is) or closes it; Escape, a click elsewhere and the loss of focus close it
// too, and closing drops its views.
//
// The controller follows the state by observation: after every change of what the icon
// showed, it reads the state again on a later turn of the main loop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/env.h"
#include "app/https/https_client.h"
#include "app/log.h"
#include "app/menubar/menu_bar_view.h"
#include "app/observe.h"
#include "app/view_host.h"
#include "ui/platform.h"

namespace corvane::app::menubar {

inline constexpr const char* kPanelWindow = "MenuBarPanel";
inline constexpr const char* kPanelHelp = "Open the Corvane panel";

struct StatusItemDeps {
  const Env* env = nullptr;  // executor, clocks, windows, clipboard, browser
  std::shared_ptr<state::AppState> state;
  ui::Tray* tray = nullptr;
  std::shared_ptr<https::Client> http;  // the avatar's picture
  const auth::AuthConfig* auth_config = nullptr;
  PanelActions actions;
  ui::Appearance appearance;  // the desktop's, until AppearanceChanged says otherwise
};

class StatusItemController {
 public:
  explicit StatusItemController(StatusItemDeps deps);
  ~StatusItemController();
  StatusItemController(const StatusItemController&) = delete;
  StatusItemController& operator=(const StatusItemController&) = delete;

  // The icon's activation: closes the open panel, opens it otherwise.
  void TogglePanel();
  void ClosePanel();
  bool PanelOpen() const { return view_ != nullptr; }
  // The window service reports a window the user hid (for the panel: Escape, a click
  // elsewhere, the loss of focus).
  void WindowHidden(std::string_view name);
  // The desktop's appearance changed: the icon's colour and the panel follow.
  void AppearanceChanged(const ui::Appearance& appearance);
  // The panel's renderer (for a run without a display).
  ui::Renderer& PanelRenderer();
  // Renders the panel now if a render is scheduled (after a command of a headless run).
  void RenderScheduled();
  AvatarPictures& Pictures() { return pictures_; }

 private:
  void ObserveState();
  void ShowPanel();
  void DropPanel();

  StatusItemDeps deps_;
  Logger log_;
  AvatarPictures pictures_;
  std::unique_ptr<MenuBarView> view_;
  std::unique_ptr<ViewHost> host_;
  Observation observation_;
  std::optional<ui::TrayIcon> shown_icon_;
  std::optional<std::string> shown_tooltip_;
  // When the user last closed the panel, on the boot clock: an activation that comes with the
  // click that closed it (the tray replays that click to the icon) does not reopen it.
  std::optional<Duration> closed_at_;
  std::shared_ptr<StatusItemController*> alive_;
};

}  // namespace corvane::app::menubar
