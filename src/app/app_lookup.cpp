/*
 * Turns a desktop-entry id or an executable path into an application's name and icon.
 * AppIdentityResolver asks an AppLookup and caches what it learns. XdgAppLookup answers an id by
 * trying files in the data folders, and a path from an index that a background thread builds from
 * the same folders. Both ways read entries with ReadDesktopFile and ParseDesktopEntry and find the
 * picture with FindIcon. The index may be read only once index_ready_ is true.
 */
#include "app/app_lookup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::app {
namespace {

// stat follows symbolic links, so a link to a regular file counts as a file.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the absolute folders of a colon-separated list, in order: "/usr/bin::bin:/opt" gives
// "/usr/bin" and "/opt".
std::vector<std::string> SplitDirs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view d = list.substr(0, colon);
    if (!d.empty() && d.front() == '/') out.emplace_back(d);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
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
  // For "a-b-c" the list is a-b-c.desktop, a/b-c.desktop and a/b/c.desktop.
  for (std::size_t pos = rel.find('-'); pos != std::string::npos; pos = rel.find('-', pos + 1)) {
    rel[pos] = '/';
    out.push_back(apps_dir + "/" + rel + ".desktop");
  }
  return out;
}

// A desktop file's text, or none when it is missing, not a plain file or too large.
std::optional<std::string> ReadDesktopFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kMaxDesktopFileSize) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the file had: a file that grew while being read is skipped.
  const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  std::string text(want, '\0');
  in.read(text.data(), static_cast<std::streamsize>(want));
  // A short read sets the stream's fail bit, so the byte count decides and not the stream's state.
  // For a file of 100 bytes 101 are asked for: 100 read is a whole file, 101 means it grew.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() >= want) return std::nullopt;
  return text;
}

// The program word of an Exec= value: up to the first blank, or a double-quoted word with
// backslash escapes.
std::string ExecProgram(std::string_view exec) {
  std::string out;
  // A quoted program may hold blanks: "/opt/My App/run" in quotes, followed by %U, gives /opt/My
  // App/run.
  if (!exec.empty() && exec.front() == '"') {
    for (std::size_t i = 1; i < exec.size(); ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        out += exec[++i];
      } else if (exec[i] == '"') {
        return out;
      } else {
        out += exec[i];
      }
    }
    return "";  // no closing quote
  }
  const auto end = exec.find_first_of(" \t");
  return std::string(exec.substr(0, end));
}

std::vector<std::string> PathDirs() {
  std::vector<std::string> out;
  const char* p = ::getenv("PATH");
  // Trailing slashes are cut because FindExecutable compares these folders with a path's parent as
  // plain text; "/usr/bin/" would not match "/usr/bin". The root "/" stays.
  for (auto& d : SplitDirs(p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin")) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool in_entry = false;
  bool seen_exec = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header turns this off again, so the Name and Exec of an action group do
      // not count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The key must match in full, so a translated "Name[de]" is not taken. The first value that is
    // not empty wins.
    if (key == "Name" && entry.name.empty()) entry.name = value;
    if (key == "Icon" && entry.icon.empty()) entry.icon = value;
    if (key == "TryExec" && entry.try_exec.empty()) entry.try_exec = value;
    // A flag is used here, not an emptiness test: a first Exec with an unclosed quote gives an
    // empty program, and a later Exec must not take its place.
    if (key == "Exec" && !seen_exec) {
      seen_exec = true;
      entry.exec_program = ExecProgram(value);
    }
  }
  return entry;
}

// A lookup that does not override this knows no executables, and since ExecutablesKnown is true by
// default, its "none" is final.
std::optional<AppInfo> AppLookup::FindExecutable(std::string_view) const {
  return std::nullopt;
}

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
  // A relative XDG_DATA_HOME is treated like an unset one, and HOME is used instead.
  if (const char* h = ::getenv("XDG_DATA_HOME"); h != nullptr && h[0] == '/') {
    dirs.emplace_back(h);
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    dirs.push_back(std::string(home) + "/.local/share");
  }
  const char* d = ::getenv("XDG_DATA_DIRS");
  auto rest = SplitDirs(d != nullptr && d[0] != '\0' ? d : "/usr/local/share:/usr/share");
  // The user's own folder comes first, so its entries hide those of the system with the same id.
  dirs.insert(dirs.end(), rest.begin(), rest.end());
  return dirs;
}

XdgAppLookup::XdgAppLookup(std::vector<std::string> data_dirs)
    : dirs_(std::move(data_dirs)), path_dirs_(PathDirs()) {}

std::string XdgAppLookup::FindIcon(std::string_view icon) const {
  if (icon.empty()) return "";
  if (icon.front() == '/') return IsFile(std::string(icon)) ? std::string(icon) : "";
  // The name comes from a desktop file and becomes part of a path; with no slash allowed it stays
  // a single file name.
  if (!ValidDesktopId(icon)) return "";
  static constexpr std::string_view kSizes[] = {"scalable", "512x512", "256x256", "128x128",
                                                "96x96",    "64x64",   "48x48",   "32x32"};
  // The folder counts before the size: a 32x32 icon in an earlier folder beats a scalable one in a
  // later folder. The pixmaps folders are tried only after hicolor has failed in every folder.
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
  // Both "org.gnome.Terminal" and "org.gnome.Terminal.desktop" are accepted, and the id returned
  // has no suffix.
  if (desktop_id.ends_with(".desktop")) desktop_id.remove_suffix(8);
  if (!ValidDesktopId(desktop_id)) return std::nullopt;
  for (const auto& dir : dirs_) {
    for (const auto& file : Candidates(dir + "/applications", desktop_id)) {
      auto text = ReadDesktopFile(file);
      // A candidate that is missing or cannot be read does not end the search; the next one gets
      // its turn.
      if (!text) continue;
      const DesktopEntry entry = ParseDesktopEntry(*text);
      AppInfo info;
      info.id = std::string(desktop_id);
      info.desktop_file = file;
      info.name = entry.name.empty() ? info.id : entry.name;
      info.icon_path = FindIcon(entry.icon);
      return info;
    }
  }
  return std::nullopt;
}

