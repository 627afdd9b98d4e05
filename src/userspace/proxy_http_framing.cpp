/*
 * Rewrites HTTP header fields and body pieces between the proxy's parser and the next hop's
 * serializer. Whether a body is chunked, and its length, come in as arguments, so the framing can
 * be rebuilt after the old fields are erased.
 */
#include "userspace/proxy_http_framing.h"

#include <string>
#include <string_view>

#include "base/strings.h"

namespace corvane::userspace {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection", "Keep-Alive",        "Proxy-Authenticate",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

bool IsFraming(std::string_view name) {
  return base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
         base::EqualFold(name, "Host");
}

}  // namespace

void RemoveHopByHop(http::fields& h) {
  if (auto it = h.find(http::field::connection); it != h.end()) {
    // Copied because a token may name Connection itself, and erasing that field frees the text the
    // tokens view.
    const std::string value(it->value());
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view token = base::TrimSpace(rest.substr(0, comma));
      // For "close, X-A,, Host", close and X-A are erased, the empty token is skipped and Host
      // stays.
      if (!token.empty() && !IsFraming(token)) h.erase(token);
      // Without this break, npos + 1 wraps to 0 and the loop never ends.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name : kHopByHop) h.erase(name);
}

// Must run before RemoveHopByHop, whose fixed list erases Transfer-Encoding and would make this
// return false.
bool UnsettledRequestBody(const http::fields& h, bool chunked) {
  return !chunked && h.count(http::field::transfer_encoding) > 0;
}

void FrameRequest(http::fields& h, bool chunked, std::optional<std::uint64_t> length) {
  h.erase(http::field::transfer_encoding);
  h.erase(http::field::content_length);
  if (chunked) {
    h.set(http::field::transfer_encoding, "chunked");
  } else if (length) {
    h.set(http::field::content_length, std::to_string(*length));
  }
}

bool FrameResponse(http::fields& h, bool chunked, std::optional<std::uint64_t> length,
                   unsigned client_version) {
  h.erase(http::field::transfer_encoding);
  h.erase(http::field::content_length);
  // Chunked wins over a length, so the two are never sent together.
  if (length && !chunked) {
    h.set(http::field::content_length, std::to_string(*length));
    return true;
  }
  if (client_version >= 11) {
    h.set(http::field::transfer_encoding, "chunked");
    return true;
  }
  return false;
}

void SetBodyPiece(http::buffer_body::value_type& body, char* data, std::size_t n, bool more) {
  // With null data and more set, the serializer reports need_buffer and waits for the next piece.
  body.data = n > 0 ? data : nullptr;
  body.size = n;
  body.more = more;
}

}  // namespace corvane::userspace
