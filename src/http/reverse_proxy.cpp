#include "http/reverse_proxy.h"

#include <vector>

#include "base/strings.h"

namespace corvane::http {

namespace {

constexpr const char* kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// Fields a Connection token may not remove: they frame the message or say where it goes.
bool Protected(std::string_view name) {
  return base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
         base::EqualFold(name, "Host");
}

}  // namespace

void RemoveHopHeaders(Header& h) {
  std::vector<std::string> named;
  for (std::string_view v : h.Values("Connection")) {
    for (const std::string& part : base::Split(v, ",")) {
      const std::string_view t = base::TrimSpace(part);
      if (!t.empty() && !Protected(t)) named.emplace_back(t);
    }
  }
  for (const std::string& n : named) h.Del(n);
  for (const char* n : kHopHeaders) h.Del(n);
}

Task<void> ReverseProxy(Transport& transport, ProxyHooks& hooks, ResponseWriter& w, Request& r) {
  Request out;
  out.method = r.method;
  out.target = r.target;
  out.path = r.path;
  out.rawPath = r.rawPath;
  out.rawQuery = r.rawQuery;
  out.scheme = "https";
  out.host = r.host;
  out.header = r.header;
  out.ctx = r.ctx;
  out.remoteAddr = r.remoteAddr;
  // Framing from the parser: the declared length, or none known.
  out.body = r.contentLength == 0 ? nullptr : r.body;
  out.contentLength = out.body ? r.contentLength : 0;
  RemoveHopHeaders(out.header);
  out.header.Del("Content-Length");
  out.header.Del("Forwarded");
  out.header.Del("X-Forwarded-For");
  out.header.Del("X-Forwarded-Host");
  out.header.Del("X-Forwarded-Proto");
  hooks.Rewrite(out);

  auto res = co_await transport.RoundTrip(out);
  if (!res) {
    co_await hooks.HandleError(w, r, res.error());
    co_return;
  }
  if (base::Error err = co_await hooks.ModifyResponse(*res)) {
    res->body->Close();
    co_await hooks.HandleError(w, r, err);
    co_return;
  }
  RemoveHopHeaders(res->header);
  const bool head = r.method == "HEAD";
  Header& wh = w.header();
  for (const Field& f : res->header.fields()) {
    if (base::EqualFold(f.name, "Content-Length") && !head) continue;
    wh.Add(f.name, f.value);
  }
  if (!head && res->contentLength >= 0)
    wh.Set("Content-Length", std::to_string(res->contentLength));
  w.WriteHeader(res->status);

  // Streams of unknown length (watches) are flushed after every write.
  const bool flush_each = res->contentLength < 0;
  std::vector<std::uint8_t> buf(32 << 10);
  for (;;) {
    auto n = co_await res->body->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    if (!n) {
      if (n.error().Is(ErrBodyEOF)) break;
      // Headers are out: all that is left is to cut the response short.
      res->body->Close();
      w.Abort();
      co_return;
    }
    auto wrote = co_await w.Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!wrote) {
      res->body->Close();
      w.Abort();
      co_return;
    }
    if (flush_each) co_await w.Flush();
  }
  for (const Field& f : res->body->Trailers().fields()) w.trailer().Add(f.name, f.value);
}

}  // namespace corvane::http
