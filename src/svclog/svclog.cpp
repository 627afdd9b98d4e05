/*
 * Sets up the daemon's text log handler over a file descriptor, and turns an HTTP server's error
 * text into error events that carry the server's component name.
 */
#include "svclog/svclog.h"

#include "base/strings.h"

namespace corvane::svclog {

std::shared_ptr<base::LogHandler> NewHandler(int fd, base::LogLevel level) {
  return std::make_shared<base::TextHandler>(base::FdSink(fd), level);
}

std::size_t HttpErrorWriter::Write(std::string_view bytes) const {
  base::log::Error("http.server.error",
                   {{"component", component_}, {"detail", base::TrimSpace(bytes)}});
  return bytes.size();
}

HttpErrorWriter HTTPErrorLog(std::string component) {
  return HttpErrorWriter(std::move(component));
}

}  // namespace corvane::svclog
