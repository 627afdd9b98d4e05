#include "ui/platform.h"

#include <charconv>
#include <vector>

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
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  while (p < end && *p == ' ') ++p;
  if (p != end || v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return WindowFrame{v[0], v[1], v[2], v[3]};
}

Renderer& HeadlessWindowService::Window(const WindowOptions& options) {
  auto it = windows_.find(options.name);
  if (it == windows_.end()) {
    auto entry = std::make_unique<Entry>();
    entry->options = options;
    it = windows_.emplace(options.name, std::move(entry)).first;
  }
  return it->second->renderer;
}

void HeadlessWindowService::Show(std::string_view name) {
  auto it = windows_.find(name);
  if (it == windows_.end()) return;
  it->second->visible = true;
  key_ = std::string(name);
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

void HeadlessWindowService::UserClose(std::string_view name) {
  if (!IsVisible(name)) return;
  Hide(name);
  if (on_hidden_) on_hidden_(name);
}

}  // namespace corvane::ui
