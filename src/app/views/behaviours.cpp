#include "app/views/behaviours.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/task.h"

namespace corvane::app::views {
namespace asio = boost::asio;

void PasteboardCopy::Copy(const Env& env, const std::string& text, const std::string& marker,
                          Binding<std::optional<std::string>> marker_binding) {
  // Whatever the clipboard makes of it, the marker is shown.
  env.clipboard->SetText(text);
  marker_binding.Set(marker);
  Clock* clock = env.clocks.boot;
  MainTask::Start(env.executor,
                  [](Clock* clock, std::string marker,
                     Binding<std::optional<std::string>> binding) -> asio::awaitable<void> {
                    try {
                      co_await clock->Sleep(kMarkerLifetime);
                    } catch (const boost::system::system_error&) {
                      // A cancelled wait counts as elapsed.
                    }
                    if (binding.Get() == marker) binding.Set(std::nullopt);
                  }(clock, marker, std::move(marker_binding)));
}

Binding<bool> AppliesLaunchAtLogin(const Env& env, Binding<bool> binding) {
  LaunchAtLoginService* service = env.launch_at_login;
  auto ex = env.executor;
  Binding<bool> applied;
  applied.get = binding.get;
  applied.set = [binding, service, ex](bool value) {
    const bool old = binding.Get();
    if (old == value) return;
    binding.Set(value);
    MainTask::Start(ex,
                    [](LaunchAtLoginService* service, Binding<bool> binding,
                       bool value) -> asio::awaitable<void> {
                      base::Error err = co_await service->SetEnabled(value);
                      // The revert goes to the underlying value, not through this binding: the
                      // service is not asked to undo what it just refused.
                      if (err) binding.Set(!value);
                    }(service, binding, value));
  };
  return applied;
}

}  // namespace corvane::app::views
