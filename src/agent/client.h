#pragma once
// The daemon's one client of the control plane: REST calls with the "data" envelope and typed
// refusals (errors.h), and the network-map stream. One Client per signed-in device and
// account generation, shared by several threads; every call blocks its caller until done or
// until its context ends.
//
//   auto client = agent::NewClient(*runtime, url, state.DeviceToken, state.DeviceID, version);
//   if (base::Error err = client->Heartbeat(ctx)) ...
//   client->RunNetmap(ctx, [&](agent::NetMapFrame f) { Apply(std::move(f)); });
//
// The HTTPS transport lives in transport.h, its connections on the daemon's event loop; its
// host-name lookup is replaceable through ClientOptions::resolve (the daemon's DNS resolver,
// or a fixed table in tests).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/inventory.h"
#include "agent/netmap.h"
#include "agent/proxy.h"
#include "agent/reports.h"
#include "agent/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "wireguard/keys/keys.h"

namespace corvane::agent {

struct ClientOptions {
  ResolveFunc resolve{};                 // empty: the system resolver
  std::string ca_file{};                 // extra trusted roots (PEM), for test servers
  std::optional<ProxySettings> proxy{};  // empty: from the environment at construction
  ProxyCheckOptions proxy_check{};
  base::Duration request_timeout = std::chrono::seconds(30);  // every REST call, in all
  base::Duration connect_timeout = std::chrono::seconds(30);
};

struct RegisterResponse {
  std::string device_id;
  std::string device_token;
  TimePoint device_token_expires_at{};
  std::string overlay_ipv4;
  std::string tenant_id;
  std::string tenant_slug;
  std::string tenant_name;
};

struct MemberProfile {
  std::string tenant_id;
  std::string tenant_slug;
  std::string tenant_name;
  std::string email;
};

struct InfraResult {
  std::string relay_endpoint;  // host:port
  std::string stun_endpoint;
};

struct InternetSecuritySecureDNS {
  std::string resolver_url;
  std::string fallback;
};

struct InternetSecurityConfig {
  std::int64_t version = 0;
  std::optional<InternetSecuritySecureDNS> secure_dns;
  std::int64_t refresh_after_seconds = 0;
};

struct FeedbackReceipt {
  std::string id;
  std::string created_at;
};

// Fills a result from the "data" member of a 2xx reply (see DoJSON).
class ReplyTarget {
 public:
  virtual ~ReplyTarget() = default;
  // Decodes body; has_data tells whether "data" was there at all. On an error the result
  // may be partly filled.
  virtual base::Error DecodeEnvelope(std::string_view body, bool& has_data) = 0;
};

using NetMapCallback = std::function<void(NetMapFrame frame)>;
using NetmapLinkObserver = std::function<void(bool up, const base::Error& err)>;

// Limits of the network-map stream; tests shorten them.
struct NetmapOptions {
  base::Duration idle_timeout = std::chrono::seconds(90);
  std::size_t max_line = 8 << 20;
  std::size_t initial_buffer = 64 << 10;
  base::Duration healthy_after = std::chrono::seconds(10);
  // Waits between connections; false when ctx ended first. Default: base::SleepFor.
  std::function<bool(const base::Context&, base::Duration)> sleep;
  // A uniform integer in [0, n) for the back-off's jitter. Default: a seeded generator.
  std::function<std::uint64_t(std::uint64_t n)> rand;
};

class Client;

// Held while a re-enrolment of the client's device is under way: the control plane replaces
// the device token when it registers the device, before the new token reaches the client. A
// 401 for the token in use then waits until the hold ends (or the new token arrives), and a
// call whose token was replaced goes again with the new one instead of failing. Move-only.
class TokenReplacement {
 public:
  TokenReplacement() = default;
  explicit TokenReplacement(std::shared_ptr<Client> client);
  ~TokenReplacement();
  TokenReplacement(TokenReplacement&& other) noexcept = default;
  TokenReplacement& operator=(TokenReplacement&& other) noexcept;

 private:
  std::shared_ptr<Client> client_;
};

class Client {
 public:
  // An empty token or device id is allowed (enrolment, machine-key calls). rt runs the
  // transport's connections and must outlive the client.
  Client(base::Runtime& rt, std::string controlplane_url, std::string device_token,
         std::string device_id, std::string client_version, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- settings (set before the client is shared, unless marked) ---
  void SetLabels(const std::map<std::string, std::string>& labels);
  void SetPostureCollector(std::function<SecurityPosture(const base::Context&)> f);
  void SetOSVersionCollector(std::function<std::string()> f);
  void SetNetmapLinkObserver(NetmapLinkObserver observer);

  // Thread-safe: a refresh may run beside requests, which use the token they read at start.
  // A device-token call refused with 401 after its token was replaced goes again with the
  // new one (see TokenReplacement).
  void SetDeviceToken(std::string token);
  std::string DeviceToken() const;
  // The token's expiry, carried for the client's owner.
  void SetDeviceTokenExpiresAt(TimePoint t);
  TimePoint DeviceTokenExpiresAt() const;
  int Capability() const { return capability_.load(); }
  void SetCapabilityVersion(int v) { capability_.store(v); }
  // Round-trip time of the last successful heartbeat; zero before the first.
  base::Duration HeartbeatRTT() const { return base::Duration(rtt_nanos_.load()); }

  const std::string& ControlplaneURL() const { return url_; }
  const std::string& DeviceID() const { return device_id_; }
  // "/api/v1/device-agent/devices/<device id>/<suffix>", the id percent-encoded as one path
  // segment.
  std::string DevicePath(std::string_view suffix) const;

  // The request routine of every REST call: body (already-encoded JSON, or none) with
  // "Authorization: Bearer <token>"; a 401 gives ErrDeviceTokenInvalid or
  // ErrDeviceOwnerDisabled, other refusals their lifecycle error or a ControlplaneError;
  // a 2xx reply fills target from its "data" member (the body is not read without one).
  base::Error DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                     std::string_view token, const std::optional<std::string>& body,
                     ReplyTarget* target);

