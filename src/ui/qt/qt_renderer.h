#pragma once
// The Qt 6 Widgets renderer: turns a view tree into widgets and keeps them, updating in place
// what matches by kind and id, so that focus, text, cursor and scroll position survive every
// render. Texts are set as plain text everywhere. No Qt type appears in this header.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "ui/renderer.h"

namespace corvane::ui::qt {

class QtRenderer final : public Renderer {
 public:
  // The content lives in a widget of its own: a hidden top-level window until a window
  // service adopts it.
  QtRenderer();
  ~QtRenderer() override;
  QtRenderer(const QtRenderer&) = delete;
  QtRenderer& operator=(const QtRenderer&) = delete;

  void Render(Node root) override;
  void SetAppearance(const Appearance& appearance) override;
  const Appearance& appearance() const override;
  void SetMenuBar(std::vector<MenuItem> menus) override;

  void Resize(int width, int height);
  void Show();
  // The content at its current size, after flushing pending events.
  base::Error SavePng(const std::string& path);
  // Seconds since 1 January 2001 UTC, which spinning marks follow; the system clock unless
  // set (the gallery fixes it).
  void SetWallClock(std::function<double()> seconds);
  // Frame timers running now: spinning marks and spinners that are shown.
  int AnimationTimersRunning() const;
  int Renders() const;

  // The QWidget that holds the content (for the window service and tests).
  void* HostWidget() const;
  // The widget of the node with this id, or nullptr (QWidget*, for tests).
  void* WidgetFor(const std::string& id) const;

  // Defined in the renderer's own header (ui/qt/internal.h).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The tray icon's mark, size points at twice that in pixels, black on transparent, as a PNG.
base::Error SaveTrayIconPng(const std::string& path, double size, bool connected);

// Renders root at the given width and its natural height into a PNG file.
base::Error RenderToPng(const Node& root, const Appearance& appearance, int width,
                        const std::string& path, std::function<double()> wall_clock = nullptr);

// How two images differ: pixels whose largest channel difference exceeds the tolerance.
struct ImageDiff {
  bool same_size = false;
  int width = 0, height = 0;
  long differing = 0;
  int max_channel_diff = 0;
};
base::Result<ImageDiff> CompareImages(const std::string& a, const std::string& b, int tolerance);

}  // namespace corvane::ui::qt
