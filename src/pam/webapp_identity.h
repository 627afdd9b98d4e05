#pragma once
// Who the member is, as the web applications behind the gateway learn it: the identity
// headers of every forwarded request (incoming look-alikes removed), the Ed25519-signed
// identity token, and the gateway's signing keys, which rotate every 30 days, live in
// "web-app-jwt-keys.json" in the state directory and are published as a JSON Web Key set.
//
//   auto key = keys.Signing(now);                      // rotates and saves when due
//   auto token = SignWebAppToken(*key, app, identity, now);
//   SetWebAppIdentity(out.header, out.trailer, *token, source, host, identity);
//
// Lock order: the key set's mutex is a leaf; file I/O happens while it is held.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "netmap/netmap.h"

namespace corvane::http {
class Header;
}  // namespace corvane::http

namespace corvane::pam {

struct Identity;
struct WebApp;

// A member's identity as web apps see it; built once per network-map frame.
struct WebIdentity {
  std::string user;
  std::string email;                // empty for service accounts
  std::vector<std::string> groups;  // every group name, in order
  std::string header_groups;        // the names fit for a header, joined with ","
  std::vector<std::string> group_ids;
  // Equal exactly when the proxy treats two identities as the same.
  std::string key;
  bool ok = false;  // false: the user name can't be passed on (everything else empty)
};

WebIdentity NewWebIdentity(const Identity& id);

// Names the member must not set: X-Corvane-*, X-Forwarded-*, Forwarded, X-Real-Ip (in any
// case, "_" counting as "-").
bool SpoofableIdentityHeader(std::string_view name);
// Removes every spoofable field from headers and trailers, then sets the identity headers.
void SetWebAppIdentity(http::Header& headers, http::Header& trailers, std::string_view token,
                       std::string_view source, std::string_view host, const WebIdentity& id);

using netmap::WebAppSigningKey;

// One signing key. The seed and private key are secret: never logged.
struct WebAppKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 64> private_key{};
  std::array<std::uint8_t, 32> public_key{};
  std::string kid;
  base::SystemTime active_from{};

  WebAppKey() = default;
  WebAppKey(const WebAppKey&) = default;
  WebAppKey& operator=(const WebAppKey&) = default;
  ~WebAppKey();

  WebAppSigningKey Jwk() const;
};

inline constexpr std::string_view kWebAppKeyFile = "web-app-jwt-keys.json";

// A fresh key active from t (UTC).
base::Result<WebAppKey> NewWebAppKey(base::SystemTime t);
base::Result<WebAppKey> WebAppKeyFromSeed(std::string_view seed, base::SystemTime t);
// The first 16 hex digits of the SHA-256 of the public key.
std::string WebAppKeyID(const std::array<std::uint8_t, 32>& public_key);

// The compact JWS of the member's identity for app, valid from now-60 s to now+300 s.
base::Result<std::string> SignWebAppToken(const WebAppKey& key, const WebApp& app,
                                          const WebIdentity& id, base::SystemTime now);

// The keys in dir's key file, oldest first; none for a missing, unparsable or bad file (the
// last two logged).
base::Result<std::vector<WebAppKey>> LoadWebAppKeys(const std::string& dir);
base::Error SaveWebAppKeys(const std::string& dir, const std::vector<WebAppKey>& keys);

using netmap::WebAppJWKS;

// The gateway's key set: loaded on first use, rotated and saved as time goes on.
class WebAppKeys {
 public:
  static constexpr base::Duration kLifetime = std::chrono::hours(24 * 30);
  static constexpr base::Duration kSuccessorAfter = std::chrono::hours(24 * 29);
  static constexpr base::Duration kOverlap = std::chrono::hours(24);

  explicit WebAppKeys(std::string dir) : dir_(std::move(dir)) {}

  // The key to sign with now.
  base::Result<WebAppKey> Signing(base::SystemTime now);
  // Every key of the set, in public form.
  base::Result<std::vector<WebAppSigningKey>> Published(base::SystemTime now);

 private:
  base::Error MaintainLocked(base::SystemTime now);

  const std::string dir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<WebAppKey> keys_;
};

}  // namespace corvane::pam
