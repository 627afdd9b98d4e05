/*
 * Holds the checked set of origins and builds the longer addresses from them by plain
 * concatenation. LoadEndpoints reads a file and hands its text to ParseEndpoints, which lays the
 * JSON values over a copy of the built origins and passes the result to FromOrigins. FromOrigins
 * returns an instance only when the whole set passes the checks, so one bad entry refuses
 * everything. Built's constants do not go through those checks unless ParseEndpoints uses them as
 * its starting point.
 */
#include "app/auth/auth_config.h"

#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cctype>

#include "app/auth/auth_build_config.h"
#include "base/file.h"
#include "base/json_read.h"

namespace corvane::app::auth {
namespace {

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// "host", "host:port" or "[v6]:port"; nothing else.
bool ValidAuthority(std::string_view a) {
  if (a.empty()) return false;
  std::string_view host = a;
  std::string_view port;
  if (a.front() == '[') {
    const std::size_t close = a.find(']');
    // A close at index 1 is the empty "[]". Inside the brackets only the characters are checked,
    // not the grouping of an IPv6 address.
    if (close == a.npos || close == 1) return false;
    for (char c : a.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    host = {};
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The split is at the first colon, so in "a:1:2" the port is "1:2" and fails the digit test
    // below. A user part fails too, because "@" is no host character.
    const std::size_t colon = a.find(':');
    if (colon != a.npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!HostChar(c)) return false;
    }
  }
  if (!port.empty()) {
    // Five digits keep value at 99999 or less, so the sum cannot overflow before the range test.
    // Leading zeros pass: "00080" counts as 80.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

base::Result<std::string> CheckOrigin(std::string_view name, std::string origin) {
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string_view rest = origin;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return base::Error::New("endpoints: " + std::string(name) + ": want an http or https origin");
  }
  if (!ValidAuthority(rest)) {
    return base::Error::New("endpoints: " + std::string(name) +
                            ": want scheme and host with no path");
  }
  return origin;
}

base::Result<Origins> Check(Origins o) {
  // The pointers lead into o itself, so each checked origin replaces the given one in place, and
  // the name for the message is found by comparing addresses.
  for (auto* field : {&o.signin, &o.controlplane, &o.website, &o.downloads}) {
    const char* name = field == &o.signin         ? "signin"
                       : field == &o.controlplane ? "controlplane"
                       : field == &o.website      ? "website"
                                                  : "downloads";
    auto checked = CheckOrigin(name, *field);
    if (!checked) return checked.error();
    *field = std::move(*checked);
  }
  // ValidAuthority refuses an empty text first, which is what makes front() valid here. A
  // bracketed address is refused because BillingURL puts a tenant label and a dot before this
  // value; a port is accepted.
  if (!ValidAuthority(o.tenant_console_domain) || o.tenant_console_domain.front() == '[') {
    return base::Error::New("endpoints: tenant_console_domain: want a host name");
  }
  return o;
}

}  // namespace

const AuthConfig& AuthConfig::Built() {
  // Initialised once, on the first call, and shared by reference afterwards. The braces fill
  // Origins by position, so their order must follow the struct's declaration.
  static const AuthConfig kConfig = [] {
    AuthConfig c;
    c.origins_ = Origins{kBuiltSigninOrigin,    kBuiltControlplaneOrigin,  kBuiltWebsiteOrigin,
                         kBuiltDownloadsOrigin, kBuiltTenantConsoleDomain, kBuiltReleaseChannel};
    return c;
  }();
  return kConfig;
}

base::Result<AuthConfig> AuthConfig::FromOrigins(Origins origins) {
  auto checked = Check(std::move(origins));
  if (!checked) return checked.error();
  AuthConfig c;
  c.origins_ = std::move(*checked);
  return c;
}

base::Result<AuthConfig> AuthConfig::ParseEndpoints(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc) return base::Error::Wrap("endpoints", doc.error());
  auto obj = base::AsObject(*doc);
  if (!obj) return base::Error::Wrap("endpoints", obj.error());
  // Starting from a copy lets absent keys keep the built value. The release channel is not among
  // the keys, so a file cannot change it.
  Origins o = Built().GetOrigins();
  const std::pair<const char*, std::string*> keys[] = {
      {"signin", &o.signin},
      {"controlplane", &o.controlplane},
      {"website", &o.website},
      {"downloads", &o.downloads},
      {"tenant_console_domain", &o.tenant_console_domain}};
  for (const auto& [key, field] : keys) {
    auto value = base::GetOptionalString(**obj, key);
    if (!value) return base::Error::Wrap("endpoints", value.error());
    if (*value) *field = std::move(**value);
  }
  return FromOrigins(std::move(o));
}

base::Result<AuthConfig> AuthConfig::LoadEndpoints(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Error::Wrap("endpoints " + path, text.error());
  return ParseEndpoints(*text);
}

const std::vector<std::string>& AuthConfig::Scopes() {
  static const std::vector<std::string> kScopes = {"openid", "profile", "email", "offline_access"};
  return kScopes;
}

std::string AuthConfig::UpdateCheckURL() const {
  const std::string channel = origins_.release_channel == "staging" ? "staging" : "latest";
  return DownloadsBaseURL() + channel + "/linux.json";
}

std::optional<std::string> AuthConfig::BillingURL(std::string_view tenant_slug) const {
  // One character, up to 61 inner ones and a last one make the limit of 63. FullMatch anchors both
  // ends, so a slug with a dot or slash cannot alter the host or path.
  static const RE2 kLabel("[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?");
  std::size_t begin = 0;
  std::size_t end = tenant_slug.size();
  while (begin < end && (tenant_slug[begin] == ' ' || tenant_slug[begin] == '\t')) ++begin;
  while (end > begin && (tenant_slug[end - 1] == ' ' || tenant_slug[end - 1] == '\t')) --end;
  std::string slug(tenant_slug.substr(begin, end - begin));
  // Lower-casing has to precede the match, which accepts no capitals: " Acme" is trimmed, becomes
  // "acme" and passes. Only ASCII letters change, whatever the locale.
  for (char& c : slug) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!RE2::FullMatch(slug, kLabel)) return std::nullopt;
  return "https://" + slug + "." + origins_.tenant_console_domain + "/console/settings/billing";
}

std::string AuthConfig::LoopbackRedirectURI(std::uint16_t port) {
  // The numeric address matches the loopback listener, which opens an IPv4 socket only, and the
  // path matches the prefix its request handler looks for.
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

}  // namespace corvane::app::auth
