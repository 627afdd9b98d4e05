#pragma once
// The desktop's clipboard, windows and tray icon through Qt. No Qt type appears in this header.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/platform.h"
#include "ui/qt/qt_renderer.h"

namespace corvane::ui::qt {

class QtClipboard final : public Clipboard {
 public:
  void SetText(const std::string& text) override;
  std::string Text() const override;
};

// Top-level windows, each holding a QtRenderer. Closing a window hides it; its frame is
// saved in the frame store when it is moved, resized or hidden, and restored when it is
// made. Popups are Qt popups: they take the pointer and the keyboard while open, so a click
// anywhere else closes them.
class QtWindowService final : public WindowService {
 public:
  explicit QtWindowService(FrameStore* frames);
  ~QtWindowService() override;
  Renderer& Window(const WindowOptions& options) override;
  void Show(std::string_view name) override;
  void ShowPopup(std::string_view name, std::optional<Rect> anchor) override;
  void Hide(std::string_view name) override;
  bool IsVisible(std::string_view name) const override;
  bool IsKey(std::string_view name) const override;
  void SetOnHidden(std::function<void(std::string_view name)> callback) override;
  void SetOnActivated(std::function<void(std::string_view name)> callback) override;
  void Minimize(std::string_view name) override;
  void SendEditAction(EditAction action) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The tray icon through QSystemTrayIcon: a StatusNotifierItem over D-Bus where the desktop
// runs a watcher, else the X11 tray. The mark is drawn for the icon at the sizes trays ask
// for; the tooltip stays plain text on both.
class QtTray final : public Tray {
 public:
  QtTray();
  ~QtTray() override;
  QtTray(const QtTray&) = delete;
  QtTray& operator=(const QtTray&) = delete;

  bool IsAvailable() const override;
  void SetVisible(bool visible) override;
  void SetIcon(const TrayIcon& icon) override;
  void SetToolTip(const std::string& text) override;
  void SetOnActivate(std::function<void()> callback) override;
  std::optional<Rect> Geometry() const override;

  // The QSystemTrayIcon (for tests).
  void* NativeIcon() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ui::qt
