// The update feed's manifest as the checker reads it: any bytes decode to a manifest or an
// error, never more; a decoded manifest's answer names a package only when its address passes
// the download rule, and the rule never lets through an address whose host is not the domain
// or under it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/manifest.h"
#include "app/update/update_checker.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kDomain = "corvane.net";

void CheckAddress(std::string_view url) {
  if (!corvane::app::update::UpdateChecker::IsAllowedDownloadURL(url, kDomain)) return;
  Check(url.starts_with("https://"));
  std::string_view host = url.substr(8);
  host = host.substr(0, host.find_first_of("/?#"));
  Check(host == kDomain || (host.size() > kDomain.size() + 1 && host.ends_with(kDomain) &&
                            host[host.size() - kDomain.size() - 1] == '.'));
  Check(host.find_first_of("@:%") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckAddress(in);
  const auto nl = in.find('\n');
  // The first line is the running version, the rest the manifest.
  const std::string_view running = nl == std::string_view::npos ? "1.0" : in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  auto info = corvane::app::update::DecodeVersionInfo(body);
  if (!info) return 0;
  Check(body.size() <= corvane::app::update::kMaxManifestBytes);
  CheckAddress(info->download_url);
  auto result = corvane::app::update::UpdateChecker::Evaluate(*info, running, kDomain, nullptr);
  const bool allowed =
      corvane::app::update::UpdateChecker::IsAllowedDownloadURL(info->download_url, kDomain);
  Check(result.ok() == allowed);
  if (result && result->kind != corvane::app::models::UpdateCheckResult::Kind::kUpToDate) {
    Check(result->package.download_url == info->download_url);
    Check(result->package.version == info->version);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::string seeds[] = {
      "1.9.9\n{\"version\":\"2.0.0\",\"downloadURL\":\"https://dl.corvane.net/c.deb\","
      "\"sha256\":\"ab\"}",
      "1.4.9\n{\"version\":\"1.4.9\",\"downloadURL\":\"https://corvane.net/x?y#z\","
      "\"sha256\":\"AB\",\"minimumVersion\":\"1.5.0\",\"extra\":[1,{\"a\":null}]}",
      "1.2\n{\"version\":\"1.2.0\",\"downloadURL\":\"HTTPS://evilcorvane.net:443/\","
      "\"sha256\":\"\",\"minimumVersion\":null}",
      "https://user@dl.corvane.net.evil.test:8443/%64",
      "9\n{\"version\":\"1.99999999999999999999999999\",\"downloadURL\":1,\"sha256\":\"x\"}",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
