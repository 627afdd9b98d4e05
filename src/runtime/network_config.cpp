#include "runtime/network_config.h"

#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>

#include "base/credential_file.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/netip.h"
#include "base/strings.h"
#include "daemon/networking.h"
#include "runtime/process.h"

namespace corvane::runtime {

namespace {

using daemon::ErrInvalidNetworkingConfig;

// One row per setting: its name (the file key, the flag and the source-map key), its
// environment variable, its default, whether the winning value is normalised, and its member.
struct Setting {
  std::string_view name;
  const char* env;
  std::string_view fallback;
  bool normalised;
  std::optional<std::string> NetworkConfigFile::*layer;
  std::string NetworkConfig::*resolved;
};

// In the file's member order.
constexpr Setting kSettings[] = {
    {"http-proxy", "CORVANE_HTTP_PROXY", "", false, &NetworkConfigFile::http_proxy,
     &NetworkConfig::http_proxy},
    {"tun", "CORVANE_TUN", "on", true, &NetworkConfigFile::tun, &NetworkConfig::tun},
    {"socks5-proxy", "CORVANE_SOCKS5_PROXY", "", false, &NetworkConfigFile::socks5_proxy,
     &NetworkConfig::socks5_proxy},
    {"proxy-allow-remote", "CORVANE_PROXY_ALLOW_REMOTE", "off", true,
     &NetworkConfigFile::proxy_allow_remote, &NetworkConfig::proxy_allow_remote},
    {"proxy-direct", "CORVANE_PROXY_DIRECT", "off", true, &NetworkConfigFile::proxy_direct,
     &NetworkConfig::proxy_direct},
};

// Walks the top-level object's members in document order, so that of two names that differ
// only in letter case (or repeat exactly) the last one counts. The document is known to be
// valid JSON when this runs.
class MemberScanner {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  NetworkConfigFile result;
  base::Error error;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return Value("object", ec) && Open(); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_array_begin(boost::system::error_code& ec) { return Value("array", ec) && Open(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) {
      key_.append(s);
      current_ = nullptr;
      for (const Setting& st : kSettings)
        if (base::EqualFold(key_, st.name)) current_ = &st;
      key_.clear();
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return Value("string", ec);
    if (depth_ != 1) return true;
    text_.append(s);
    if (current_) result.*(current_->layer) = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) {
    return Value("number", ec);
  }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) {
    return Value("number", ec);
  }
  bool on_double(double, std::string_view, boost::system::error_code& ec) {
    return Value("number", ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return Value("boolean", ec); }
  bool on_null(boost::system::error_code&) {
    // null leaves the member unset, as if it were missing.
    if (depth_ == 1 && current_) (result.*(current_->layer)).reset();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // A value other than a string or null: refused for a known member, ignored otherwise.
  bool Value(const char* kind, boost::system::error_code& ec) {
    if (depth_ == 0 && std::string_view(kind) != "object") {
      error = base::Errorf("json: want object, got %s", kind);
    } else if (depth_ == 1 && current_) {
      error = base::Errorf("field %q: want string, got %s", current_->name, kind);
    } else {
      return true;
    }
    ec = boost::json::error::syntax;  // stops the parser; error holds the reason
    return false;
  }
  bool Open() {
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  const Setting* current_ = nullptr;
  std::string key_, text_;
};

base::Result<NetworkConfigFile> ParseNetworkConfigFile(std::string_view text) {
  // The value parser gives the error texts for malformed JSON; the scanner the member order.
  if (auto doc = base::ParseJson(text); !doc) return doc.error();
  boost::json::basic_parser<MemberScanner> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().error) return parser.handler().error;
  if (ec) return base::Errorf("json: %s", ec.message());
  return std::move(parser.handler().result);
}

bool ValidOnOff(std::string_view v) {
  return v == "on" || v == "off";
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::atomic<bool> g_userspace{false};

}  // namespace

base::Result<bool> ValidateListenAddr(std::string_view addr) {
  std::string_view host, port;
  if (!base::SplitHostPort(addr, &host, &port)) return base::Errorf("want host:port, got %q", addr);
  if (!ValidPort(port)) return base::Errorf("bad port in %q", addr);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  std::string_view ip = host;
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    // A zone belongs to an IPv6 literal only and must name something.
    if (pct + 1 == host.size() || host.substr(0, pct).find(':') == std::string_view::npos)
      return base::Errorf("host in %q must be an IP literal", addr);
    ip = host.substr(0, pct);
  }
  auto parsed = base::ParseAddr(ip);
  if (!parsed) return base::Errorf("host in %q must be an IP literal", addr);
  return parsed->IsLoopback();
}

base::Error NetworkConfig::Validate() const {
  if (!ValidOnOff(tun))
    return base::Errorf("%w: tun must be on or off, got %q", ErrInvalidNetworkingConfig, tun);
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"proxy-allow-remote", proxy_allow_remote},
        {"proxy-direct", proxy_direct}}) {
    if (!ValidOnOff(value))
      return base::Errorf("%w: %s must be on or off, got %q", ErrInvalidNetworkingConfig, name,
                          value);
  }
  bool beyond_host = false;
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"http-proxy", http_proxy},
        {"socks5-proxy", socks5_proxy}}) {
    if (value.empty()) continue;
    auto loopback = ValidateListenAddr(value);
    if (!loopback)
      return base::Errorf("%w: %s: %s", ErrInvalidNetworkingConfig, name, loopback.error());
    if (*loopback) continue;
    beyond_host = true;
    if (proxy_allow_remote != "on")
      return base::Errorf(
          "%w: %s %q listens beyond this host; set proxy-allow-remote=on to accept that (and "
          "CORVANE_PROXY_AUTH if proxy-direct is on)",
          ErrInvalidNetworkingConfig, name, value);
  }
  if (beyond_host && proxy_direct == "on" && !proxy_auth)
    return base::Errorf(
        "%w: proxy-direct=on with a proxy listening beyond this host makes an open proxy; set "
        "CORVANE_PROXY_AUTH=user:password or CORVANE_PROXY_AUTH_FILE",
        ErrInvalidNetworkingConfig);
  return {};
}

