#pragma once
// The daemon's networking settings: tunnel or user-space mode, the local HTTP and SOCKS5
// proxies and what they may do, and the proxies' credentials. Each setting is taken from the
// command line, the environment or the network-config file, in that order, with a built-in
// default last; which of the four won is recorded per setting.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "userspace/proxy_auth.h"

namespace corvane::runtime {

// Five optional settings. The same shape carries three layers: the file's contents, the flags
// given on the command line and the environment.
struct NetworkConfigFile {
  std::optional<std::string> http_proxy;          // "http-proxy"
  std::optional<std::string> tun;                 // "tun"
  std::optional<std::string> socks5_proxy;        // "socks5-proxy"
  std::optional<std::string> proxy_allow_remote;  // "proxy-allow-remote"
  std::optional<std::string> proxy_direct;        // "proxy-direct"

  friend bool operator==(const NetworkConfigFile&, const NetworkConfigFile&) = default;
};

// Credentials both local proxies demand when configured.
using ProxyAuth = userspace::ProxyAuth;

// The resolved settings.
struct NetworkConfig {
  std::string tun;
  std::string http_proxy;
  std::string socks5_proxy;
  std::string proxy_allow_remote;
  std::string proxy_direct;
  bool proxy_auth = false;  // credentials are configured

  bool Userspace() const { return tun == "off"; }
  // Every error wraps daemon::ErrInvalidNetworkingConfig.
  base::Error Validate() const;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// Setting name ("tun", "http-proxy", "socks5-proxy", "proxy-allow-remote", "proxy-direct",
// "proxy-auth") to the layer that won: "flag", "env", "file" or "default".
using NetworkSourceMap = std::map<std::string, std::string>;

struct ResolvedNetworkConfig {
  NetworkSourceMap sources;
  NetworkConfig config;
};

// What the settings are resolved from; built once at start and never changed.
struct NetworkConfigSources {
  NetworkConfigFile flags;  // exactly the flags given, an explicitly empty one included
  NetworkConfigFile env;    // exactly the variables set to a non-empty value
  std::string path;         // the network-config file
  std::optional<ProxyAuth> auth;

  // Reads the file at path and resolves against it; a read or parse error comes first.
  base::Result<ResolvedNetworkConfig> Resolve() const;
  // Resolves against file contents that need not be written yet.
  base::Result<ResolvedNetworkConfig> ResolveFrom(const NetworkConfigFile& file) const;
};

// A missing file sets nothing and is no error; a parse error reads "<path>: <cause>".
base::Result<NetworkConfigFile> ReadNetworkConfigFile(const std::string& path);
// The file's text: set members in file order, two-space indent, one final newline.
std::string EncodeNetworkConfigFile(const NetworkConfigFile& file);
// Writes the file atomically, mode 0644, creating its folders 0755.
base::Error WriteNetworkConfigFile(const std::string& path, const NetworkConfigFile& file);

// The environment layer (the variables stay in the environment).
NetworkConfigFile NetworkConfigEnv();
// CORVANE_PROXY_AUTH (taken out of the environment at once) or the file named by
// CORVANE_PROXY_AUTH_FILE; none when neither is set.
base::Result<std::optional<ProxyAuth>> ProxyAuthFromEnv();
// Whether a proxy listen address is loopback-only; an error for an unusable address.
base::Result<bool> ValidateListenAddr(std::string_view addr);

// The entry's values of the five networking flags.
struct NetworkingFlags {
  const std::string* tun = nullptr;
  const std::string* http_proxy = nullptr;
  const std::string* socks5_proxy = nullptr;
  const std::string* proxy_allow_remote = nullptr;
  const std::string* proxy_direct = nullptr;
};
// Of the five networking flags, exactly those that appeared on the command line.
NetworkConfigFile NetworkConfigFlagLayer(const base::FlagSet& set, const NetworkingFlags& values);

// The start of daemon mode: the credentials, the environment layer, the given flag layer, then
// resolution against the file at path.
struct NetworkStartup {
  NetworkConfigSources sources;
  NetworkConfig config;
  NetworkSourceMap source_map;
};
base::Result<NetworkStartup> LoadNetworkSettings(std::string path, NetworkConfigFile flag_layer);

// The process-wide user-space switch: set once by the entry before the daemon starts.
void SetUserspaceMode(bool on);
bool UserspaceMode();

}  // namespace corvane::runtime
