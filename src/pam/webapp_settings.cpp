/*
 * Builds a web app's settings from their text form and decides by them which requests may pass.
 * NewWebApp checks the upstream and the rules once, stores rule paths decoded and in lower case,
 * and returns an object that is const from then on. Decide compares the path as given, so
 * CheckableRequest belongs before it, to refuse requests that an app could read differently from
 * the rules. Resource's host lookups share NormalizeHostName with the token audience, so case and
 * a final dot make no difference.
 */
#include "pam/webapp_settings.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/message.h"
#include "http/target.h"
#include "pam/kube_rules.h"
#include "pam/proxy.h"

namespace corvane::pam {

namespace {

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ToUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString FromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A length-prefixed field of the settings key: no text can run into the next field.
void KeyField(std::string& key, std::string_view text) {
  // The length keeps fields apart whatever they contain: "ab" and "c" give "2:ab|1:c|", while "a"
  // and "bc" give "1:a|2:bc|".
  key += std::to_string(text.size());
  key.push_back(':');
  key += text;
  key.push_back('|');
}

void KeyList(std::string& key, const std::vector<std::string>& list) {
  // The count comes first so that an entry can't pass from one list to the next: groups {a} with
  // no methods gives another key than no groups with methods {a}.
  KeyField(key, std::to_string(list.size()));
  for (const std::string& s : list) KeyField(key, s);
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string LowerUnicode(std::string_view s) {
  // ASCII text needs no ICU, which spares the conversion to UTF-16 and back for most names and
  // paths.
  if (IsASCII(s)) return base::ToLower(s);
  icu::UnicodeString u = FromUTF8(s);
  // The root locale makes the result independent of the host's language; Turkish rules would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  return ToUTF8(u);
}

std::string UpperUnicode(std::string_view s) {
  if (IsASCII(s)) return base::ToUpper(s);
  icu::UnicodeString u = FromUTF8(s);
  u.toUpper(icu::Locale::getRoot());
  return ToUTF8(u);
}

std::string NormalizeHostName(std::string_view name) {
  std::string out = LowerUnicode(name);
  // Drops one final dot, the mark of a fully qualified name: "Wiki.Corp." becomes "wiki.corp", and
  // a lone "." becomes empty.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Writes host and port only on success. "wiki:443" splits into "wiki" and "443", and "[::1]:443"
// loses its brackets; "wiki" and "::1" fail for want of a separate port. The port may be empty and
// isn't checked to be a number.
bool SplitHostPort(std::string_view value, std::string& host, std::string& port) {
  std::string_view h;
  std::string_view p;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = value.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    h = value.substr(1, close - 1);
    p = rest.substr(1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = value.substr(0, colon);
    p = value.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

// ---- upstream and settings ----

base::Result<WebAppUpstream> ParseWebAppUpstream(std::string_view text) {
  const auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return base::Errorf("upstream: %s", parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = base::ToLower(u.scheme());
  const std::string_view path = u.encoded_path();
  // Extra parts are refused, not ignored, so a path or query in the settings can't be lost
  // unnoticed.
  if ((scheme != "http" && scheme != "https") || u.has_userinfo() || u.has_query() ||
      u.has_fragment() || !(path.empty() || path == "/")) {
    return base::Error::New("upstream must be http(s)://<IPv4>:<port> without a path");
  }
  const base::Error bad_host =
      base::Error::New("upstream host must be an IPv4 address with a port");
  // The parser also accepts text without an authority: "http:/" passes the check above with the
  // path "/" and stops here.
  if (!u.has_authority()) return bad_host;
  // User info was refused above, so the authority is just host and port. A host name fails to
  // parse as an address.
  auto ap = base::ParseAddrPort(u.encoded_authority());
  if (!ap.ok() || !ap->Addr().Is4() || ap->Port() == 0) return bad_host;
  return WebAppUpstream{scheme, *ap};
}

base::Result<WebApp::Rule> ParseWebAppRule(std::string_view action,
                                           const std::vector<std::string>& groups,
                                           const std::vector<std::string>& methods,
                                           const std::vector<std::string>& paths) {
  WebApp::Rule rule;
  if (action == "allow") {
    rule.allow = true;
  } else if (action != "deny") {
    return base::Errorf("unknown action %s", base::Quote(action));
  }
  for (const std::string& m : methods) {
    // Matches compares methods byte for byte and CheckableRequest admits only upper case, so an
    // entry such as "get" could never match.
    if (m.empty() || UpperUnicode(m) != m) {
      return base::Errorf("method %s isn't upper case", base::Quote(m));
    }
    rule.methods.push_back(m);
  }
  for (const std::string& p : paths) {
    // Requests are judged by their decoded path, so prefixes are decoded as well: "/docs/%41" is
    // stored as "/docs/a". A prefix that isn't canonical is an error and isn't rewritten.
    const auto decoded = http::UnescapePath(p);
    if (!decoded || decoded->empty() || decoded->front() != '/' ||
        CleanPath(*decoded) != *decoded) {
      return base::Errorf("path prefix %s isn't canonical", base::Quote(p));
    }
    rule.paths.push_back(LowerUnicode(*decoded));
  }
  // These are group ids, not names: Decide is given the member's group ids to compare with them.
  rule.groups = groups;
  return rule;
}

base::Result<std::shared_ptr<const WebApp>> NewWebApp(std::string_view upstream,
                                                      bool insecure_skip_verify,
                                                      std::string_view issuer,
                                                      const std::vector<std::string>& host_names,
                                                      const std::vector<WebAppRule>& rules) {
  auto up = ParseWebAppUpstream(upstream);
  if (!up) return up.error();
  if (issuer.empty()) return base::Error::New("missing token issuer");
  auto app = std::make_shared<WebApp>();
  for (const std::string& h : host_names) {
    // The first host name that isn't an IP address becomes the token's audience; an app with
    // addresses only is refused below.
    if (h.empty() || base::Addr::Parse(h).ok()) continue;
    app->audience = NormalizeHostName(h);
    break;
  }
  if (app->audience.empty()) return base::Error::New("missing alias");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const WebAppRule& in = rules[i];
    auto rule = ParseWebAppRule(in.action, in.groups, in.methods, in.paths);
    // Numbered from 1, as in the verdicts of Decide.
    if (!rule) return base::Errorf("rule %d: %w", i + 1, rule.error());
    app->rules.push_back(std::move(*rule));
  }
  app->scheme = up->scheme;
  app->address = up->address;
  app->upstream = up->scheme + "://" + up->address.String();
  app->insecure_skip_verify = insecure_skip_verify;
  app->issuer = std::string(issuer);

  std::string& key = app->key;
  KeyField(key, upstream);
  KeyField(key, insecure_skip_verify ? "true" : "false");
  KeyField(key, issuer);
  KeyField(key, app->audience);
  KeyField(key, std::to_string(rules.size()));
  for (const WebAppRule& r : rules) {
    KeyField(key, r.action);
    KeyList(key, r.groups);
    KeyList(key, r.methods);
    KeyList(key, r.paths);
  }
  return std::shared_ptr<const WebApp>(std::move(app));
}

// ---- decisions ----

bool WebApp::Rule::Matches(std::string_view method, std::string_view lower_path,
                           const std::vector<std::string>& group_ids) const {
  // An empty list sets no condition, so a rule with all three lists empty matches every request.
  // Lists that aren't empty must all match.
  if (!groups.empty()) {
    const bool member = std::any_of(group_ids.begin(), group_ids.end(),
                                    [&](const std::string& g) { return Contains(groups, g); });
    if (!member) return false;
  }
  if (!methods.empty() && !Contains(methods, method)) return false;
  if (!paths.empty()) {
    const bool under = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
      // A prefix ends at a segment boundary: "/docs" covers "/docs" and "/docs/a" but not
      // "/docsearch". "/" is a case of its own, since the test below would look for a second slash
      // after it.
      if (p == "/" || lower_path == p) return true;
      return lower_path.size() > p.size() && lower_path.starts_with(p) &&
             lower_path[p.size()] == '/';
    });
    if (!under) return false;
  }
  return true;
}

WebApp::Verdict WebApp::Decide(std::string_view method, std::string_view path,
                               const std::vector<std::string>& group_ids) const {
  // No rules at all means allowed, whereas rules of which none matches mean denied. Both report
  // rule 0.
  if (rules.empty()) return {true, 0};
  const std::string lower = LowerUnicode(path);
  // The first match decides, so order matters. With 1 deny "/admin" and 2 allow "/", "/Admin/x" is
  // denied by rule 1 and "/home" allowed by rule 2.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].Matches(method, lower, group_ids)) {
      return {rules[i].allow, static_cast<int>(i + 1)};
    }
  }
  return {false, 0};
}

bool CheckableRequest(const http::Request& r) {
  // An app may take "get" for GET, while the rules tell them apart.
  if (UpperUnicode(r.method) != r.method) return false;
  // Some frameworks let these headers replace the method, so a request judged as POST could act as
  // DELETE.
  for (const char* h : {"X-Http-Method-Override", "X-Http-Method", "X-Method-Override"}) {
    if (r.header.Has(h)) return false;
  }
  // Only a target with one reading: what the app receives is what the rules judge.
  if (!http::OriginTarget(r)) return false;
  // The server keeps the raw path when it cannot decode it: such a path has no decoded form
  // to judge.
  const auto decoded = http::UnescapePath(r.raw_path);
  if (!decoded || *decoded != r.path) return false;
  const std::string& p = r.path;
  if (p.empty() || p.front() != '/' || !base::ValidUTF8(p)) return false;
  // Some servers read a backslash as a slash or cut off what follows ";", so "/admin;x" could
  // reach "/admin".
  if (p.find_first_of("\\;") != std::string::npos) return false;
  for (char c : p) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  // An escape left after decoding was encoded twice: "/%2561" decodes to "/%61", which an app
  // decoding again would read as "/a". A "%" without two hex digits after it, as in "/100%",
  // passes this test.
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == '%' && IsHex(p[i + 1]) && IsHex(p[i + 2])) return false;
  }
  const std::string cleaned = CleanPath(p);
  // One trailing slash may remain; Matches puts "/docs/" under the prefix "/docs" just like
  // "/docs" itself.
  return p == cleaned || p == cleaned + "/";
}

// ---- host names of a resource ----

std::vector<std::string> Resource::AliasNames() const {
  std::vector<std::string> out;
  for (const std::string& h : host_names) {
    if (base::Addr::Parse(h).ok()) continue;
    std::string name = NormalizeHostName(h);
    // A name that normalises to nothing, such as ".", is left out. Order and duplicates stay as
    // configured.
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool Resource::ServesHost(std::string_view value) const {
  std::string host;
  std::string port;
  // A value that doesn't split is compared whole, as a name without a port. For the host "wiki",
  // "WIKI." and "wiki:443" are served and "wiki:8443" isn't.
  if (SplitHostPort(value, host, port)) {
    if (port != "443") return false;
  } else {
    host = std::string(value);
  }
  host = NormalizeHostName(host);
  // Without this an empty host would match a configured ".", which normalises to the same empty
  // text.
  if (host.empty()) return false;
  // Unlike AliasNames, this also compares host names that are IP addresses.
  return std::any_of(host_names.begin(), host_names.end(),
                     [&](const std::string& h) { return NormalizeHostName(h) == host; });
}

}  // namespace corvane::pam
