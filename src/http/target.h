#pragma once
// Request targets: the check a server makes of every target before a handler sees it, and the
// target a client sends. A target that passes has one reading only: no fragment, no byte
// outside RFC 3986's sets, every "%" the start of an escape of two hex digits. So the path a
// handler judges is the path the next hop receives, whatever parser it runs.
//
//   if (!http::SetRequestTarget(r, head.target)) reply 400;  // fills path, raw_path, raw_query
//   auto t = http::OriginTarget(r);                          // "/a%20b?q=1" for the next hop

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane::http {

// Fills in target, path, raw_path and raw_query of r from target, by r.method: origin-form
// ("/a/b?q"), absolute-form ("https://host/a/b?q": its path and query), "*", and for CONNECT an
// authority ("host:443") or an origin-form target, kept whole as the path (an HTTP/2 CONNECT
// has none: empty). False, with r unchanged, for anything else.
bool SetRequestTarget(Request& r, std::string_view target);

// The origin-form target a client sends for r: the raw path ("/" when empty) and the raw query.
// nullopt when they are not a target SetRequestTarget would read back the same.
std::optional<std::string> OriginTarget(const Request& r);

}  // namespace corvane::http
