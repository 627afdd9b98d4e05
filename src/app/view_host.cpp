/*
 * Renders a view and re-renders it after something it read changes, with one pending flag merging
 * repeated requests into a single posted render.
 */
#include "app/view_host.h"

#include <boost/asio/post.hpp>

namespace corvane::app {

ViewHost::ViewHost(boost::asio::any_io_executor ex, ui::Renderer& renderer,
                   std::function<ui::Node()> view)
    : ex_(std::move(ex)),
      renderer_(renderer),
      view_(std::move(view)),
      self_(std::make_shared<ViewHost*>(this)) {}

ViewHost::~ViewHost() {
  observation_.Cancel();
}

void ViewHost::RenderNow() {
  scheduled_ = false;
  // A render for any reason replaces the observation of the previous one.
  observation_.Cancel();
  // Callbacks hold self_ weakly, so one that runs after the host is destroyed does nothing.
  std::weak_ptr<ViewHost*> weak = self_;
  ui::Node tree = Track(
      view_,
      [weak] {
        if (auto self = weak.lock()) (*self)->Invalidate();
      },
      observation_);
  ++renders_;
  renderer_.Render(std::move(tree));
}

void ViewHost::Invalidate() {
  if (scheduled_) return;
  scheduled_ = true;
  std::weak_ptr<ViewHost*> weak = self_;
  boost::asio::post(ex_, [weak] {
    // If RenderNow was called directly meanwhile, the flag is already down and this turn skips its
    // render.
    if (auto self = weak.lock(); self && (*self)->scheduled_) (*self)->RenderNow();
  });
}

}  // namespace corvane::app
