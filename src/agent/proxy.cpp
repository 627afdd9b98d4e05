/*
 * Decides for each request URL whether it goes through a proxy or direct. ProxySettings::ProxyFor
 * turns the settings and the NO_PROXY rules into a proxy, none or an error, and Checker::Choose
 * then probes that proxy with the caller's dial function before handing it out. A dead proxy
 * becomes a direct connection, while an unreadable setting stays an error. The verdicts, kept by
 * proxy address, are the state that requests share under a mutex.
 */
#include "agent/proxy.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/strings.h"

namespace corvane::agent {

namespace {

std::string Env(const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case form still gets its turn.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

base::Result<ProxyURL> ParseProxy(std::string_view text) {
  std::string s(text);
  auto u = boost::urls::parse_uri(s);
  if (!u || (u->scheme() != "http" && u->scheme() != "https" && u->scheme() != "socks5" &&
             u->scheme() != "socks5h")) {
    // "proxy.example:3128" and the like carry no scheme (or parse as one that is not).
    auto with = boost::urls::parse_uri("http://" + s);
    if (with && with->has_authority()) {
      // The parsed URL is a view into s, so s has to be rebuilt before it is parsed again. For
      // "proxy.example:3128" the first parse takes "proxy.example" as the scheme; the second gives
      // it as the host, with port 3128.
      s = "http://" + s;
      u = boost::urls::parse_uri(s);
    }
  }
  if (!u || !u->has_authority() || u->encoded_host().empty())
    return base::Errorf("invalid proxy address %q", text);
  ProxyURL p;
  p.scheme = base::ToLower(u->scheme());
  if (u->host_type() == boost::urls::host_type::ipv6) {
    p.host = u->host_address();
    if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  } else {
    p.host = u->encoded_host().decode();
  }
  // A port left at 0 means that none was given; ProxyAddr then fills in the scheme's default.
  if (u->has_port()) p.port = u->port_number();
  if (u->has_userinfo()) {
    p.has_userinfo = true;
    p.username = u->encoded_user().decode();
    p.password = u->encoded_password().decode();
  }
  return p;
}

// One parsed NO_PROXY entry. It is of one kind: all, prefix, addr or domain, and UseProxy tests
// for them in that order.
struct NoProxyRule {
  bool all = false;
  base::Prefix prefix;      // a CIDR rule
  base::Addr addr;          // an address rule
  std::string domain;       // a name rule, with a leading "."
  bool match_host = false;  // the name itself matches too (no leading "." was given)
  std::string port;         // empty: any
};

std::vector<NoProxyRule> ParseNoProxy(std::string_view text) {
  std::vector<NoProxyRule> out;
  for (const std::string& raw : base::Split(text, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    NoProxyRule r;
    if (entry == "*") {
      r.all = true;
      out.push_back(r);
      continue;
    }
    if (auto p = base::Prefix::Parse(entry); p.ok()) {
      r.prefix = *p;
      out.push_back(r);
      continue;
    }
    // host[:port], [v6]:port
    std::string host = entry;
    if (!host.empty() && host.front() == '[') {
      const auto close = host.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < host.size() && host[close + 1] == ':') r.port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      // A single colon separates a port; a bare IPv6 address has at least two and is left whole.
      const auto colon = host.find(':');
      r.port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (auto a = base::Addr::Parse(host); a.ok()) {
      r.addr = *a;
      out.push_back(r);
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    // "example.com" becomes the domain ".example.com" with match_host set; "*.example.com" and
    // ".example.com" give the same domain without it.
    r.match_host = host.front() != '.';
    r.domain = r.match_host ? "." + host : host;
    out.push_back(r);
  }
  return out;
}

bool UseProxy(std::string_view no_proxy, std::string host, std::string_view port) {
  host = base::ToLower(host);
  if (host == "localhost") return false;
  const auto addr = base::Addr::Parse(host);
  if (addr.ok() && addr->IsLoopback()) return false;
  for (const NoProxyRule& r : ParseNoProxy(no_proxy)) {
    if (r.all) return false;
    // A prefix rule must end here whether it matches or not. Its domain is empty, and every host
    // ends with an empty string, so falling through to the name test would send all requests
    // direct. The same holds for address rules below.
    if (r.prefix.IsValid()) {
      if (addr.ok() && r.prefix.Contains(addr->Unmap())) return false;
      continue;
    }
    if (!r.port.empty() && r.port != port) continue;
    if (r.addr.IsValid()) {
      if (addr.ok() && *addr == r.addr) return false;
      continue;
    }
    // The leading dot keeps the match on a label boundary: ".example.com" covers "api.example.com"
    // but not "badexample.com".
    if (host.ends_with(r.domain) || (r.match_host && host == r.domain.substr(1))) return false;
  }
  return true;
}

struct Verdict {
  base::MonoTime at;
  bool ok = false;
};

// Shared by all copies of the returned ProxyFunc. The settings, dial and opt are set before
// sharing and only read afterwards; mu guards verdicts.
struct Checker {
  ProxySettings settings;
  DialFunc dial;
  ProxyCheckOptions opt;
  std::mutex mu;
  std::map<std::string, Verdict> verdicts;  // by proxy address

  base::Clock& clock() { return opt.clock ? *opt.clock : base::RealClock(); }

  base::Result<std::optional<ProxyURL>> Choose(const base::Context&, std::string_view url) {
    auto proxy = settings.ProxyFor(url);
    if (!proxy.ok() || !*proxy) return proxy;
    const std::string addr = ProxyAddr(**proxy);
    {
      // The lock is released before the probe, so a slow dial does not hold up requests for other
      // proxies. Requests that find no fresh verdict at the same time may each probe, and the last
      // one to finish sets the verdict.
      std::lock_guard<std::mutex> lk(mu);
      auto it = verdicts.find(addr);
      if (it != verdicts.end() && clock().Now() - it->second.at < opt.cache_lifetime)
        return it->second.ok ? proxy : std::optional<ProxyURL>();
    }
    // Not under the request's context: a cancelled request must not record a dead proxy.
    auto [probe_ctx, cancel] = base::WithTimeout(base::Context::Background(), opt.probe_timeout);
    const std::string host = (*proxy)->host;
    // ProxyAddr puts a port at the end in every case, so the last colon is the right one even for
    // "[2001:db8::1]:3128", which gives 3128.
    const std::uint16_t port =
        static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    base::Error err = dial(probe_ctx, host, port);
    cancel();
    // The verdict being replaced is kept so that only a change of state is logged, not each failed
    // probe.
    std::optional<Verdict> previous;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = verdicts.find(addr);
      if (it != verdicts.end()) previous = it->second;
      verdicts[addr] = Verdict{clock().Now(), !err};
    }
    if (err) {
      if (!previous || previous->ok)
        base::log::Warn("agent.proxy.unreachable",
                        {{"proxy", addr}, {"action", "direct"}, {"err", err}});
      return std::optional<ProxyURL>();
    }
    if (previous && !previous->ok) base::log::Info("agent.proxy.reachable", {{"proxy", addr}});
    return proxy;
  }
};

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  s.http_proxy = Env("HTTP_PROXY", "http_proxy");
  s.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  s.no_proxy = Env("NO_PROXY", "no_proxy");
  if (const char* cgi = std::getenv("REQUEST_METHOD"); cgi && *cgi) s.http_proxy.clear();
  return s;
}

// The proxy setting is parsed last, so a bad one fails only the requests that would have used it,
// not those that go direct anyway.
base::Result<std::optional<ProxyURL>> ProxySettings::ProxyFor(std::string_view url) const {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Errorf("invalid request URL %q", url);
  const std::string scheme = base::ToLower(u->scheme());
  const std::string& setting = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : "";
  if (setting.empty()) return std::optional<ProxyURL>();
  std::string host = u->host_type() == boost::urls::host_type::ipv6
                         ? std::string(u->host_address())
                         : std::string(u->encoded_host().decode());
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port =
      u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
  if (!UseProxy(no_proxy, host, port)) return std::optional<ProxyURL>();
  auto p = ParseProxy(setting);
  if (!p.ok()) return p.error();
  return std::optional<ProxyURL>(std::move(*p));
}

std::string ProxyAddr(const ProxyURL& p) {
  std::uint16_t port = p.port;
  if (port == 0) {
    port = p.scheme == "https" ? 443 : (p.scheme == "socks5" || p.scheme == "socks5h") ? 1080 : 80;
  }
  const bool v6 = p.host.find(':') != std::string::npos;
  return (v6 ? "[" + p.host + "]" : p.host) + ":" + std::to_string(port);
}

ProxyFunc ProxyOrDirect(DialFunc dial) {
  return ProxyOrDirectWith(ProxySettings::FromEnvironment(), std::move(dial));
}

ProxyFunc ProxyOrDirectWith(ProxySettings settings, DialFunc dial, ProxyCheckOptions options) {
  auto checker = std::make_shared<Checker>();
  checker->settings = std::move(settings);
  checker->dial = std::move(dial);
  checker->opt = options;
  return [checker](const base::Context& ctx, std::string_view url) {
    return checker->Choose(ctx, url);
  };
}

}  // namespace corvane::agent