  // --- endpoints ---
  base::Result<RegisterResponse> Register(const base::Context& ctx, std::string_view access_token,
                                          std::string_view nonce, std::string_view client_version,
                                          std::string_view host_name, std::string_view device_name,
                                          const wireguard::keys::PublicKey& public_key);
  base::Result<agent::MemberProfile> MemberProfile(const base::Context& ctx,
                                                   std::string_view access_token);
  base::Error Heartbeat(const base::Context& ctx);
  // The new expiry; the token itself stays.
  base::Result<TimePoint> RefreshDeviceToken(const base::Context& ctx);
  base::Error Disconnect(const base::Context& ctx);
  base::Error DeleteDevice(const base::Context& ctx);
  // An empty id clears the selection.
  base::Error SelectExitNetwork(const base::Context& ctx, std::string_view network_id);
  base::Error ReportExitNode(const base::Context& ctx, bool ready, std::int64_t active_sessions);
  // diagnostics_json: a JSON object (left out when empty).
  base::Result<FeedbackReceipt> SubmitFeedback(const base::Context& ctx, std::string_view message,
                                               std::string_view diagnostics_json = {});
  base::Result<InfraResult> GetInfra(const base::Context& ctx);
  base::Result<InternetSecurityConfig> GetInternetSecurityConfig(const base::Context& ctx,
                                                                 std::string_view machine_key,
                                                                 std::string_view device_token);

  // Reports (reports.h), each with the device token; the control plane's refusal is returned
  // as DoJSON gives it.
  base::Error ReportTraffic(const base::Context& ctx, const TrafficReport& report);
  base::Error ReportNetwork(const base::Context& ctx, NetworkReport report);
  base::Error ReportPrivilegedSessions(const base::Context& ctx,
                                       const std::vector<PrivilegedSession>& sessions);
  base::Error ReportWebAppSigningKeys(const base::Context& ctx,
                                      const std::vector<WebAppSigningKey>& keys);

  // A member authentication for the next heartbeat (zero time: now). mfa also records the
  // multi-factor completion; false leaves an earlier one pending.
  void NoteUserAuthentication(TimePoint at, bool mfa);

  // --- network-map stream ---
  // Streams until a terminal error (ErrDeviceTokenInvalid and ErrDeviceOwnerDisabled,
  // ErrBlockedByAdministrator, ErrTenantSuspendedByService) or the end of ctx, reconnecting
  // after every other failure, and at once after a 401 for a token replaced meanwhile. Calls cb on
  // this thread for each frame, in order; the next line is not read until cb returns.
  base::Error RunNetmap(const base::Context& ctx, const NetMapCallback& cb,
                        const NetmapOptions& options = {});

 private:
  friend class TokenReplacement;
  struct StreamResult {
    std::optional<base::MonoTime> opened;
    base::Error err;
  };
  // DoJSON with the device token, again with a replaced token after a 401 (see
  // TokenReplacement).
  base::Error DeviceJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body, ReplyTarget* target);
  // After a 401 for used: the token that replaced it, waiting first while a replacement is
  // under way; none when used is still the token (or ctx ended).
  std::optional<std::string> ReplacedToken(const base::Context& ctx, const std::string& used);
  void BeginTokenReplacement();
  void EndTokenReplacement();
  StreamResult StreamNetmapOnce(const base::Context& ctx, const std::string& token,
                                std::int64_t& version, const NetMapCallback& cb,
                                const NetmapOptions& options);
  void NotifyNetmapLink(bool up, const base::Error& err);
  std::pair<std::optional<TimePoint>, std::optional<TimePoint>> PendingTimes() const;

  const std::string url_;
  const std::string device_id_;
  const std::string client_version_;
  ClientOptions options_;

  mutable std::shared_mutex token_mu_;
  std::string device_token_;
  TimePoint token_expires_at_{};

  // Replacements under way, and the wake-up of 401s waiting for them; taken before token_mu_.
  std::mutex replace_mu_;
  std::condition_variable replace_cv_;
  int replacing_ = 0;

  std::atomic<int> capability_{7};
  std::atomic<std::int64_t> rtt_nanos_{0};

  mutable std::mutex pending_mu_;
  std::optional<TimePoint> pending_user_authenticated_at_;
  std::optional<TimePoint> pending_mfa_completed_at_;

  std::map<std::string, std::string> labels_;
  std::function<SecurityPosture(const base::Context&)> posture_collector_;
  std::function<std::string()> os_version_collector_;
  NetmapLinkObserver netmap_link_observer_;

  std::unique_ptr<Transport> transport_;
};

std::shared_ptr<Client> NewClient(base::Runtime& rt, std::string controlplane_url,
                                  std::string device_token, std::string device_id,
                                  std::string client_version, ClientOptions options = {});

// A path segment with everything but unreserved characters and sub-delimiters
// percent-encoded ("/" too), and "." and ".." spelled out so they cannot climb.
std::string EncodePathSegment(std::string_view segment);

}  // namespace corvane::agent
