#pragma once
// Names and icons of installed applications by desktop-entry id ("org.gnome.Terminal"), from
// the .desktop files in the XDG data folders.

#include <map>
#include <optional>
#include <string>
#include <string_view>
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
};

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

 private:
  std::string FindIcon(std::string_view icon) const;
  std::vector<std::string> dirs_;
};

class FakeAppLookup final : public AppLookup {
 public:
  std::optional<AppInfo> Find(std::string_view desktop_id) const override;
  std::map<std::string, AppInfo, std::less<>> apps;
};

}  // namespace corvane::app
