#pragma once
// What views need of the desktop besides drawing: the clipboard and the windows. The Qt
// renderer library implements them; the in-memory ones serve tests and --headless.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct WindowOptions {
  std::string name;  // also the name its frame is saved under
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
};

// Top-level windows. A window is created hidden on first use and is only ever hidden, never
// closed, until the process ends; its frame is saved when it moves, resizes or hides.
class WindowService {
 public:
  virtual ~WindowService() = default;
  // The renderer of the window's content.
  virtual Renderer& Window(const WindowOptions& options) = 0;
  // Shows the window, raises it and gives it keyboard focus.
  virtual void Show(std::string_view name) = 0;
  virtual void Hide(std::string_view name) = 0;
  virtual bool IsVisible(std::string_view name) const = 0;
  virtual bool IsKey(std::string_view name) const = 0;
  // Called when the user hides a window (its close button).
  virtual void SetOnHidden(std::function<void(std::string_view name)> callback) = 0;
};

// Windows that exist only as headless renderers.
class HeadlessWindowService final : public WindowService {
 public:
  Renderer& Window(const WindowOptions& options) override;
  void Show(std::string_view name) override;
  void Hide(std::string_view name) override;
  bool IsVisible(std::string_view name) const override;
  bool IsKey(std::string_view name) const override;
  void SetOnHidden(std::function<void(std::string_view name)> callback) override {
    on_hidden_ = std::move(callback);
  }
  // The renderer of a window made before, or nullptr.
  HeadlessRenderer* Find(std::string_view name);
  // As if the user closed the window.
  void UserClose(std::string_view name);

 private:
  struct Entry {
    WindowOptions options;
    HeadlessRenderer renderer;
    bool visible = false;
  };
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> windows_;
  std::string key_;
  std::function<void(std::string_view)> on_hidden_;
};

}  // namespace corvane::ui
