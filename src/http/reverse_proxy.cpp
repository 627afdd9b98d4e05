#include "http/reverse_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "http/io.h"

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

// Copies from one side of an upgraded exchange to the other until either fails or ends.
Task<void> Pump(std::shared_ptr<HijackedConn> from, std::shared_ptr<HijackedConn> to) {
  std::vector<std::uint8_t> buf(32 << 10);
  for (;;) {
    auto n = co_await from->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    if (base::Error err = co_await to->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
}

struct PumpDone {
  explicit PumpDone(boost::asio::any_io_executor ex) : sig(ex) {}
  internal::Signal sig;
  bool done = false;
};

Task<void> PumpAndSignal(std::shared_ptr<HijackedConn> from, std::shared_ptr<HijackedConn> to,
                         std::shared_ptr<PumpDone> done) {
  co_await Pump(from, to);
  // The first direction to end ends the other.
  from->Close();
  to->Close();
  done->done = true;
  done->sig.Notify();
}

// The upstream agreed to switch protocols: the member's connection is taken over, told so,
// and joined to the upstream's until either side ends.
Task<void> Splice(ProxyHooks& hooks, ResponseWriter& w, Request& r, Response& res,
                  const std::string& requested) {
  std::shared_ptr<HijackedConn> up = std::move(res.upgraded);
  const std::string offered(res.header.Get("Upgrade"));
  if (!base::EqualFold(offered, requested)) {
    up->Close();
    co_await hooks.HandleError(
        w, r,
        base::Errorf("backend tried to switch protocol %s when %s was requested",
                     base::Quote(offered), base::Quote(requested)));
    co_return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    up->Close();
    co_await hooks.HandleError(w, r, base::Errorf("can't switch protocols: %w", hijacked.error()));
    co_return;
  }
  std::shared_ptr<HijackedConn> member(std::move(*hijacked));
  RemoveHopHeaders(res.header);
  res.header.Set("Connection", "Upgrade");
  res.header.Set("Upgrade", offered);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const Field& f : res.header.fields()) {
    if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) continue;
    head += f.name + ": " + f.value + "\r\n";
  }
  head += "\r\n";
  if (base::Error err = co_await member->Write(AsBytes(head))) {
    up->Close();
    member->Close();
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<PumpDone>(ex);
  boost::asio::co_spawn(ex, PumpAndSignal(up, member, done), boost::asio::detached);
  co_await Pump(member, up);
  member->Close();
  up->Close();
  while (!done->done) co_await done->sig.Wait();
}

}  // namespace

void RemoveHopHeaders(Header& h) {
  // One pass over the fields whatever the number of tokens: a head may hold thousands of both.
  std::unordered_set<std::string> named;
  for (std::string_view v : h.Values("Connection")) {
    for (const std::string& part : base::Split(v, ",")) {
      const std::string_view t = base::TrimSpace(part);
      if (!t.empty() && !Protected(t)) named.insert(base::ToLower(t));
    }
  }
  h.DelIf([&named](std::string_view name) {
    for (const char* n : kHopHeaders) {
      if (base::EqualFold(name, n)) return true;
    }
    return !named.empty() && named.contains(base::ToLower(name));
  });
}

Task<void> ReverseProxy(Transport& transport, ProxyHooks& hooks, ResponseWriter& w, Request& r) {
  // An HTTP/1.1 protocol upgrade is passed through: its fields survive the hop-by-hop removal.
  const std::string upgrade =
      HasToken(r.header, "Connection", "upgrade") ? std::string(r.header.Get("Upgrade")) : "";
  Request out;
  out.method = r.method;
  out.target = r.target;
  out.path = r.path;
  out.raw_path = r.raw_path;
  out.raw_query = r.raw_query;
  out.scheme = "https";
  out.host = r.host;
  out.header = r.header;
  out.ctx = r.ctx;
  out.remote_addr = r.remote_addr;
  // Framing from the parser: the declared length, or none known.
  out.body = r.content_length == 0 ? nullptr : r.body;
  out.content_length = out.body ? r.content_length : 0;
  // The upstream decides whether the body is wanted, as the member asked it to.
  out.expect_continue = r.expect_continue && out.body != nullptr;
  RemoveHopHeaders(out.header);
  out.header.Del("Content-Length");
  out.header.Del("Forwarded");
  out.header.Del("X-Forwarded-For");
  out.header.Del("X-Forwarded-Host");
  out.header.Del("X-Forwarded-Proto");
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  hooks.Rewrite(out);

  auto res = co_await transport.RoundTrip(out);
  if (!res) {
    co_await hooks.HandleError(w, r, res.error());
    co_return;
  }
  if (base::Error err = co_await hooks.ModifyResponse(*res)) {
    res->body->Close();
    if (res->upgraded) res->upgraded->Close();
    co_await hooks.HandleError(w, r, err);
    co_return;
  }
  if (res->upgraded) {
    co_await Splice(hooks, w, r, *res, upgrade);
    co_return;
  }
  RemoveHopHeaders(res->header);
  const bool head = r.method == "HEAD";
  Header& wh = w.header();
  for (const Field& f : res->header.fields()) {
    if (base::EqualFold(f.name, "Content-Length") && !head) continue;
    wh.Add(f.name, f.value);
  }
  if (!head && res->content_length >= 0)
    wh.Set("Content-Length", std::to_string(res->content_length));
  w.WriteHeader(res->status);

  // Streams of unknown length (watches) are flushed after every write.
  const bool flush_each = res->content_length < 0;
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
  for (const Field& f : res->body->Trailers().fields()) w.Trailer().Add(f.name, f.value);
}

}  // namespace corvane::http
