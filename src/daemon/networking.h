#pragma once
// The local API's view of the networking settings: the record a read or a change answers, the
// body of a change, and the error every invalid setting wraps.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::base {
class JsonWriter;
}

namespace corvane::daemon {

// Every validation and credential error of the networking settings wraps this; the local API
// answers those as an invalid configuration rather than a failure.
inline const base::Error ErrInvalidNetworkingConfig =
    base::Error::New("daemon: invalid networking config");

// One setting's effective value and the layer it came from ("flag", "env", "file",
// "default").
struct NetworkingSetting {
  std::string value;   // "value"
  std::string source;  // "source"

  friend bool operator==(const NetworkingSetting&, const NetworkingSetting&) = default;
};

struct NetworkingConfig {
  NetworkingSetting tun;                 // "tun"
  NetworkingSetting http_proxy;          // "http_proxy"
  NetworkingSetting socks5_proxy;        // "socks5_proxy"
  NetworkingSetting proxy_allow_remote;  // "proxy_allow_remote"
  NetworkingSetting proxy_direct;        // "proxy_direct"
  NetworkingSetting proxy_auth;          // "proxy_auth": "on" or "off"
  std::string file;                      // "file": the network-config file's path
  std::string active;                    // "active": "userspace" or "tun"
  std::vector<std::string> notes;        // "notes", left out when empty

  friend bool operator==(const NetworkingConfig&, const NetworkingConfig&) = default;
};

// A change of the network-config file: an absent member leaves the file's entry alone, an
// empty string removes it.
struct NetworkingUpdate {
  std::optional<std::string> tun;                 // "tun"
  std::optional<std::string> http_proxy;          // "http_proxy"
  std::optional<std::string> socks5_proxy;        // "socks5_proxy"
  std::optional<std::string> proxy_allow_remote;  // "proxy_allow_remote"
  std::optional<std::string> proxy_direct;        // "proxy_direct"
};

void WriteJson(base::JsonWriter& w, const NetworkingSetting& v);
void WriteJson(base::JsonWriter& w, const NetworkingConfig& v);

}  // namespace corvane::daemon
