#pragma once
// In-process notifications between parts of the application that do not hold each other:
// named posts with an optional sender object and text user info, delivered at once, on the
// posting (main) thread, to every observer of that name whose object filter matches.
//
//   auto sub = bus.Observe(kDashboardNavigate, &app_state, [&](const Notification& n) { ... });
//   bus.Post(kDashboardNavigate, &app_state, {{"tab", "devices"}});

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

struct Notification {
  std::string name;
  const void* object = nullptr;
  std::map<std::string, std::string> info;
};

class NotificationBus {
 public:
  // Stops the observation when destroyed. Move-only.
  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;
    ~Token() = default;
    void Reset() { alive_.reset(); }

   private:
    friend class NotificationBus;
    std::shared_ptr<void> alive_;
  };

  // object nullptr observes posts from any sender; otherwise only posts from that object.
  [[nodiscard]] Token Observe(std::string name, const void* object,
                              std::function<void(const Notification&)> callback);
  // Observers added while a post is delivered do not get it; observers removed while it is
  // delivered and not yet called do not get it either.
  void Post(std::string name, const void* object = nullptr,
            std::map<std::string, std::string> info = {});

 private:
  struct Entry {
    std::string name;
    const void* object;
    std::function<void(const Notification&)> callback;
    std::weak_ptr<void> alive;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace corvane::app
