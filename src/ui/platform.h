#pragma once
// What views need of the desktop besides drawing: the clipboard, the windows and the tray
// icon. The Qt renderer library implements them; the in-memory ones serve tests and
// --headless.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/headless.h"
#include "ui/renderer.h"

namespace corvane::ui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with plain text.
  virtual void SetText(const std::string& text) = 0;
  virtual std::string Text() const = 0;
};

class MemoryClipboard final : public Clipboard {
 public:
  void SetText(const std::string& text) override {
    text_ = text;
    ++writes_;
  }
  std::string Text() const override { return text_; }
  int Writes() const { return writes_; }

 private:
  std::string text_;
  int writes_ = 0;
};

// A window's position and size on screen.
struct WindowFrame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowFrame&) const = default;
  // "x y width height".
  std::string ToString() const;
  // None for anything but four integers with a positive size.
  static std::optional<WindowFrame> Parse(std::string_view text);
};

// Where windows keep their frames between runs, by window name.
class FrameStore {
 public:
  virtual ~FrameStore() = default;
  virtual std::optional<WindowFrame> Load(std::string_view name) = 0;
  virtual void Save(std::string_view name, const WindowFrame& frame) = 0;
};

// A rectangle on screen in points, y growing downwards.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Where a popup of the given size goes under its anchor (the tray icon, or a point at the
// cursor) on a screen's visible frame: its top 6 below the anchor, centred on it, at most the
// screen's height minus 12 tall, kept 6 inside the left edge and then the right one (on a
// screen too narrow for both, the right edge wins), and 6 above the bottom.
Rect AnchoredFrame(const Rect& anchor, const Rect& screen, double width, double height);

enum class WindowKind : std::uint8_t {
  kNormal,
  // Frameless, over other windows, outside the taskbar; Escape, a click outside it and the
  // loss of focus close it (reported as the user hiding it). Shown with ShowPopup, as tall
  // as its content (up to the screen) and re-placed as that changes; its frame is not saved.
  kPopup,
};

struct WindowOptions {
  std::string name;  // also the name its frame is saved under
  std::string title;
  // The window's role for the window manager (its rules and session restore tell windows of
  // one program apart by it); empty: none.
  std::string identifier;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  WindowKind kind = WindowKind::kNormal;
  bool resizable = true;    // false: the size stays width by height, nothing to maximise
  bool minimizable = true;  // false: no minimise button
  // false: the first show centres the window instead of restoring its saved frame.
  bool restores_frame = true;
  // Asked each time the frame would be saved (as it moves, resizes or hides): false keeps the
  // saved frame as it is. None: always saved.
  std::function<bool()> saves_frame;
};

// The menu bar's edit commands, which go to whatever has the keyboard focus.
enum class EditAction : std::uint8_t { kUndo, kRedo, kCut, kCopy, kPaste, kDelete, kSelectAll };

// Top-level windows. A window is created hidden on first use and is only ever hidden, never
// closed, until the process ends; its frame is saved when it moves, resizes or hides.
class WindowService {
 public:
  virtual ~WindowService() = default;
  // The renderer of the window's content.
  virtual Renderer& Window(const WindowOptions& options) = 0;
  // Shows the window, raises it and gives it keyboard focus. An open popup closes, as it
  // would when the focus moves.
  virtual void Show(std::string_view name) = 0;
  // Shows a popup window placed by AnchoredFrame under the anchor, or under the cursor when
  // there is none, and gives it keyboard focus.
  virtual void ShowPopup(std::string_view name, std::optional<Rect> anchor) = 0;
  virtual void Hide(std::string_view name) = 0;
  virtual bool IsVisible(std::string_view name) const = 0;
  virtual bool IsKey(std::string_view name) const = 0;
  // Called when the user hides a window (its close button; for a popup, also Escape, a click
  // outside and the loss of focus).
  virtual void SetOnHidden(std::function<void(std::string_view name)> callback) = 0;
  // Called when a window becomes the active one (it takes the keyboard focus as it is shown or
  // when the user goes back to it); not again while it stays active.
  virtual void SetOnActivated(std::function<void(std::string_view name)> callback) {
    (void)callback;
  }
  // Minimises the window to the desktop's taskbar; Show brings it back.
  virtual void Minimize(std::string_view name) { (void)name; }
  // Sends an edit command to the text field or area that has the keyboard focus, if any.
  virtual void SendEditAction(EditAction action) { (void)action; }
};

