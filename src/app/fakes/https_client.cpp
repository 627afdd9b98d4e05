/*
 * Stores each request before looking for a scripted callback, so a call that fails for want of one
 * is still recorded.
 */
#include "app/fakes/https_client.h"

#include <unistd.h>

#include <cerrno>

namespace corvane::app::https {

namespace asio = boost::asio;

asio::awaitable<DownloadResponse> FakeClient::Download(DownloadRequest request) {
  downloads.push_back(request);
  if (!respond_download) throw Error(Error::Kind::kTransport, "no answer scripted");
  co_return co_await respond_download(downloads.back());
}

bool FakeClient::WriteBody(const DownloadRequest& request, std::string_view body) {
  std::size_t done = 0;
  while (done < body.size()) {
    // A write may accept only part: if 4 of 10 bytes go out, the next pass sends 6 from offset 4.
    const ssize_t n = ::write(request.fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

asio::awaitable<Response> FakeClient::Send(Request request) {
  requests.push_back(request);
  if (!respond) throw Error(Error::Kind::kTransport, "no answer scripted");
  co_return co_await respond(requests.back());
}

}  // namespace corvane::app::https