base::Result<ResolvedNetworkConfig> NetworkConfigSources::Resolve() const {
  auto file = ReadNetworkConfigFile(path);
  if (!file) return file.error();
  return ResolveFrom(*file);
}

base::Result<ResolvedNetworkConfig> NetworkConfigSources::ResolveFrom(
    const NetworkConfigFile& file) const {
  ResolvedNetworkConfig out;
  for (const Setting& s : kSettings) {
    std::string value;
    std::string source;
    if (const auto& f = flags.*(s.layer)) {
      value = *f, source = "flag";
    } else if (const auto& e = env.*(s.layer); e && !e->empty()) {
      value = *e, source = "env";
    } else if (const auto& v = file.*(s.layer); v && !v->empty()) {
      value = *v, source = "file";
    } else {
      value = s.fallback, source = "default";
    }
    if (s.normalised) value = base::ToLower(base::TrimSpace(value));
    out.config.*(s.resolved) = std::move(value);
    out.sources[std::string(s.name)] = std::move(source);
  }
  out.config.proxy_auth = auth.has_value();
  out.sources["proxy-auth"] = auth ? "env" : "default";
  if (base::Error err = out.config.Validate()) return err;
  return out;
}

base::Result<NetworkConfigFile> ReadNetworkConfigFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().IsErrno(ENOENT)) return NetworkConfigFile{};
    return text.error();
  }
  auto parsed = ParseNetworkConfigFile(*text);
  if (!parsed) return base::Errorf("%s: %w", path, parsed.error());
  return parsed;
}

std::string EncodeNetworkConfigFile(const NetworkConfigFile& file) {
  base::JsonWriter w(base::JsonWriter::Indent{"", "  "});
  w.BeginObject();
  for (const Setting& s : kSettings) w.OptionalMember(s.name, file.*(s.layer));
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  return text;
}

base::Error WriteNetworkConfigFile(const std::string& path, const NetworkConfigFile& file) {
  if (base::Error err = base::MkdirAll(base::Dirname(path), 0755)) return err;
  // Others read the settings (the application shows them), so 0644 rather than private.
  return base::WriteFileAtomic(path, EncodeNetworkConfigFile(file), 0644);
}

NetworkConfigFile NetworkConfigEnv() {
  NetworkConfigFile out;
  for (const Setting& s : kSettings) {
    const char* v = std::getenv(s.env);
    if (v && *v) out.*(s.layer) = std::string(v);
  }
  return out;
}

base::Result<std::optional<ProxyAuth>> ProxyAuthFromEnv() {
  std::string value = TakeEnv("CORVANE_PROXY_AUTH");
  const char* file = std::getenv("CORVANE_PROXY_AUTH_FILE");
  if (file && *file) {
    if (!value.empty())
      return base::Errorf("%w: set CORVANE_PROXY_AUTH or CORVANE_PROXY_AUTH_FILE, not both",
                          ErrInvalidNetworkingConfig);
    auto content = base::ReadCredentialFile(file, true);
    if (!content)
      return base::Error::WithCause(
          base::Sprintf("%s: CORVANE_PROXY_AUTH_FILE: %s", ErrInvalidNetworkingConfig,
                        content.error()),
          base::Error::Join({ErrInvalidNetworkingConfig, content.error()}));
    value = std::move(*content);
  }
  if (value.empty()) return std::optional<ProxyAuth>();
  const auto colon = value.find(':');
  const bool spaced = value.find_first_of(" \t\r\n") != std::string::npos;
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size() || spaced)
    return base::Errorf("%w: CORVANE_PROXY_AUTH must be user:password with no whitespace",
                        ErrInvalidNetworkingConfig);
  return std::optional<ProxyAuth>(ProxyAuth{value.substr(0, colon), value.substr(colon + 1)});
}

NetworkConfigFile NetworkConfigFlagLayer(const base::FlagSet& set, const NetworkingFlags& values) {
  NetworkConfigFile out;
  const std::pair<std::string_view, const std::string*> given[] = {
      {"tun", values.tun},
      {"http-proxy", values.http_proxy},
      {"socks5-proxy", values.socks5_proxy},
      {"proxy-allow-remote", values.proxy_allow_remote},
      {"proxy-direct", values.proxy_direct}};
  for (const auto& [name, value] : given) {
    if (!value || !set.IsSet(name)) continue;
    for (const Setting& s : kSettings)
      if (s.name == name) out.*(s.layer) = *value;
  }
  return out;
}

base::Result<NetworkStartup> LoadNetworkSettings(std::string path, NetworkConfigFile flag_layer) {
  NetworkStartup out;
  out.sources.path = std::move(path);
  auto auth = ProxyAuthFromEnv();
  if (!auth) return auth.error();
  out.sources.auth = std::move(*auth);
  out.sources.env = NetworkConfigEnv();
  out.sources.flags = std::move(flag_layer);
  auto resolved = out.sources.Resolve();
  if (!resolved) return resolved.error();
  out.config = std::move(resolved->config);
  out.source_map = std::move(resolved->sources);
  return out;
}

void SetUserspaceMode(bool on) {
  g_userspace.store(on, std::memory_order_release);
}
bool UserspaceMode() {
  return g_userspace.load(std::memory_order_acquire);
}

}  // namespace corvane::runtime
