#include "app/app_lookup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace corvane::app {
namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> SplitDirs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view d = list.substr(0, colon);
    if (!d.empty() && d.front() == '/') out.emplace_back(d);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The candidate files of a desktop id in one applications folder: the id itself, then the id
// with dashes turned into subfolders one at a time from the left.
std::vector<std::string> Candidates(const std::string& apps_dir, std::string_view id) {
  std::vector<std::string> out = {apps_dir + "/" + std::string(id) + ".desktop"};
  std::string rel(id);
  for (std::size_t pos = rel.find('-'); pos != std::string::npos; pos = rel.find('-', pos + 1)) {
    rel[pos] = '/';
    out.push_back(apps_dir + "/" + rel + ".desktop");
  }
  return out;
}

}  // namespace

bool ValidDesktopId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> XdgAppLookup::DataDirs() {
  std::vector<std::string> dirs;
  if (const char* h = ::getenv("XDG_DATA_HOME"); h != nullptr && h[0] == '/') {
    dirs.emplace_back(h);
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    dirs.push_back(std::string(home) + "/.local/share");
  }
  const char* d = ::getenv("XDG_DATA_DIRS");
  auto rest = SplitDirs(d != nullptr && d[0] != '\0' ? d : "/usr/local/share:/usr/share");
  dirs.insert(dirs.end(), rest.begin(), rest.end());
  return dirs;
}

XdgAppLookup::XdgAppLookup(std::vector<std::string> data_dirs) : dirs_(std::move(data_dirs)) {}

std::string XdgAppLookup::FindIcon(std::string_view icon) const {
  if (icon.empty()) return "";
  if (icon.front() == '/') return IsFile(std::string(icon)) ? std::string(icon) : "";
  if (!ValidDesktopId(icon)) return "";
  static constexpr std::string_view kSizes[] = {"scalable", "512x512", "256x256", "128x128",
                                                "96x96",    "64x64",   "48x48",   "32x32"};
  for (const auto& dir : dirs_) {
    for (auto size : kSizes) {
      for (std::string_view ext : {".svg", ".png"}) {
        std::string p = dir + "/icons/hicolor/" + std::string(size) + "/apps/" + std::string(icon) +
                        std::string(ext);
        if (IsFile(p)) return p;
      }
    }
  }
  for (const auto& dir : dirs_) {
    for (std::string_view ext : {".svg", ".png", ".xpm"}) {
      std::string p = dir + "/pixmaps/" + std::string(icon) + std::string(ext);
      if (IsFile(p)) return p;
    }
  }
  return "";
}

std::optional<AppInfo> XdgAppLookup::Find(std::string_view desktop_id) const {
  if (desktop_id.ends_with(".desktop")) desktop_id.remove_suffix(8);
  if (!ValidDesktopId(desktop_id)) return std::nullopt;
  for (const auto& dir : dirs_) {
    for (const auto& file : Candidates(dir + "/applications", desktop_id)) {
      std::ifstream in(file);
      if (!in) continue;
      AppInfo info;
      info.id = std::string(desktop_id);
      info.desktop_file = file;
      std::string line, icon;
      bool in_entry = false;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
          in_entry = line == "[Desktop Entry]";
          continue;
        }
        if (!in_entry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Name" && info.name.empty()) info.name = value;
        if (key == "Icon" && icon.empty()) icon = value;
      }
      info.icon_path = FindIcon(icon);
      if (info.name.empty()) info.name = info.id;
      return info;
    }
  }
  return std::nullopt;
}

std::optional<AppInfo> FakeAppLookup::Find(std::string_view desktop_id) const {
  auto it = apps.find(desktop_id);
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::app
