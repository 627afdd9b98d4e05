#pragma once
// Names and icons of installed applications by desktop-entry id ("org.gnome.Terminal"), from
// the .desktop files in the XDG data folders.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::app {

struct AppInfo {
  std::string id;
  std::string name;
  std::string icon_path;     // a file, empty when none was found
  std::string desktop_file;  // where the entry was found
  bool operator==(const AppInfo&) const = default;
};

class AppLookup {
 public:
  virtual ~AppLookup() = default;
  // None for an unknown id or one that is not a valid desktop-entry id.
  virtual std::optional<AppInfo> Find(std::string_view desktop_id) const = 0;
  // The desktop entry whose TryExec or Exec program is this absolute executable path; none
  // when there is none, or when the lookup cannot tell yet (ExecutablesKnown false).
  virtual std::optional<AppInfo> FindExecutable(std::string_view path) const;
  // Whether FindExecutable's answers are final.
  virtual bool ExecutablesKnown() const { return true; }
};

// The keys of one desktop entry that naming an application needs. Lines that are not
// "key=value" are skipped; only the [Desktop Entry] group counts.
struct DesktopEntry {
  std::string name;
  std::string icon;
  std::string exec_program;  // the first word of Exec=, unquoted
  std::string try_exec;
};
DesktopEntry ParseDesktopEntry(std::string_view text);
// Desktop files larger than this are not read: no real entry comes close.
inline constexpr std::size_t kMaxDesktopFileSize = 256 * 1024;

// Letters, digits, '.', '_' and '-', not starting with '.', at most 255 bytes: ids come from
// the network and must never name a path of their own.
bool ValidDesktopId(std::string_view id);

class XdgAppLookup final : public AppLookup {
 public:
  // The folders of $XDG_DATA_HOME (default ~/.local/share) and $XDG_DATA_DIRS (default
  // /usr/local/share:/usr/share), in order of precedence.
  static std::vector<std::string> DataDirs();
  explicit XdgAppLookup(std::vector<std::string> data_dirs = DataDirs());
  // The first <dir>/applications/<id>.desktop, where an id "a-b" may also be the file
  // applications/a/b.desktop. Name= of the [Desktop Entry] group; Icon= as an absolute file,
  // or a theme name looked up in the hicolor theme (scalable first, then the larger sizes)
  // and the pixmaps folder.
  std::optional<AppInfo> Find(std::string_view desktop_id) const override;
  // From an index of every entry's program, built once on a thread of its own on the first
  // call (which answers none until it is ready). A bare program name stands for that name in
  // each folder of $PATH.
  std::optional<AppInfo> FindExecutable(std::string_view path) const override;
  bool ExecutablesKnown() const override;
  // Starts building the index without waiting for it; Wait blocks until it is built.
  void StartIndexing() const;
  void WaitForIndex() const;
  ~XdgAppLookup() override;

 private:
  struct Index {
    std::unordered_map<std::string, AppInfo> by_path;
    std::unordered_map<std::string, AppInfo> by_name;
  };
  std::string FindIcon(std::string_view icon) const;
  Index BuildIndex() const;
  std::vector<std::string> dirs_;
  std::vector<std::string> path_dirs_;
  mutable std::once_flag index_started_;
  mutable std::thread indexer_;
  mutable std::atomic<bool> index_ready_{false};
  mutable Index index_;  // written by the indexer before index_ready_, read only after it
};

// Names and icons of the applications that connections belong to: a desktop-entry id, an
// absolute executable path, or empty for none. Each identifier is looked up once; the answer,
// found or not, is kept for the rest of the run. Main thread only.
class AppIdentityResolver {
 public:
  explicit AppIdentityResolver(const AppLookup* lookup) : lookup_(lookup) {}
  // "Other" for none; an entry's name; else the path's last component or the id itself.
  std::string DisplayName(const std::string& identifier);
  // The icon file of the identifier's entry; none when there is none.
  std::optional<std::string> Icon(const std::string& identifier);

 private:
  const std::optional<AppInfo>* Resolve(const std::string& identifier);
  const AppLookup* lookup_;
  std::unordered_map<std::string, std::optional<AppInfo>> cache_;
};

}  // namespace corvane::app
