#pragma once
// What the Kubernetes proxy decides from a request before it forwards it: the attribution
// (verb, group, version, namespace, resource, subresource, name), the shapes it refuses, the
// Status replies it writes, and the identity value rules of the HTTP proxies. Pure functions:
// no I/O and no coroutines (the fuzzer drives them).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corvane::pam {

struct RequestInfo {
  std::string verb;
  std::string api_group;
  std::string api_version;
  std::string kube_namespace;
  std::string resource;
  std::string subresource;  // everything after the name, joined with "/"
  std::string name;

  // A request through the API server's proxy to a node, pod or service.
  bool ApiserverProxy() const;
  // exec or attach (recorded when the resource is pods).
  bool StreamsTerminal() const;
  // A command endpoint of the kubelet reached through the API server's proxy.
  bool RunsKubeletCommand() const;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

// The lexical cleaning of a path: runs of "/" collapsed, "." dropped, ".." removing the
// segment before it (and dropped right after the root), no trailing "/" except for "/"
// itself; an empty result is ".".
std::string CleanPath(std::string_view p);
// The segments of "/" + path, cleaned; none for "/".
std::vector<std::string> PathSegments(std::string_view path);
// The path with leading and trailing "/" removed, split at every "/"; nothing cleaned.
std::vector<std::string> RawPathSegments(std::string_view path);

RequestInfo RequestInfoFrom(const http::Request& r, const std::vector<std::string>& segments);
RequestInfo ParseRequestInfo(const http::Request& r);
// Non-canonical paths of upgrades and API-server proxy requests (whose cleaned and raw forms
// could name different objects).
bool RefusesNonCanonical(const http::Request& r, const RequestInfo& info);
// The first value of key: false when absent, "0" or "false" in any case; true otherwise.
bool QueryFlag(const http::Request& r, std::string_view key);

// An HTTP/1 request with an Upgrade field and the token "upgrade" in Connection.
bool IsUpgrade(const http::Request& r);

// Not empty, no surrounding blank, no control character (U+0000-U+001F, U+007F); invalid
// UTF-8 counts as U+FFFD.
bool ValidIdentityValue(std::string_view v);
// The user, a line feed, and the groups sorted bytewise and joined with line feeds (the user
// and one line feed when there are none). The caller's list keeps its order.
std::string IdentityKey(std::string_view user, const std::vector<std::string>& groups);

// The Status reason of a code ("Forbidden"); empty for codes without one.
std::string_view KubeStatusReason(int code);
// The Kubernetes Status object for a refusal, compact with its keys in ascending order.
std::string KubeStatusJSON(int code, std::string_view message);

// Whether a 401 answer to a request through the API server's proxy is the API server's own
// (aimed at the gateway's token): by its media type and, for JSON, the first bytes of its body
// (at most 4,097; more than 4,096 means no).
bool UnauthorizedFromAPIServer(std::string_view content_type, std::string_view body_head,
                               bool read_failed);

}  // namespace corvane::pam
