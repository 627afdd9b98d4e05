#pragma once
// Every outside address the application uses: the sign-in service and its OAuth endpoints, the
// control plane, the web pages, the update manifest, the tenants' billing pages and the
// loopback redirect of the browser sign-in. The origins are build settings; `--endpoints FILE`
// replaces them for a run (tests point the program at their doubles).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::app::auth {

struct Origins {
  std::string signin;                 // scheme and host (and port), no path
  std::string controlplane;           // likewise
  std::string website;                // likewise
  std::string downloads;              // likewise
  std::string tenant_console_domain;  // a host under which each tenant has a subdomain
  std::string release_channel;        // "staging" picks the staging manifest, anything else latest
};

class AuthConfig {
 public:
  // The build's settings.
  static const AuthConfig& Built();
  // Origins checked: http or https, a host, an optional port, no path, query or user.
  static base::Result<AuthConfig> FromOrigins(Origins origins);
  // The built settings with those of a JSON file replaced: an object whose optional keys
  // "signin", "controlplane", "website", "downloads" and "tenant_console_domain" are texts.
  static base::Result<AuthConfig> LoadEndpoints(const std::string& path);
  static base::Result<AuthConfig> ParseEndpoints(std::string_view json);

  const Origins& GetOrigins() const { return origins_; }

  std::string BaseURL() const { return origins_.signin; }
  std::string LoginURL() const { return origins_.signin + "/oauth/authorize"; }
  std::string TokenURL() const { return origins_.signin + "/oauth/token"; }
  std::string ClientAuthStatusURL() const { return origins_.signin + "/oauth/client-auth-status"; }
  std::string ConsoleURL() const { return origins_.signin + "/signin"; }
  std::string ControlplaneURL() const { return origins_.controlplane; }
  std::string ControlplaneResource() const { return origins_.controlplane + "/api/v1"; }
  static const std::vector<std::string>& Scopes();
  std::string DocsURL() const { return origins_.website + "/docs"; }
  std::string SupportURL() const { return origins_.website + "/support"; }
  std::string DownloadURL() const { return origins_.website + "/download"; }
  std::string AboutURL() const { return origins_.website + "/about"; }
  std::string PrivacyURL() const { return origins_.website + "/privacy"; }
  std::string PrivacyChoicesURL() const { return origins_.website + "/privacy/optout"; }
  std::string TermsURL() const { return origins_.website + "/terms"; }
  std::string DownloadsBaseURL() const { return origins_.downloads + "/corvane/"; }
  std::string UpdateCheckURL() const;
  // The tenant's billing page; none unless the slug, trimmed of spaces and tabs and
  // lower-cased, is one DNS label (1 to 63 of a-z, 0-9 and inner hyphens).
  std::optional<std::string> BillingURL(std::string_view tenant_slug) const;
  static std::string LoopbackRedirectURI(std::uint16_t port);

 private:
  Origins origins_;
};

}  // namespace corvane::app::auth
