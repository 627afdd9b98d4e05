#pragma once
// The desktop's clipboard and windows through Qt. No Qt type appears in this header.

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
// made.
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ui::qt
