/*
 * Computes popup positions, converts window frames to and from text, and tracks windows and a tray
 * icon in memory with no desktop behind them. Window must run first for a name, since the other
 * window calls ignore or report nothing for names they don't find. Show, Hide and UserClose share
 * key_, the name of the focused window, which is empty when none has focus. Show closes other
 * popups through UserClose, which reports to on_hidden_; a plain Hide reports nothing.
 */
#include "ui/platform.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json.h"

namespace corvane::ui {

std::string WindowFrame::ToString() const {
  return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
         std::to_string(height);
}

std::optional<WindowFrame> WindowFrame::Parse(std::string_view text) {
  int v[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    while (p < end && *p == ' ') ++p;
    // from_chars skips no whitespace itself, hence the loop above; a number too large for int sets
    // ec and rejects the whole text.
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  while (p < end && *p == ' ') ++p;
  // Trailing text is refused, while x and y may be negative: "-5 0 800 600" parses, "0 0 800 0"
  // does not.
  if (p != end || v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return WindowFrame{v[0], v[1], v[2], v[3]};
}

Rect AnchoredFrame(const Rect& anchor, const Rect& screen, double width, double height) {
  const double h = std::min(height, screen.height - 12);
  double x = anchor.x + anchor.width / 2 - width / 2;
  if (x <= screen.x + 6) x = screen.x + 6;
  // Last, so that on a screen narrower than the popup its right edge stays inside.
  if (screen.x + screen.width - width - 6 < x) x = screen.x + screen.width - width - 6;
  double y = anchor.y + anchor.height + 6;
  // On a screen 800 high at y 0, h is at most 788, so the lowest placement gives y = 800 - 6 - 788
  // = 6.
  if (y + h > screen.y + screen.height - 6) y = screen.y + screen.height - 6 - h;
  return {x, y, width, h};
}

Renderer& HeadlessWindowService::Window(const WindowOptions& options) {
  auto it = windows_.find(options.name);
  if (it == windows_.end()) {
    auto entry = std::make_unique<Entry>();
    // Options are kept from the first call only; later calls with the same name return the
    // existing renderer.
    entry->options = options;
    it = windows_.emplace(options.name, std::move(entry)).first;
  }
  return it->second->renderer;
}

void HeadlessWindowService::ClosePopups(std::string_view except) {
  std::vector<std::string> closing;
  for (const auto& [name, entry] : windows_) {
    if (name != except && entry->visible && entry->options.kind == WindowKind::kPopup)
      closing.push_back(name);
  }
  // The names are collected first because on_hidden_ may add windows or hide others; UserClose
  // checks visibility again, so a popup already hidden is not reported.
  for (const auto& name : closing) UserClose(name);
}

void HeadlessWindowService::Show(std::string_view name) {
  auto it = windows_.find(name);
  if (it == windows_.end()) return;
  // Another window taking the focus closes an open popup.
  ClosePopups(name);
  it->second->visible = true;
  if (key_ == name) return;
  key_ = std::string(name);
  if (on_activated_) on_activated_(name);
}

void HeadlessWindowService::ShowPopup(std::string_view name, std::optional<Rect> anchor) {
  auto it = windows_.find(name);
  if (it == windows_.end()) return;
  // Stored before Show, so an activation callback already reads the new anchor.
  it->second->anchor = anchor;
  Show(name);
}

void HeadlessWindowService::Hide(std::string_view name) {
  auto it = windows_.find(name);
  if (it == windows_.end()) return;
  it->second->visible = false;
  if (key_ == name) key_.clear();
}

bool HeadlessWindowService::IsVisible(std::string_view name) const {
  auto it = windows_.find(name);
  return it != windows_.end() && it->second->visible;
}

bool HeadlessWindowService::IsKey(std::string_view name) const {
  return IsVisible(name) && key_ == name;
}

HeadlessRenderer* HeadlessWindowService::Find(std::string_view name) {
  auto it = windows_.find(name);
  return it == windows_.end() ? nullptr : &it->second->renderer;
}

const WindowOptions* HeadlessWindowService::Options(std::string_view name) const {
  auto it = windows_.find(name);
  return it == windows_.end() ? nullptr : &it->second->options;
}

// None means either an unknown window or one without an anchor.
std::optional<Rect> HeadlessWindowService::Anchor(std::string_view name) const {
  auto it = windows_.find(name);
  return it == windows_.end() ? std::nullopt : it->second->anchor;
}

std::vector<std::string> HeadlessWindowService::VisibleWindows() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : windows_) {
    if (entry->visible) names.push_back(name);
  }
  return names;
}

void HeadlessWindowService::UserClose(std::string_view name) {
  if (!IsVisible(name)) return;
  // Hidden before the callback, which therefore sees the window as closed and may show it again.
  Hide(name);
  if (on_hidden_) on_hidden_(name);
}

std::string HeadlessTray::Dump() const {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  w.Member("visible", visible_);
  w.Member("connected", icon_.connected);
  w.Member("tint", icon_.tint.ToString());
  w.Member("tooltip", tooltip_);
  w.EndObject();
  return w.Take();
}

}  // namespace corvane::ui
