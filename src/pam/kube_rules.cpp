/*
 * Turns a request's method, path and query into a RequestInfo and answers policy questions about
 * it. ParseRequestInfo cleans and splits the path, and RequestInfoFrom reads the segments by
 * position, so the same parser also serves RefusesNonCanonical with the uncleaned segments. The
 * remaining functions build or judge single values: identity strings and keys, Status replies, and
 * 401 answers. Nothing here keeps state between calls, so the functions can be called in any
 * order.
 */
#include "pam/kube_rules.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::pam {

namespace {

bool HasProxy(std::string_view resource) {
  return resource == "nodes" || resource == "pods" || resource == "services";
}

bool KubeletCommand(std::string_view endpoint) {
  return endpoint == "exec" || endpoint == "attach" || endpoint == "run" || endpoint == "cri";
}

// Empty pieces are kept: "a//b" gives three segments, and an empty string gives one empty segment
// rather than none.
std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

bool RequestInfo::ApiserverProxy() const {
  return HasProxy(resource) && (subresource == "proxy" || subresource.starts_with("proxy/"));
}

bool RequestInfo::StreamsTerminal() const {
  return subresource == "exec" || subresource == "attach";
}

// Looks only at the first segment after "proxy/", without regard to case: "proxy/Exec/dev/web" is
// checked as "exec".
bool RequestInfo::RunsKubeletCommand() const {
  if (!subresource.starts_with("proxy/") || !HasProxy(resource)) return false;
  std::string_view rest = std::string_view(subresource).substr(6);
  if (const auto slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  return KubeletCommand(base::ToLower(rest));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    const std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // In an unrooted path a leading ".." has nothing to remove and is kept, so "../../a" stays
      // as it is, while "/a/b/../c" becomes "/a/c".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += kept[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::vector<std::string> PathSegments(std::string_view path) {
  // The added "/" makes the path rooted, so ".." can't climb above it: "../x" gives the one
  // segment "x".
  const std::string cleaned = CleanPath("/" + std::string(path));
  if (cleaned == "/") return {};
  return SplitSlash(std::string_view(cleaned).substr(1));
}

std::vector<std::string> RawPathSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return SplitSlash(path);
}

bool QueryFlag(const http::Request& r, std::string_view key) {
  const auto [value, present] = r.QueryValue(key);
  if (!present) return false;
  // A key that is present with an empty value counts as set.
  if (value == "0" || base::EqualFold(value, "false")) return false;
  return true;
}

RequestInfo RequestInfoFrom(const http::Request& r, const std::vector<std::string>& seg) {
  RequestInfo info;
  info.verb = base::ToLower(r.method);
  // Paths that name no API resource return early with the lowercased method as the verb, such as
  // "get" for GET /healthz.
  if (seg.size() < 2) return info;
  std::size_t rest = 0;
  if (seg[0] == "api") {
    info.api_version = seg[1];
    rest = 2;
  } else if (seg.size() >= 3 && seg[0] == "apis") {
    info.api_group = seg[1];
    info.api_version = seg[2];
    rest = 3;
  } else {
    return info;
  }
  bool watch = false;
  if (rest < seg.size() && seg[rest] == "watch") {
    watch = true;
    ++rest;
  }
  if (rest >= seg.size()) return info;
  // "namespaces" is a prefix only when something other than status or finalize follows the name.
  // /api/v1/namespaces/dev/pods/web gives namespace dev, resource pods, name web;
  // /api/v1/namespaces/dev/status gives resource namespaces, name dev, subresource status.
  if (seg[rest] == "namespaces" && seg.size() - rest >= 3 && seg[rest + 2] != "status" &&
      seg[rest + 2] != "finalize") {
    info.kube_namespace = seg[rest + 1];
    rest += 2;
  }
  info.resource = seg[rest];
  if (rest + 1 < seg.size()) info.name = seg[rest + 1];
  if (rest + 2 < seg.size()) info.subresource = Join(seg, rest + 2);
  // A request for a namespace object itself is also attributed to that namespace.
  if (info.resource == "namespaces" && info.kube_namespace.empty() && !info.name.empty()) {
    info.kube_namespace = info.name;
  }
  const std::string& m = r.method;
  if (m == "GET" || m == "HEAD") {
    // Either the watch path segment or the watch query flag makes a read a watch, even when the
    // request names one object.
    if (watch || QueryFlag(r, "watch")) {
      info.verb = "watch";
    } else if (!info.name.empty()) {
      info.verb = "get";
    } else {
      info.verb = "list";
    }
  } else if (m == "PUT") {
    info.verb = "update";
  } else if (m == "POST") {
    info.verb = "create";
  } else if (m == "PATCH") {
    info.verb = "patch";
  } else if (m == "DELETE") {
    info.verb = info.name.empty() ? "deletecollection" : "delete";
  }
  return info;
}

RequestInfo ParseRequestInfo(const http::Request& r) {
  return RequestInfoFrom(r, PathSegments(r.path));
}

bool RefusesNonCanonical(const http::Request& r, const RequestInfo& info) {
  if (CleanPath(r.path) == r.path) return false;
  if (IsUpgrade(r) || info.ApiserverProxy()) return true;
  // Cleaning can hide a proxy request: "/api/v1/nodes/n1/proxy/../x" cleans to subresource "x",
  // but its raw segments still give "proxy/../x". Parsing the raw form catches it.
  return RequestInfoFrom(r, RawPathSegments(r.path)).ApiserverProxy();
}

bool IsUpgrade(const http::Request& r) {
  if (r.proto_major != 1) return false;
  if (r.header.Get("Upgrade").empty()) return false;
  return http::HasToken(r.header, "Connection", "upgrade");
}

bool ValidIdentityValue(std::string_view v) {
  if (v.empty()) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (blank(v.front()) || blank(v.back())) return false;
  std::string_view rest = v;
  while (!rest.empty()) {
    const base::DecodedRune d = base::DecodeRune(rest);
    if (d.rune < 0x20 || d.rune == 0x7f) return false;
    // Stepping at least one byte makes the loop end even if the decoder reports a size of zero.
    rest.remove_prefix(d.size == 0 ? 1 : d.size);
  }
  return true;
}

std::string IdentityKey(std::string_view user, const std::vector<std::string>& groups) {
  // Sorting a copy makes the key independent of group order: groups b and a for user u give "u",
  // "a" and "b" on three lines.
  std::vector<std::string> sorted = groups;
  std::sort(sorted.begin(), sorted.end());
  std::string out(user);
  out.push_back('\n');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += sorted[i];
  }
  return out;
}

