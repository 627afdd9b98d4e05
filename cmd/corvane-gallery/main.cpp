// corvane-gallery: pictures of the desktop application's views for reviewing their look, drawn
// from made-up states with the stand-in services (no daemon, no display): the view kit's pages
// in every appearance, the tray's panel, the dashboard window and the tray icon, as PNG files.

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "app/gallery/kit_pages.h"
#include "app/main_loop.h"
#include "dashboard_gallery.h"
#include "panel_gallery.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_renderer.h"
#include "ui/style.h"

namespace {

using namespace corvane;

constexpr const char* kUsage =
    "usage: corvane-gallery DIR\n"
    "  writes pictures of the view kit in every appearance, of the tray's panel, of the\n"
    "  dashboard window and of the tray icon to DIR (one folder per appearance)\n";

int RunGallery(int argc, char** argv, const std::string& dir) {
  // Pictures need no display.
  ::setenv("QT_QPA_PLATFORM",
           ::getenv("QT_QPA_PLATFORM") ? ::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
  app::MainLoop loop;
  ui::qt::QtApp qt(argc, argv, {loop.ReactorFd(), [&loop] { return loop.Poll(); }});
  qt.SteadyCursor();
  app::views::Gallery gallery;
  auto pages = gallery.Pages();
  const ui::Appearance appearances[] = {ui::Appearance::Light(), ui::Appearance::Dark(),
                                        ui::Appearance::HighContrast(false),
                                        ui::Appearance::HighContrast(true)};
  for (const auto& appearance : appearances) {
    const std::string folder = dir + "/" + appearance.Name();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      std::cerr << "corvane-gallery: create " << folder << ": " << ec.message() << "\n";
      return 1;
    }
    for (const auto& page : pages) {
      const std::string path = folder + "/" + page.name + ".png";
      // A fixed time: a turning mark is drawn at a quarter turn.
      if (auto err =
              ui::qt::RenderToPng(page.root, appearance, page.width, path, [] { return 0.4; })) {
        std::cerr << "corvane-gallery: " << err.Message() << "\n";
        return 1;
      }
      std::cout << path << "\n";
    }
    // The tray's panel, connected and signed out.
    if (auto err = cmd::WritePanelPictures(folder, appearance)) {
      std::cerr << "corvane-gallery: " << err.Message() << "\n";
      return 1;
    }
    std::cout << folder << "/panel.png\n" << folder << "/panel-signed-out.png\n";
    // The dashboard window in four situations.
    if (auto err = cmd::WriteDashboardPictures(folder, appearance)) {
      std::cerr << "corvane-gallery: " << err.Message() << "\n";
      return 1;
    }
  }
  // The tray icon at its tray size, as the panel shows it before tinting.
  for (bool connected : {true, false}) {
    const std::string path = dir + (connected ? "/icon-connected.png" : "/icon-disconnected.png");
    if (auto err = ui::qt::SaveTrayIconPng(path, 18, connected)) {
      std::cerr << "corvane-gallery: " << err.Message() << "\n";
      return 1;
    }
    std::cout << path << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
    const bool help =
        argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help");
    (help ? std::cout : std::cerr) << kUsage;
    return help ? 0 : 2;
  }
  return RunGallery(argc, argv, argv[1]);
}
