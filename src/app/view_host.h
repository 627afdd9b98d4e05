#pragma once
// Runs a view and keeps its renderer current: the view function runs inside a tracking scope,
// and the first change of anything it read schedules one render on a later turn of the main
// loop, however many changes follow before that turn.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "app/observe.h"
#include "ui/node.h"
#include "ui/renderer.h"

namespace corvane::app {

class ViewHost {
 public:
  ViewHost(boost::asio::any_io_executor ex, ui::Renderer& renderer, std::function<ui::Node()> view);
  ~ViewHost();
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;

  // Renders now.
  void RenderNow();
  // Schedules a render unless one is scheduled already.
  void Invalidate();
  int Renders() const { return renders_; }
  bool Scheduled() const { return scheduled_; }

 private:
  boost::asio::any_io_executor ex_;
  ui::Renderer& renderer_;
  std::function<ui::Node()> view_;
  Observation observation_;
  bool scheduled_ = false;
  int renders_ = 0;
  std::shared_ptr<ViewHost*> self_;
};

}  // namespace corvane::app
