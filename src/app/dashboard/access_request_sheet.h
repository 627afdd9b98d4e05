#pragma once
// The sheet in which the member asks for access to one requestable resource: a reason (at most
// 512 characters, counted as the member sees them, with a counter from 409 on), a duration
// where the resource offers some, and Send. An automatic approval turns the sheet into a
// confirmation; a request that waits for an admin closes it; a failure stays in the sheet as
// one line, so the member can correct and send again.
//
//   sheet_ = std::make_unique<AccessRequestSheet>(env, state, item, [this] { ... });
//   tree: ui::Sheet(...) made by sheet_->Render()

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/daemon/records.h"
#include "app/env.h"
#include "app/observe.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::dashboard {

class AccessRequestSheet {
 public:
  static constexpr std::size_t kReasonLimit = 512;
  static constexpr std::size_t kCounterFrom = 409;

  AccessRequestSheet(const Env& env, std::shared_ptr<state::AppState> state,
                     daemon::ResourceItem resource, std::function<void()> dismiss);
  ~AccessRequestSheet();
  AccessRequestSheet(const AccessRequestSheet&) = delete;
  AccessRequestSheet& operator=(const AccessRequestSheet&) = delete;

  // The sheet node (id "request") to put into the page's tree.
  ui::Node Render();

  // The reason as the editor keeps it: cut to its first kReasonLimit characters.
  static std::string Limited(std::string_view message);

 private:
  void Submit();
  void Dismiss();

  const Env& env_;
  std::shared_ptr<state::AppState> state_;
  daemon::ResourceItem resource_;
  std::function<void()> dismiss_;
  Tracked<std::string> message_;
  Tracked<std::string> duration_;
  Tracked<bool> sending_{false};
  Tracked<std::optional<std::string>> failure_;
  Tracked<bool> restored_{false};
  std::shared_ptr<AccessRequestSheet*> alive_;
};

}  // namespace corvane::app::dashboard
