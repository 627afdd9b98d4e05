#include "http/target.h"

namespace corvane::http {

namespace {

bool IsAlpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(unsigned char c) {
  return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every byte of s is unreserved, a sub-delimiter, one of extra, or starts a "%XX" escape.
bool Only(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!IsHex(static_cast<unsigned char>(s[i + 1])) ||
          !IsHex(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    if (extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

constexpr std::string_view kPathExtra = ":@/";
// Browsers send these raw in a query (their query encode set leaves them); refusing them would
// break links that work on the app directly, and the rules judge the path alone.
constexpr std::string_view kQueryExtra = ":@/?{}|^`[]";
constexpr std::string_view kAuthorityExtra = ":@[]";

// "/path?query": both parts within their sets.
bool ValidOrigin(std::string_view t, std::string_view& path, std::string_view& query,
                 bool& has_query) {
  if (t.empty() || t.front() != '/') return false;
  path = t;
  has_query = false;
  if (const auto q = t.find('?'); q != std::string_view::npos) {
    path = t.substr(0, q);
    query = t.substr(q + 1);
    has_query = true;
  }
  return Only(path, kPathExtra) && (!has_query || Only(query, kQueryExtra));
}

// "scheme://authority[/path][?query]": the path ("/" when none) and the query.
bool ValidAbsolute(std::string_view t, std::string_view& path, std::string_view& query,
                   bool& has_query) {
  const auto colon = t.find("://");
  if (colon == 0 || colon == std::string_view::npos || !IsAlpha(static_cast<unsigned char>(t[0])))
    return false;
  for (char c : t.substr(0, colon)) {
    const auto b = static_cast<unsigned char>(c);
    if (!IsAlpha(b) && !IsDigit(b) && b != '+' && b != '-' && b != '.') return false;
  }
  std::string_view rest = t.substr(colon + 3);
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || !Only(authority, kAuthorityExtra)) return false;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (rest.empty() || rest.front() == '?') {
    // No path: the root, with the query as it came.
    has_query = !rest.empty();
    query = has_query ? rest.substr(1) : std::string_view();
    path = "/";
    return !has_query || Only(query, kQueryExtra);
  }
  return ValidOrigin(rest, path, query, has_query);
}

}  // namespace

bool SetRequestTarget(Request& r, std::string_view target) {
  // target may be r.target itself: every part is copied out before r changes.
  if (r.method == "CONNECT") {
    // An authority, or what a client that misuses the method sends: either way it is never
    // forwarded as a path, only kept whole for the handler to refuse or dial.
    if (!target.empty() && !Only(target, ":@[]/?")) return false;
    std::string whole(target);
    r.path = whole;
    r.raw_path = whole;
    r.raw_query.clear();
    r.target = std::move(whole);
    return true;
  }
  if (target == "*") {
    r.target = "*";
    r.path = "*";
    r.raw_path = "*";
    r.raw_query.clear();
    return true;
  }
  std::string_view path;
  std::string_view query;
  bool has_query = false;
  const bool ok = !target.empty() && target.front() == '/'
                      ? ValidOrigin(target, path, query, has_query)
                      : ValidAbsolute(target, path, query, has_query);
  if (!ok) return false;
  auto decoded = UnescapePath(path);
  if (!decoded) return false;
  std::string raw_path(path);
  std::string raw_query = has_query ? std::string(query) : std::string();
  r.target = std::string(target);
  r.raw_path = std::move(raw_path);
  r.path = std::move(*decoded);
  r.raw_query = std::move(raw_query);
  return true;
}

std::optional<std::string> OriginTarget(const Request& r) {
  std::string t = r.raw_path.empty() ? "/" : r.raw_path;
  if (t.front() != '/' || !Only(t, kPathExtra) || !Only(r.raw_query, kQueryExtra))
    return std::nullopt;
  if (!r.raw_query.empty()) {
    t.push_back('?');
    t += r.raw_query;
  }
  return t;
}

}  // namespace corvane::http