XdgAppLookup::Index XdgAppLookup::BuildIndex() const {
  namespace fs = std::filesystem;
  Index index;
  std::unordered_map<std::string, bool> seen_ids;  // the first folder with an id wins
  for (const auto& dir : dirs_) {
    const fs::path apps = fs::path(dir) / "applications";
    std::error_code ec;
    fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec);
    // A missing applications folder sets ec at once, so the loop is skipped and the next data
    // folder follows.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Files directly in the applications folder have depth 0, so entries up to four subfolders
      // down are indexed.
      if (it.depth() > 4) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& p = it->path();
      if (p.extension() != ".desktop") continue;
      // The reverse of Candidates: kde/konsole.desktop becomes the id "kde-konsole".
      std::string id = p.lexically_relative(apps).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!ValidDesktopId(id) || !seen_ids.emplace(id, true).second) continue;
      auto text = ReadDesktopFile(p.string());
      if (!text) continue;
      const DesktopEntry entry = ParseDesktopEntry(*text);
      AppInfo info{id, entry.name.empty() ? id : entry.name, FindIcon(entry.icon), p.string()};
      for (const std::string* program : {&entry.try_exec, &entry.exec_program}) {
        if (program->empty()) continue;
        // An absolute program is matched by its full path, a bare one by name. A relative path
        // with a slash fits neither and is left out. try_emplace keeps the first entry, so earlier
        // data folders win.
        if (program->front() == '/') {
          index.by_path.try_emplace(*program, info);
        } else if (program->find('/') == std::string::npos) {
          index.by_name.try_emplace(*program, info);
        }
      }
    }
  }
  return index;
}

void XdgAppLookup::StartIndexing() const {
  // However many calls arrive, one thread is started.
  std::call_once(index_started_, [this] {
    indexer_ = std::thread([this] {
      index_ = BuildIndex();
      // The release store comes after the index is complete; a reader that sees true through the
      // acquire load also sees the whole index.
      index_ready_.store(true, std::memory_order_release);
    });
  });
}

void XdgAppLookup::WaitForIndex() const {
  StartIndexing();
  // After the join the thread is no longer joinable, so a later call or the destructor does not
  // join it twice.
  if (indexer_.joinable()) indexer_.join();
}

XdgAppLookup::~XdgAppLookup() {
  // The thread works on this object's members, and destroying a joinable std::thread ends the
  // program. Destruction therefore waits for an unfinished build.
  if (indexer_.joinable()) indexer_.join();
}

bool XdgAppLookup::ExecutablesKnown() const {
  return index_ready_.load(std::memory_order_acquire);
}

std::optional<AppInfo> XdgAppLookup::FindExecutable(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (!ExecutablesKnown()) {
    StartIndexing();
    return std::nullopt;
  }
  const std::string p(path);
  if (auto it = index_.by_path.find(p); it != index_.by_path.end()) return it->second;
  const auto slash = p.rfind('/');
  const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  // With /usr/bin in PATH and an entry that runs "gedit", /usr/bin/gedit matches but
  // /home/me/gedit does not: a bare name stands only for files PATH would find.
  if (std::find(path_dirs_.begin(), path_dirs_.end(), dir) == path_dirs_.end()) {
    return std::nullopt;
  }
  if (auto it = index_.by_name.find(p.substr(slash + 1)); it != index_.by_name.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::string AppIdentityResolver::DisplayName(const std::string& identifier) {
  if (identifier.empty()) return "Other";
  if (const auto* found = Resolve(identifier); found != nullptr && *found) return (*found)->name;
  if (identifier.front() != '/') return identifier;
  std::string_view last(identifier);
  // "/opt/tool/run" shows as "run", and a last part "Foo.app" as "Foo".
  last.remove_prefix(last.rfind('/') + 1);
  if (last.ends_with(".app")) last.remove_suffix(4);
  return std::string(last);
}

std::optional<std::string> AppIdentityResolver::Icon(const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  const auto* found = Resolve(identifier);
  if (found == nullptr || !*found || (*found)->icon_path.empty()) return std::nullopt;
  return (*found)->icon_path;
}

// Null means no answer and nothing cached: there is no lookup, or the index is not ready. A
// pointer to an empty optional is a remembered miss. The identifier must not be empty, which both
// callers check. The pointers stay valid as the cache grows, because unordered_map does not move
// its elements.
const std::optional<AppInfo>* AppIdentityResolver::Resolve(const std::string& identifier) {
  if (auto it = cache_.find(identifier); it != cache_.end()) return &it->second;
  if (lookup_ == nullptr) return nullptr;
  std::optional<AppInfo> found;
  if (identifier.front() == '/') {
    found = lookup_->FindExecutable(identifier);
    // Not yet indexed: ask again later rather than keep a miss that is not one.
    if (!found && !lookup_->ExecutablesKnown()) return nullptr;
  } else {
    found = lookup_->Find(identifier);
  }
  return &cache_.emplace(identifier, std::move(found)).first->second;
}

}  // namespace corvane::app