// Windows that exist only as headless renderers.
class HeadlessWindowService final : public WindowService {
 public:
  Renderer& Window(const WindowOptions& options) override;
  void Show(std::string_view name) override;
  void ShowPopup(std::string_view name, std::optional<Rect> anchor) override;
  void Hide(std::string_view name) override;
  bool IsVisible(std::string_view name) const override;
  bool IsKey(std::string_view name) const override;
  void SetOnHidden(std::function<void(std::string_view name)> callback) override {
    on_hidden_ = std::move(callback);
  }
  void SetOnActivated(std::function<void(std::string_view name)> callback) override {
    on_activated_ = std::move(callback);
  }
  // The renderer of a window made before, or nullptr.
  HeadlessRenderer* Find(std::string_view name);
  // The options a window was made with, or nullptr.
  const WindowOptions* Options(std::string_view name) const;
  // The anchor the popup was last shown at (none: the cursor).
  std::optional<Rect> Anchor(std::string_view name) const;
  // The visible windows by name.
  std::vector<std::string> VisibleWindows() const;
  // As if the user closed the window (for a popup: Escape, a click outside, focus lost).
  void UserClose(std::string_view name);

 private:
  struct Entry {
    WindowOptions options;
    HeadlessRenderer renderer;
    bool visible = false;
    std::optional<Rect> anchor;
  };
  void ClosePopups(std::string_view except);
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> windows_;
  std::string key_;
  std::function<void(std::string_view)> on_hidden_;
  std::function<void(std::string_view)> on_activated_;
};

// The picture of the tray icon: the product mark, its dot filled while connected, drawn in one
// colour that suits the desktop panel it sits on.
struct TrayIcon {
  bool connected = false;
  Rgba tint = Rgba::Hex(0x000000);
  bool operator==(const TrayIcon&) const = default;
};

// The application's icon in the desktop's system tray. Activating it (a primary click) calls
// the callback; other clicks do nothing.
class Tray {
 public:
  virtual ~Tray() = default;
  // Whether the desktop shows tray icons at all.
  virtual bool IsAvailable() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetIcon(const TrayIcon& icon) = 0;
  // Plain text, shown as it is.
  virtual void SetToolTip(const std::string& text) = 0;
  virtual void SetOnActivate(std::function<void()> callback) = 0;
  // Where the icon is on screen; none when the desktop does not say.
  virtual std::optional<Rect> Geometry() const = 0;
};

// A tray that only remembers, for tests and --headless.
class HeadlessTray final : public Tray {
 public:
  bool IsAvailable() const override { return true; }
  void SetVisible(bool visible) override { visible_ = visible; }
  void SetIcon(const TrayIcon& icon) override {
    icon_ = icon;
    ++icon_updates_;
  }
  void SetToolTip(const std::string& text) override { tooltip_ = text; }
  void SetOnActivate(std::function<void()> callback) override {
    on_activate_ = std::move(callback);
  }
  std::optional<Rect> Geometry() const override { return geometry_; }

  // As if the user clicked the icon.
  void Activate() {
    auto callback = on_activate_;
    if (callback) callback();
  }
  void SetGeometry(std::optional<Rect> g) { geometry_ = g; }
  bool visible() const { return visible_; }
  const TrayIcon& icon() const { return icon_; }
  int IconUpdates() const { return icon_updates_; }
  const std::string& tooltip() const { return tooltip_; }
  // {"visible":…,"connected":…,"tint":"#rrggbb","tooltip":"…"}
  std::string Dump() const;

 private:
  bool visible_ = false;
  TrayIcon icon_;
  int icon_updates_ = 0;
  std::string tooltip_;
  std::function<void()> on_activate_;
  std::optional<Rect> geometry_;
};

}  // namespace corvane::ui
