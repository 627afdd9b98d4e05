// The listener's reading of requests and its completion address: pure functions, kept apart
// from the socket code.

#include <string>
#include <vector>

#include "app/auth/loopback_server.h"
#include "base/utf8.h"

namespace corvane::app::auth {
namespace {

bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character RFC 3986 allows in a path, query or fragment outside percent-encoding.
bool UriChar(char c) {
  if (Alnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

// Path, query and fragment text in which every character is allowed and every "%" starts a
// two-digit escape; at most one "#".
bool ValidUriTail(std::string_view s) {
  bool fragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (c == '#') {
      if (fragment) return false;
      fragment = true;
    } else if (!UriChar(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Escapes were checked whole before.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  if (!base::ValidUTF8(out)) return std::nullopt;
  return out;
}

// "scheme://" followed by URL text; enough for the completion page's address, which is ours.
bool ValidUrl(std::string_view s) {
  const std::size_t sep = s.find("://");
  if (sep == s.npos || sep == 0) return false;
  for (char c : s.substr(0, sep)) {
    if (!(Alnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  std::string_view rest = s.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return false;
  for (char c : authority) {
    if (!(UriChar(c) || c == '[' || c == ']') || c == '/' || c == '?') return false;
  }
  return end == rest.npos || ValidUriTail(rest.substr(end));
}

}  // namespace

std::optional<std::string> LoopbackCallbackServer::RequestTarget(std::string_view request) {
  const std::size_t eol = request.find("\r\n");
  std::string_view line = request.substr(0, eol);
  std::vector<std::string_view> pieces;
  while (!line.empty() && pieces.size() < 2) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == line.npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    pieces.push_back(line.substr(0, end));
    line.remove_prefix(end == line.npos ? line.size() : end);
  }
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
  return std::string(pieces[1]);
}

LoopbackCallbackServer::Params LoopbackCallbackServer::QueryParams(std::string_view target) {
  Params params;
  // The target must make "http://127.0.0.1" followed by it a URL: a path from its first
  // character, only characters a URL allows, every escape complete.
  if (!target.empty() && target.front() != '/' && target.front() != '?' && target.front() != '#')
    return params;
  if (!ValidUriTail(target)) return params;
  const std::size_t q = target.find('?');
  const std::size_t hash = target.find('#');
  if (q == target.npos || (hash != target.npos && hash < q)) return params;
  std::string_view query = target.substr(q + 1, hash == target.npos ? target.npos : hash - q - 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    if (eq != item.npos) {
      auto name = PercentDecode(item.substr(0, eq));
      auto value = PercentDecode(item.substr(eq + 1));
      if (name && value) params[*name] = std::move(*value);
    }
    if (amp == query.npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string LoopbackCallbackServer::CompletionLocation(std::string_view base,
                                                       const Params& params) {
  auto it = params.find("error");
  if (it == params.end() || it->second.empty()) return std::string(base);
  std::string error;
  for (char c : it->second) {
    if (Alnum(c) || c == '_') error += c;
  }
  if (error.empty() || !ValidUrl(base)) return std::string(base);
  const std::size_t hash = base.find('#');
  std::string head(base.substr(0, hash));
  const std::string_view fragment = hash == base.npos ? std::string_view() : base.substr(hash);
  const std::size_t q = head.find('?');
  if (q == head.npos) {
    head += "?";
  } else if (q + 1 < head.size()) {
    head += "&";
  }
  return head + "error=" + error + std::string(fragment);
}

}  // namespace corvane::app::auth
