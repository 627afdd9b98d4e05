/*
 * Ties each observer weakly to its token, so dropping the token ends the observation and a later
 * Post sweeps the entry out.
 */
#include "app/notifications.h"

#include <algorithm>

namespace corvane::app {

NotificationBus::Token NotificationBus::Observe(std::string name, const void* object,
                                                std::function<void(const Notification&)> callback) {
  Token token;
  token.alive_ = std::make_shared<int>(0);
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->object = object;
  entry->callback = std::move(callback);
  entry->alive = token.alive_;
  entries_.push_back(std::move(entry));
  return token;
}

void NotificationBus::Post(std::string name, const void* object,
                           std::map<std::string, std::string> info) {
  std::erase_if(entries_, [](const auto& e) { return e->alive.expired(); });
  Notification note{std::move(name), object, std::move(info)};
  // A callback may observe or post again and so change entries_; the copy keeps this loop valid
  // and its entries alive.
  auto snapshot = entries_;
  for (const auto& e : snapshot) {
    if (e->name != note.name) continue;
    if (e->object != nullptr && e->object != object) continue;
    // An earlier callback may have reset this token since the sweep.
    if (e->alive.expired()) continue;
    e->callback(note);
  }
}

}  // namespace corvane::app
