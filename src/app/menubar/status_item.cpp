/*
 * Keeps the tray icon in step with the application state and runs the panel that opens from it.
 * ObserveState reads the state through Track, pushes a changed icon or tooltip to the tray, and
 * runs again after the next change. A non-null view_ is what counts as an open panel: ShowPanel
 * builds the view and its host, and both ways of closing go through DropPanel. WindowHidden also
 * notes the time of closing, which TogglePanel checks before it opens the panel again.
 */
#include "app/menubar/status_item.h"

#include <boost/asio/post.hpp>

#include "app/state/app_state.h"
#include "app/views/kit.h"

namespace corvane::app::menubar {

namespace {

// An activation this soon after the user closed the panel belongs to the closing click.
constexpr Duration kReopenGuard = std::chrono::milliseconds(300);

const ui::WindowOptions kPanelOptions{.name = kPanelWindow,
                                      .title = "Corvane panel",
                                      .width = static_cast<int>(kPanelWidth),
                                      .height = 400,
                                      .kind = ui::WindowKind::kPopup,
                                      .resizable = false,
                                      .minimizable = false};

}  // namespace

// The logger and the pictures read deps_, not the moved-from parameter, so deps_ has to stay
// declared before them.
StatusItemController::StatusItemController(StatusItemDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.env->Log("MenuBar")),
      pictures_(deps_.env->executor, deps_.http, deps_.env->Log("MenuBar")),
      alive_(std::make_shared<StatusItemController*>(this)) {
  // Callbacks hold a weak pointer to alive_, so one that runs after the controller is gone fails
  // to lock and does nothing.
  std::weak_ptr<StatusItemController*> weak = alive_;
  deps_.tray->SetOnActivate([weak] {
    if (auto self = weak.lock()) (*self)->TogglePanel();
  });
  // Sets the icon and tooltip before the item becomes visible.
  ObserveState();
  deps_.tray->SetVisible(true);
}

// Uses the tray and, for an open panel, the windows, so both must outlive the controller.
StatusItemController::~StatusItemController() {
  observation_.Cancel();
  deps_.tray->SetOnActivate(nullptr);
  DropPanel();
  deps_.tray->SetVisible(false);
}

void StatusItemController::ObserveState() {
  // AppearanceChanged also calls this, so the previous observation is dropped first and only one
  // stays active.
  observation_.Cancel();
  std::weak_ptr<StatusItemController*> weak = alive_;
  auto ex = deps_.env->executor;
  auto [icon, tooltip] = Track(
      [this] {
        auto& s = *deps_.state;
        const ui::MarkPhase phase = views::MarkPhaseFor(
            s.GetTerminalState().has_value(), s.account_switch.Get().has_value(),
            s.connection.Get().IsConnecting(), s.connection.Get().IsConnected());
        // White on a dark panel, black on a light one.
        ui::TrayIcon icon{phase != ui::MarkPhase::kOff, deps_.appearance.dark
                                                            ? ui::Rgba::Hex(0xffffff)
                                                            : ui::Rgba::Hex(0x000000)};
        return std::pair{icon, s.GetStatusSummary().title};
      },
      [weak, ex] {
        boost::asio::post(ex, [weak] {
          if (auto self = weak.lock()) (*self)->ObserveState();
        });
      },
      observation_);
  // Both shown_ values start empty, so the first pass sets the icon and the tooltip; later passes
  // touch the tray only for a difference.
  if (shown_icon_ != icon) {
    deps_.tray->SetIcon(icon);
    shown_icon_ = icon;
  }
  if (shown_tooltip_ != tooltip) {
    deps_.tray->SetToolTip(tooltip);
    shown_tooltip_ = tooltip;
  }
}

void StatusItemController::AppearanceChanged(const ui::Appearance& appearance) {
  // Stored first, because ObserveState takes the icon's colour from it and ShowPanel hands it to
  // the renderer at the next opening.
  deps_.appearance = appearance;
  PanelRenderer().SetAppearance(appearance);
  ObserveState();
}

ui::Renderer& StatusItemController::PanelRenderer() {
  return deps_.env->windows->Window(kPanelOptions);
}

void StatusItemController::TogglePanel() {
  if (PanelOpen()) {
    ClosePanel();
    return;
  }
  // Closed at 10.0 s, an activation at 10.2 s is ignored and one at 10.3 s opens the panel. Only
  // WindowHidden sets closed_at_, so closing by the icon does not start this wait.
  if (closed_at_ && deps_.env->clocks.boot->Now() - *closed_at_ < kReopenGuard) {
    log_.Debug("app.panel.activation_ignored", {{"reason", "just_closed"}});
    return;
  }
  ShowPanel();
}

void StatusItemController::ShowPanel() {
  ui::Renderer& renderer = PanelRenderer();
  renderer.SetAppearance(deps_.appearance);
  MenuBarDeps view_deps;
  view_deps.env = deps_.env;
  view_deps.state = deps_.state;
  view_deps.pictures = &pictures_;
  view_deps.auth_config = deps_.auth_config;
  view_deps.actions = deps_.actions;
  view_ = std::make_unique<MenuBarView>(std::move(view_deps));
  // The host's render function keeps this raw pointer, so the host must be destroyed before the
  // view, as DropPanel does.
  MenuBarView* view = view_.get();
  // Taller content than the screen scrolls; the popup is as tall as the content up to that.
  host_ = std::make_unique<ViewHost>(deps_.env->executor, renderer, [view] {
    return ui::Scroll("panel.scroll", view->Render())
        .FitsContent()
        .MaxWidth(kPanelWidth)
        .MaxHeight(ui::kInfinity)
        .Background(ui::DashboardPalette::kWindowBackground);
  });
  host_->RenderNow();
  view_->Appear();
  deps_.env->windows->ShowPopup(kPanelWindow, deps_.tray->Geometry());
  log_.Debug("app.panel.changed", {{"state", "shown"}});
}

void StatusItemController::DropPanel() {
  if (!view_) return;
  view_->Disappear();
  host_.reset();
  view_.reset();
  // The panel's widgets go with its views.
  PanelRenderer().Render(ui::VStack({}));
}

void StatusItemController::ClosePanel() {
  if (!PanelOpen()) return;
  DropPanel();
  // Hidden after the drop: should this lead to WindowHidden, it finds no open panel and leaves
  // closed_at_ alone.
  deps_.env->windows->Hide(kPanelWindow);
  log_.Debug("app.panel.changed", {{"state", "closed"}});
}

void StatusItemController::WindowHidden(std::string_view name) {
  if (name != kPanelWindow || !PanelOpen()) return;
  closed_at_ = deps_.env->clocks.boot->Now();
  DropPanel();
  log_.Debug("app.panel.changed", {{"state", "closed"}});
}

void StatusItemController::RenderScheduled() {
  // Without an open panel there is no host and nothing to render.
  if (host_ && host_->Scheduled()) host_->RenderNow();
}

}  // namespace corvane::app::menubar
