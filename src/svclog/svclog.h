#pragma once
// The daemon's log handler set-up and the bridge from an HTTP server's error log to events.

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"

namespace corvane::svclog {

// The text handler writing to fd (standard error in the daemon) with level as threshold.
std::shared_ptr<base::LogHandler> NewHandler(int fd, base::LogLevel level);

// Carries one server's internal error messages as "http.server.error" events.
class HttpErrorWriter {
 public:
  explicit HttpErrorWriter(std::string component) : component_(std::move(component)) {}
  // Logs the text without surrounding white space; always reports every byte written.
  std::size_t Write(std::string_view bytes) const;
  const std::string& Component() const { return component_; }

 private:
  std::string component_;
};

// The error log of a server named component ("daemon.api", "daemon.metrics", "proxy.http").
HttpErrorWriter HTTPErrorLog(std::string component);

}  // namespace corvane::svclog
