/*
 * Wires a test environment together: both virtual clocks run on the caller's io_context, and env_
 * receives pointers to this object's own members, so a copied Env is usable only while its FakeEnv
 * lives.
 */
#include "app/env.h"

#include <boost/asio/io_context.hpp>

namespace corvane::app {

FakeEnv::FakeEnv(boost::asio::io_context& io)
    : monotonic(io),
      boot(io),
      log_store(boot),
      log(log_store, boot, LogLevel::kDebug, [](std::string_view) {}) {
  env_.executor = io.get_executor();
  env_.clocks = {&monotonic, &boot};
  env_.log = &log;
  env_.preferences = &preferences;
  env_.url_opener = &url_opener;
  env_.clipboard = &clipboard;
  env_.app_lookup = &app_lookup;
  env_.notifications = &notifications;
  env_.appearance = &appearance;
  env_.windows = &windows;
  env_.launch_at_login = &launch_at_login;
}

}  // namespace corvane::app