std::string_view KubeStatusReason(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 405:
      return "MethodNotAllowed";
    case 408:
      return "Timeout";
    case 502:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    default:
      return "";
  }
}

std::string KubeStatusJSON(int code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("apiVersion", "v1");
  w.Member("code", code);
  w.Member("kind", "Status");
  w.Member("message", message);
  w.Key("metadata").BeginObject().EndObject();
  w.Member("reason", KubeStatusReason(code));
  w.Member("status", "Failure");
  w.EndObject();
  // A writer failure gives an empty string, so callers don't get partial JSON.
  if (!w.ok()) return {};
  return w.Take();
}

bool UnauthorizedFromAPIServer(std::string_view content_type, std::string_view body_head,
                               bool read_failed) {
  std::string_view media = content_type;
  if (const auto semi = media.find(';'); semi != std::string_view::npos)
    media = media.substr(0, semi);
  const std::string type = base::ToLower(base::TrimSpace(media));
  // These two binary forms are accepted on the media type alone, without looking at the body.
  if (type == "application/cbor" || type == "application/vnd.kubernetes.protobuf") return true;
  if (type != "application/json") return false;
  if (read_failed || body_head.size() > 4096) return false;
  auto doc = base::ParseJson(body_head);
  if (!doc) return false;
  auto obj = base::AsObject(*doc);
  if (!obj) return false;
  auto kind = base::GetOptionalString(**obj, "kind");
  auto reason = base::GetOptionalString(**obj, "reason");
  auto code = base::GetOptionalInt64(**obj, "code");
  if (!kind || !reason || !code) return false;
  // An absent member falls back to a value that can't match, so a document has to carry all three
  // exactly.
  return kind->value_or("") == "Status" && reason->value_or("") == "Unauthorized" &&
         code->value_or(0) == 401;
}

}  // namespace corvane::pam
