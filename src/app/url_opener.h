#pragma once
// Opening web addresses with the desktop's default handler.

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

class FakeUrlOpener final : public UrlOpener {
 public:
  base::Error Open(std::string_view url) override;
  std::vector<std::string> opened;
};

}  // namespace corvane::app
