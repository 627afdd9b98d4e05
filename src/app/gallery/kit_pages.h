#pragma once
// Every component of the view kit in each of its states, as pages for `corvane-gallery`.

#include <memory>
#include <string>
#include <vector>

#include "app/notifications.h"
#include "app/views/kit.h"
#include "ui/node.h"

namespace corvane::app::views {

struct GalleryPage {
  std::string name;  // file name without extension
  int width;         // the page's width in points; its height is what it needs
  ui::Node root;
};

// Holds the view state the pages refer to (search fields) for as long as it lives.
class Gallery {
 public:
  Gallery();
  ~Gallery();
  std::vector<GalleryPage> Pages();

 private:
  NotificationBus bus_;
  std::vector<std::unique_ptr<InlineSearchFieldState>> search_states_;
};

}  // namespace corvane::app::views
