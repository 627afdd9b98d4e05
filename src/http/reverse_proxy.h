#pragma once
// A reverse proxy for one request: the request goes out through a transport with the
// hop-by-hop fields removed, the response comes back the same way, both bodies streamed.
//
//   class Hooks : public http::ProxyHooks { ... };   // rewrite, inspect, fail
//   co_await http::ReverseProxy(transport, hooks, w, r);
//
// Message framing never comes from header fields the proxy copies: the outbound request's
// length is the one the server's parser found, and the member's response is framed by this
// server from the upstream parser's length.

#include "base/error.h"
#include "http/client.h"
#include "http/message.h"

namespace corvane::http {

class ProxyHooks {
 public:
  virtual ~ProxyHooks() = default;
  // Last changes to the outbound request (its host is the address dialled).
  virtual void Rewrite(Request& out) = 0;
  // Inspects a response before it is passed on; an error goes to HandleError instead.
  virtual Task<base::Error> ModifyResponse(Response& res) = 0;
  // A transport error, a ModifyResponse error; called only before anything was written.
  virtual Task<void> HandleError(ResponseWriter& w, Request& r, base::Error err) = 0;
};

Task<void> ReverseProxy(Transport& transport, ProxyHooks& hooks, ResponseWriter& w, Request& r);

// Removes the hop-by-hop fields of HTTP/1.1: those named in Connection (never the fields that
// frame a message or name its host) and the fixed list.
void RemoveHopHeaders(Header& h);

}  // namespace corvane::http
