#pragma once
// A scripted HTTPS client for unit tests.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>
#include <vector>

#include "app/https/https_client.h"

namespace corvane::app::https {

// Records each request and answers with respond (for unit tests).
class FakeClient final : public Client {
 public:
  boost::asio::awaitable<Response> Send(Request request) override;
  boost::asio::awaitable<DownloadResponse> Download(DownloadRequest request) override;
  std::vector<Request> requests;
  std::function<boost::asio::awaitable<Response>(const Request&)> respond;
  std::vector<DownloadRequest> downloads;
  // Writes the body itself (WriteBody helps) and reports progress as it likes.
  std::function<boost::asio::awaitable<DownloadResponse>(const DownloadRequest&)> respond_download;
  // Writes body to request.fd whole; false when the write failed.
  static bool WriteBody(const DownloadRequest& request, std::string_view body);
};

}  // namespace corvane::app::https
