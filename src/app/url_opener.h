#pragma once
// Opening web addresses, and the application's own files and folders, with the desktop's
// default handler.

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "base/error.h"

namespace corvane::app {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts opening url and returns; a url that is not an absolute http, https or mailto
  // address is refused (the addresses come from the network, and the handler would act on
  // files or run options otherwise).
  virtual base::Error Open(std::string_view url) = 0;
};

// The check Open applies: scheme http, https or mailto, something after the scheme, no
// control characters or spaces.
base::Error CheckOpenableUrl(std::string_view url);

// Runs xdg-open (found on PATH) with the address as its only argument, without a shell, and
// reaps it on the main loop. Failures to start are returned; the handler's own failures are
// logged ("url.open.failed").
class XdgUrlOpener final : public UrlOpener {
 public:
  XdgUrlOpener(boost::asio::any_io_executor ex, Logger log);
  base::Error Open(std::string_view url) override;

 private:
  boost::asio::any_io_executor ex_;
  Logger log_;
};

// Showing a folder or file that the application made (the log folder, a downloaded package)
// with the desktop's default handler.
class LocalPathOpener {
 public:
  virtual ~LocalPathOpener() = default;
  // Starts opening path and returns; refused unless it is an absolute path without control
  // characters that exists (an option-like or relative text would reach the handler as one).
  virtual base::Error Open(std::string_view path) = 0;
};

// The check Open applies.
base::Error CheckOpenablePath(std::string_view path);

// xdg-open (or another program found on PATH, such as a package installer) with the path as
// its only argument, without a shell, reaped on the main loop.
class XdgLocalPathOpener final : public LocalPathOpener {
 public:
  XdgLocalPathOpener(boost::asio::any_io_executor ex, Logger log, std::string program = "xdg-open");
  base::Error Open(std::string_view path) override;

 private:
  boost::asio::any_io_executor ex_;
  Logger log_;
  std::string program_;
};

}  // namespace corvane::app
