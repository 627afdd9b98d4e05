/*
 * Talks to the control plane for one device: single JSON calls and one long-lived network-map
 * stream. Calls under the device token go through DeviceJSON, which repeats DoJSON when that token
 * was replaced; Register and MemberProfile carry an access token and use DoJSON directly. Replies
 * are decoded by a DataTarget straight into the caller's record. RunNetmap reopens
 * StreamNetmapOnce after each break and carries the version across connections. The token, the
 * pending sign-in times and the replacement count have their own mutexes; labels, collectors and
 * the link observer have none, so set them before the client is used from several threads.
 */
#include "agent/client.h"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

#include "agent/errors.h"
#include "agent/json_decode.h"
#include "agent/netmap_stream.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/platform.h"
#include "sockmark/sockmark.h"

namespace corvane::agent {

namespace jsond {

// {"data": T}: a reply envelope whose "data" goes straight into the caller's record.
template <class T>
struct Envelope {
  // Borrowed: it points at the caller's record, which must outlive the decode. It stays null in an
  // envelope of AnyValue.
  T* data = nullptr;
  bool has = false;
};

// Stands for "any value" (skipped) in an envelope decoded only to see its shape.
struct AnyValue {};

// Both callbacks set has, so {"data": null} counts as a complete envelope and leaves the record as
// it was, while {} leaves has false and becomes a missing-envelope error further up. AnyValue gets
// no inner type, since there is no record to fill.
template <class T>
const Type& EnvelopeDataType() {
  static const Type kT{.name = "data",
                       .null = [](void* p) { static_cast<Envelope<T>*>(p)->has = true; },
                       .emplace = [](void* p) -> void* {
                         auto* e = static_cast<Envelope<T>*>(p);
                         e->has = true;
                         return e->data;
                       },
                       .inner = std::is_same_v<T, AnyValue> ? nullptr : &TypeFor<T>()};
  return kT;
}

template <class T>
struct RecordOf<Envelope<T>> {
  static const Record& Get() {
    // The accessor hands back the envelope itself instead of its data pointer, because the
    // callbacks in EnvelopeDataType cast to Envelope<T> and need has as well.
    static const Field kFields[] = {
        Field{"data", &EnvelopeDataType<T>(), [](void* o) -> void* { return o; }}};
    static const Record kR{kFields};
    return kR;
  }
};

template <>
struct TypeOf<AnyValue> {
  static const Type& Get() {
    static const Type kT{.name = "any"};
    return kT;
  }
};

CORVANE_RECORD(RegisterResponse, F<&RegisterResponse::device_id>("device_id"),
               F<&RegisterResponse::device_token>("device_token"),
               F<&RegisterResponse::device_token_expires_at>("device_token_expires_at"),
               F<&RegisterResponse::overlay_ipv4>("overlay_ipv4"),
               F<&RegisterResponse::tenant_id>("tenant_id"),
               F<&RegisterResponse::tenant_slug>("tenant_slug"),
               F<&RegisterResponse::tenant_name>("tenant_name"))
CORVANE_RECORD(MemberProfile, F<&MemberProfile::tenant_id>("tenant_id"),
               F<&MemberProfile::tenant_slug>("tenant_slug"),
               F<&MemberProfile::tenant_name>("tenant_name"), F<&MemberProfile::email>("email"))
CORVANE_RECORD(InfraResult, F<&InfraResult::relay_endpoint>("relay_endpoint"),
               F<&InfraResult::stun_endpoint>("stun_endpoint"))
CORVANE_RECORD(InternetSecuritySecureDNS,
               F<&InternetSecuritySecureDNS::resolver_url>("resolver_url"),
               F<&InternetSecuritySecureDNS::fallback>("fallback"))
CORVANE_RECORD(InternetSecurityConfig, F<&InternetSecurityConfig::version>("version"),
               F<&InternetSecurityConfig::secure_dns>("secure_dns"),
               F<&InternetSecurityConfig::refresh_after_seconds>("refresh_after_seconds"))
CORVANE_RECORD(FeedbackReceipt, F<&FeedbackReceipt::id>("id"),
               F<&FeedbackReceipt::created_at>("created_at"))

struct TokenRefreshReply {
  // A reply of {"data": null} passes the envelope check, so RefreshDeviceToken then returns this
  // default value and no error.
  TimePoint device_token_expires_at{};
};
CORVANE_RECORD(TokenRefreshReply,
               F<&TokenRefreshReply::device_token_expires_at>("device_token_expires_at"))

#undef CORVANE_RECORD

}  // namespace jsond

namespace {

// 64 KiB of error text. A longer body is simply cut here, since the status alone is enough to
// build an error.
constexpr std::size_t kErrorBodyLimit = 64 << 10;
// 16 MiB. Unlike error text, a reply that reaches past this is refused, because a cut JSON
// document could not be decoded.
constexpr std::size_t kReplyBodyLimit = 16 << 20;

// Hides the record type behind ReplyTarget, so that DoJSON needs no template. It holds only a
// reference: the record must live until the call returns, and its content counts only when the
// call gave no error.
template <class T>
class DataTarget final : public ReplyTarget {
 public:
  explicit DataTarget(T& out) : out_(out) {}

  base::Error DecodeEnvelope(std::string_view body, bool& has_data) override {
    jsond::Envelope<T> env{&out_};
    base::Error err = jsond::DecodeFirstValue(body, jsond::TypeFor<jsond::Envelope<T>>(), &env);
    if (!err) {
      has_data = env.has;
      return {};
    }
    // Tell a broken envelope from data of the wrong shape.
    jsond::Envelope<jsond::AnyValue> shape;
    // The second pass runs only after a failure and ignores what "data" holds. If the record wants
    // an object, {"data": 5} fails the first pass but passes this one, so the error speaks of the
    // data; a body that is not JSON fails both and is reported as a broken response.
    if (base::Error e = jsond::DecodeFirstValue(
            body, jsond::TypeFor<jsond::Envelope<jsond::AnyValue>>(), &shape))
      return base::Errorf("decode response: %w", e);
    has_data = shape.has;
    // No error is returned here on purpose: has_data is false, and the caller turns that into its
    // own missing-envelope message.
    if (!shape.has) return {};
    // GetInternetSecurityConfig recognises this case by the text of the prefix, so the two places
    // must change together.
    return base::Errorf("decode response data: %w", err);
  }

 private:
  T& out_;
};

void WriteOptionalTime(base::JsonWriter& w, std::string_view key,
                       const std::optional<TimePoint>& t) {
  // An absent time leaves the key out altogether; no null is written.
  if (!t) return;
  w.Key(key);
  w.WireTime(*t);
}

}  // namespace

std::string EncodePathSegment(std::string_view s) {
  // A segment of exactly one or two dots means "here" or "one up" in a URL path, so it is escaped,
  // although a dot within a longer segment is kept.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a signed char, anything above 0x7F would give a negative index
  // into kHex. A slash, 0x2F, becomes "%2F", so an identifier cannot add path levels.
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
    // strchr also matches the terminating zero of its list, so a zero byte would pass as kept
    // without the second test. It comes out as "%00".
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Client::Client(base::Runtime& rt, std::string controlplane_url, std::string device_token,
               std::string device_id, std::string client_version, ClientOptions options)
    : url_([&] {
        // Request paths begin with a slash, so trailing ones are dropped here to avoid doubling
        // them. The parameter is this constructor's own copy and may be changed and moved from.
        while (!controlplane_url.empty() && controlplane_url.back() == '/')
          controlplane_url.pop_back();
        return std::move(controlplane_url);
      }()),
      device_id_(std::move(device_id)),
      client_version_(std::move(client_version)),
      options_(std::move(options)),
      device_token_(std::move(device_token)),
      posture_collector_(CollectSecurityPosture),
      os_version_collector_([] { return CollectOSVersion(); }) {
  TransportOptions t;
  t.resolve = options_.resolve;
  t.ca_file = options_.ca_file;
  t.connect_timeout = options_.connect_timeout;
  // The control plane is always reached outside the tunnel, even where a peer's routes cover it.
  t.control = [](std::string_view network, std::string_view address, int fd) {
    return sockmark::Control(network, address, fd);
  };
  // Explicit proxy settings replace those of the environment entirely; the two are not merged.
  ProxySettings settings = options_.proxy ? *options_.proxy : ProxySettings::FromEnvironment();
  // The probe dials with this transport; the transport is built first, so the proxy function
  // reaches it through a pointer set right after.
  auto self = std::make_shared<Transport*>(nullptr);
  t.proxy = ProxyOrDirectWith(
      std::move(settings),
      [self](const base::Context& ctx, const std::string& host, std::uint16_t port) {
        return (*self)->Dial(ctx, host, port);
      },
      options_.proxy_check);
  transport_ = std::make_unique<Transport>(rt, std::move(t));
  *self = transport_.get();
}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(base::Runtime& rt, std::string controlplane_url,
                                  std::string device_token, std::string device_id,
                                  std::string client_version, ClientOptions options) {
  return std::make_shared<Client>(rt, std::move(controlplane_url), std::move(device_token),
                                  std::move(device_id), std::move(client_version),
                                  std::move(options));
}

// Replaces the whole set and does not merge. Register and Heartbeat both send it.
void Client::SetLabels(const std::map<std::string, std::string>& labels) {
  labels_ = labels;
}
// Used by Heartbeat only, since Register collects the posture directly. The function must not be
// empty: Heartbeat calls it without a check.
void Client::SetPostureCollector(std::function<SecurityPosture(const base::Context&)> f) {
  posture_collector_ = std::move(f);
}
void Client::SetOSVersionCollector(std::function<std::string()> f) {
  os_version_collector_ = std::move(f);
}
void Client::SetNetmapLinkObserver(NetmapLinkObserver observer) {
  netmap_link_observer_ = std::move(observer);
}

// The token is stored first and replace_mu_ taken afterwards. ReplacedToken tests the token while
// holding replace_mu_, so a waiter either sees the new one or is already asleep when the
// notification comes; without this lock the wake-up could fall between its test and its sleep.
// token_mu_ must be released before, because ReplacedToken takes the two locks in the opposite
// order and nesting them here could deadlock.
void Client::SetDeviceToken(std::string token) {
  {
    std::unique_lock lk(token_mu_);
    device_token_ = std::move(token);
  }
  std::lock_guard lk(replace_mu_);
  replace_cv_.notify_all();
}

// Marks a replacement as running for as long as the object lives. A null client is allowed and
// makes it do nothing.
TokenReplacement::TokenReplacement(std::shared_ptr<Client> client) : client_(std::move(client)) {
  if (client_) client_->BeginTokenReplacement();
}

TokenReplacement::~TokenReplacement() {
  if (client_) client_->EndTokenReplacement();
}

// Ends the replacement held so far before taking over the other one. The moved-from pointer is
// left null, so the count the other object raised is lowered exactly once, by the new holder.
TokenReplacement& TokenReplacement::operator=(TokenReplacement&& other) noexcept {
  if (this != &other) {
    if (client_) client_->EndTokenReplacement();
    client_ = std::move(other.client_);
  }
  return *this;
}

// A count and not a flag, so that overlapping replacements work: waiters go on waiting until the
// last one ends. No notification is needed, as raising the count cannot satisfy a waiter.
void Client::BeginTokenReplacement() {
  std::lock_guard lk(replace_mu_);
  ++replacing_;
}

void Client::EndTokenReplacement() {
  std::lock_guard lk(replace_mu_);
  --replacing_;
  // Wakes the waiters even when the token stayed the same, so that a failed re-enrolment lets
  // their calls finish with the original refusal.
  replace_cv_.notify_all();
}

// Waits while a replacement is running and the token is still the one used. If a call used A and B
// is set, it returns B at once, even before the replacement ends; if the replacement ends with A
// still in place, it returns nothing. With no replacement running it does not wait. Nothing is
// also returned when the context ended, so callers must check the context to tell that from a
// refusal.
std::optional<std::string> Client::ReplacedToken(const base::Context& ctx,
                                                 const std::string& used) {
  std::unique_lock lk(replace_mu_);
  base::ContextWaiter waiter(ctx);
  (void)waiter.Wait(lk, replace_cv_, [&] { return replacing_ == 0 || DeviceToken() != used; });
  std::string now = DeviceToken();
  if (now == used || ctx.Done()) return std::nullopt;
  return now;
}

std::string Client::DeviceToken() const {
  std::shared_lock lk(token_mu_);
  return device_token_;
}

void Client::SetDeviceTokenExpiresAt(TimePoint t) {
  std::unique_lock lk(token_mu_);
  token_expires_at_ = t;
}

TimePoint Client::DeviceTokenExpiresAt() const {
  std::shared_lock lk(token_mu_);
  return token_expires_at_;
}

std::string Client::DevicePath(std::string_view suffix) const {
  return "/api/v1/device-agent/devices/" + EncodePathSegment(device_id_) + "/" +
         std::string(suffix);
}

void Client::NotifyNetmapLink(bool up, const base::Error& err) {
  if (netmap_link_observer_) netmap_link_observer_(up, err);
}

// Sends one request and turns the outcome into an error. With a null target, a 2xx status is
// enough and the body is not looked at; with a target, the reply must also hold a "data" member.
// The token is passed in so that DeviceJSON knows exactly which one was refused.
base::Error Client::DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view token, const std::optional<std::string>& body,
                           ReplyTarget* target) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = url_ + std::string(path);
  // Checked before sending, so that a bad base URL is reported as such and not as a network
  // failure.
  if (auto u = boost::urls::parse_uri(req.url); !u)
    return base::Errorf("build request: %w",
                        base::Errorf("parse %q: %s", req.url, u.error().message()));
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  // One deadline covers both the exchange and the reading of the body, as rctx is used for both.
  auto [rctx, cancel] = base::WithTimeout(ctx, options_.request_timeout);
  auto resp = transport_->RoundTrip(rctx, std::move(req));
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  const int status = resp->status();
  base::Error result;
  if (status == 401) {
    auto text = resp->ReadAll(rctx, kErrorBodyLimit);
    result = UnauthorizedError(text.ok() ? *text : "");
  } else if (status >= 200 && status <= 299) {
    if (target != nullptr) {
      bool truncated = false;
      auto text = resp->ReadAll(rctx, kReplyBodyLimit, &truncated);
      if (!text.ok()) {
        result = base::Errorf("decode response: %w", text.error());
      } else if (truncated) {
        result = base::Errorf("decode response: reply larger than %d bytes", kReplyBodyLimit);
      } else {
        bool has_data = false;
        result = target->DecodeEnvelope(*text, has_data);
        if (!result && !has_data)
          result = base::Errorf("response missing data envelope from %s %s", method, path);
      }
    }
  } else {
    auto text = resp->ReadAll(rctx, kErrorBodyLimit);
    // A body that cannot be read or parsed gives empty fields, and the status alone then shapes
    // the error.
    const ErrorBody eb = text.ok() ? ParseErrorBody(*text).value_or(ErrorBody{}) : ErrorBody{};
    // The special meanings are tried first; when neither applies, result is still empty and the
    // general error below takes over.
    if (status == 403) result = ForbiddenLifecycleError(eb.code, eb.reason);
    if (!result && status == 409 && eb.code == "device_public_key_duplicated")
      result = ErrPublicKeyInUse;
    if (!result)
      result = MakeControlplaneError({status, eb.code, eb.message, eb.reason, eb.blockers});
  }
  resp->Close();
  cancel();
  return result;
}

base::Error Client::DeviceJSON(const base::Context& ctx, std::string_view method,
                               std::string_view path, const std::optional<std::string>& body,
                               ReplyTarget* target) {
  // A 401 refuses the token the call carried. When a re-enrolment replaced that token
  // meanwhile, the device is fine and the call goes again (as often as the token changed, up
  // to a few times).
  constexpr int kReplacedTokenRetries = 3;
  std::string token = DeviceToken();
  // The loop sends at most four times: once, plus three repeats. The fourth refusal is returned
  // without another wait.
  for (int retry = 0;; ++retry) {
    base::Error err = DoJSON(ctx, method, path, token, body, target);
    if (!err.Is(ErrDeviceTokenInvalid) || retry == kReplacedTokenRetries) return err;
    std::optional<std::string> replaced = ReplacedToken(ctx, token);
    // Must come before the test of replaced: an ended context also yields no token, and the call
    // would then report a refused token in place of its cancellation.
    if (ctx.Done()) return ctx.Err();
    if (!replaced) return err;
    base::log::Info("agent.request.retrying",
                    {{"reason", "device_token_replaced"}, {"method", method}, {"path", path}});
    token = std::move(*replaced);
  }
}

base::Result<RegisterResponse> Client::Register(
    const base::Context& ctx, std::string_view access_token, std::string_view nonce,
    std::string_view client_version, std::string_view host_name, std::string_view device_name,
    const wireguard::keys::PublicKey& public_key) {
  // Taken from the system directly, not through posture_collector_ or os_version_collector_, so
  // replacing those does not alter what is registered.
  const SecurityPosture posture = CollectSecurityPosture(ctx);
  const std::string device_type = CollectDeviceType();
  const std::string os_version = CollectOSVersion();
  const std::string serial = CollectHardwareSerial();
  const std::string model = CollectHardwareModel();
  const std::string user = CollectLocalUsername();
  // Only read here and not cleared. The time stays pending, so the next heartbeat sends it too.
  std::optional<TimePoint> mfa;
  {
    std::lock_guard lk(pending_mu_);
    mfa = pending_mfa_completed_at_;
  }

  base::JsonWriter w;
  w.BeginObject();
  w.MemberOmitEmpty("client_nonce", nonce);
  w.Member("client_version", client_version);
  w.Member("capability_version", Capability());
  w.Member("platform", "desktop");
  w.Member("os_type", "linux");
  w.Member("device_type", device_type);
  w.Member("arch", base::BuildArch());
  w.MemberOmitEmpty("os_version", os_version);
  w.MemberOmitEmpty("hostname", host_name);
  w.Member("name", device_name);
  w.Member("public_key", public_key.Base64());
  w.MemberOmitEmpty("serial_number", serial);
  w.MemberOmitEmpty("model", model);
  w.MemberOmitEmpty("local_username", user);
  w.MemberOmitEmpty("hd_encryption", posture.hd_encryption);
  w.MemberOmitEmpty("antivirus", posture.antivirus);
  w.MemberOmitEmpty("firewall", posture.firewall);
  w.MemberOmitEmpty("screen_lock", posture.screen_lock);
  w.MemberOmitEmpty("biometric", posture.biometric);
  WriteOptionalTime(w, "mfa_completed_at", mfa);
  w.Key("labels").StringMap(labels_);
  w.EndObject();
  if (w.error()) return base::Errorf("marshal request: %w", w.error());

  RegisterResponse out;
  DataTarget<RegisterResponse> target(out);
  // DoJSON and not DeviceJSON: the access token is not the device token, so waiting for a replaced
  // device token would not help after a 401.
  if (base::Error err =
          DoJSON(ctx, "POST", "/api/v1/device-agent/register", access_token, w.Take(), &target))
    return err;
  return out;
}

// The struct is written with its namespace because inside the class the bare name means this
// method.
base::Result<agent::MemberProfile> Client::MemberProfile(const base::Context& ctx,
                                                         std::string_view access_token) {
  agent::MemberProfile out;
  DataTarget<agent::MemberProfile> target(out);
  if (base::Error err =
          DoJSON(ctx, "GET", "/api/v1/iam/members/me", access_token, std::nullopt, &target))
    return err;
  return out;
}

// A zero time stands for now. A sign-in without mfa leaves an earlier pending mfa time alone: one
// at 10:00 with it and one at 10:05 without leave 10:05 and 10:00 to be sent.
void Client::NoteUserAuthentication(TimePoint at, bool mfa) {
  if (at == TimePoint{}) at = std::chrono::system_clock::now();
  std::lock_guard lk(pending_mu_);
  pending_user_authenticated_at_ = at;
  if (mfa) pending_mfa_completed_at_ = at;
}

std::pair<std::optional<TimePoint>, std::optional<TimePoint>> Client::PendingTimes() const {
  std::lock_guard lk(pending_mu_);
  return {pending_user_authenticated_at_, pending_mfa_completed_at_};
}

base::Error Client::Heartbeat(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const SecurityPosture posture = posture_collector_(ctx);
  // Collecting the posture may take a while, so the context is checked again before the rest is
  // gathered.
  if (ctx.Done()) return ctx.Err();
  const int capability = Capability();
  const std::string os_version = os_version_collector_();
  // Copies of what goes into this request; the comparison after the call depends on them.
  const auto [user_at, mfa_at] = PendingTimes();

  base::JsonWriter w;
  w.BeginObject();
  w.Member("client_version", client_version_);
  w.Member("capability_version", capability);
  w.Key("posture").BeginObject();
  w.Member("os_version", os_version);
  w.Member("hd_encryption", posture.hd_encryption);
  w.Member("antivirus", posture.antivirus);
  w.Member("firewall", posture.firewall);
  w.Member("screen_lock", posture.screen_lock);
  w.Member("biometric", posture.biometric);
  w.EndObject();
  WriteOptionalTime(w, "user_authenticated_at", user_at);
  WriteOptionalTime(w, "mfa_completed_at", mfa_at);
  w.Key("labels").StringMap(labels_);
  w.EndObject();
  if (w.error()) return base::Errorf("marshal request: %w", w.error());

  // Started after collection, so the posture check is not counted. Repeats inside DeviceJSON, with
  // their waiting for a new token, are.
  const auto start = std::chrono::steady_clock::now();
  if (base::Error err = DeviceJSON(ctx, "POST", DevicePath("heartbeat"), w.Take(), nullptr))
    return err;
  const auto rtt =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  // Never below 1, so a completed heartbeat cannot store a zero.
  rtt_nanos_.store(std::max<std::int64_t>(rtt.count(), 1));
  // Only what was sent is cleared: a note made meanwhile waits for the next heartbeat.
  std::lock_guard lk(pending_mu_);
  // If 10:00 was sent and 10:05 was noted during the call, the values differ and 10:05 stays. A
  // failed call has returned above, so its times are sent again next time.
  if (pending_user_authenticated_at_ == user_at) pending_user_authenticated_at_.reset();
  if (pending_mfa_completed_at_ == mfa_at) pending_mfa_completed_at_.reset();
  return {};
}

// Only returns the new expiry. The client's own value changes when the caller passes it to
// SetDeviceTokenExpiresAt.
base::Result<TimePoint> Client::RefreshDeviceToken(const base::Context& ctx) {
  jsond::TokenRefreshReply out;
  DataTarget<jsond::TokenRefreshReply> target(out);
  if (base::Error err = DeviceJSON(ctx, "POST", DevicePath("token/refresh"), std::nullopt, &target))
    return err;
  return out.device_token_expires_at;
}

base::Error Client::Disconnect(const base::Context& ctx) {
  return DeviceJSON(ctx, "POST", DevicePath("disconnect"), std::nullopt, nullptr);
}

base::Error Client::DeleteDevice(const base::Context& ctx) {
  // Spelled out because DevicePath would add a slash after the identifier.
  return DeviceJSON(ctx, "DELETE", "/api/v1/device-agent/devices/" + EncodePathSegment(device_id_),
                    std::nullopt, nullptr);
}

base::Error Client::SelectExitNetwork(const base::Context& ctx, std::string_view network_id) {
  base::JsonWriter w;
  w.BeginObject().Member("network_id", network_id).EndObject();
  return DeviceJSON(ctx, "PUT", DevicePath("exit-network-selection"), w.Take(), nullptr);
}

base::Error Client::ReportExitNode(const base::Context& ctx, bool ready,
                                   std::int64_t active_sessions) {
  base::JsonWriter w;
  w.BeginObject().Member("ready", ready).Member("active_sessions", active_sessions).EndObject();
  return DeviceJSON(ctx, "POST", DevicePath("exit-node/heartbeat"), w.Take(), nullptr);
}

base::Result<FeedbackReceipt> Client::SubmitFeedback(const base::Context& ctx,
                                                     std::string_view message,
                                                     std::string_view diagnostics_json) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("message", message);
  w.Member("app_version", client_version_);
  w.Member("os_version", os_version_collector_());
  // Empty text means no diagnostics. Anything else is parsed before it is inserted, so malformed
  // text or a non-object, such as a list, fails here and nothing is sent. An empty object is left
  // out like empty text.
  if (!diagnostics_json.empty()) {
    auto doc = base::ParseJson(diagnostics_json);
    if (!doc.ok()) return base::Errorf("marshal request: %w", doc.error());
    if (!doc->is_object())
      return base::Errorf("marshal request: %w",
                          base::Error::New("diagnostics must be a JSON object"));
    if (!doc->as_object().empty()) w.Key("diagnostics").Raw(diagnostics_json);
  }
  w.EndObject();
  FeedbackReceipt out;
  DataTarget<FeedbackReceipt> target(out);
  if (base::Error err = DeviceJSON(ctx, "POST", DevicePath("feedback"), w.Take(), &target))
    return err;
  return out;
}

base::Result<InfraResult> Client::GetInfra(const base::Context& ctx) {
  InfraResult out;
  DataTarget<InfraResult> target(out);
  if (base::Error err = DeviceJSON(ctx, "GET", DevicePath("infra"), std::nullopt, &target))
    return err;
  return out;
}

// Uses the machine key as the bearer and the device token only as an extra header, so it bypasses
// DoJSON: there a 401 would be read as a refusal of the device token, whereas here it concerns the
// machine key. The token is the argument, not the client's stored one.
base::Result<InternetSecurityConfig> Client::GetInternetSecurityConfig(
    const base::Context& ctx, std::string_view machine_key, std::string_view device_token) {
  constexpr std::string_view kPath = "/api/v1/internet-security/config";
  HttpRequest req;
  req.method = "GET";
  req.url = url_ + std::string(kPath);
  if (auto u = boost::urls::parse_uri(req.url); !u)
    return base::Errorf("build Internet Security config request: %w",
                        base::Errorf("parse %q: %s", req.url, u.error().message()));
  req.headers.emplace_back("Authorization", "Bearer " + std::string(machine_key));
  if (!device_token.empty())
    req.headers.emplace_back("X-Corvane-Device-Token", std::string(device_token));

  auto [rctx, cancel] = base::WithTimeout(ctx, options_.request_timeout);
  auto resp = transport_->RoundTrip(rctx, std::move(req));
  if (!resp.ok()) return base::Errorf("request Internet Security config: %w", resp.error());
  if (resp->status() == 401) return ErrMachineKeyInvalid;
  if (resp->status() < 200 || resp->status() > 299)
    return base::Errorf("unexpected status %d from GET %s", resp->status(), kPath);
  bool truncated = false;
  auto body = resp->ReadAll(rctx, kReplyBodyLimit, &truncated);
  if (!body.ok()) return base::Errorf("decode Internet Security config response: %w", body.error());
  if (truncated)
    return base::Errorf("decode Internet Security config response: %w",
                        base::Errorf("reply larger than %d bytes", kReplyBodyLimit));
  InternetSecurityConfig out;
  DataTarget<InternetSecurityConfig> target(out);
  bool has_data = false;
  base::Error err = target.DecodeEnvelope(*body, has_data);
  if (err) {
    // Re-prefix: this call names its own steps.
    const std::string& m = err.Message();
    // Unwrap removes the prefix set by DecodeEnvelope, so the message names this call's step once
    // and does not stack two prefixes.
    if (m.starts_with("decode response data: "))
      return base::Errorf("decode Internet Security config data: %w", err.Unwrap());
    return base::Errorf("decode Internet Security config response: %w", err.Unwrap());
  }
  if (!has_data) return base::Error::New("internet security config response missing data envelope");
  return out;
}

// --- network-map stream ---

namespace {

// Lines out of a streamed body: "\n" ends a line, a "\r" before it is dropped, a last line
// without "\n" still counts. The buffer starts small and grows up to the line limit.
class LineScanner {
 public:
  // The extra byte is for the newline: with a limit of 8, the buffer grows to 9 and a line of 8
  // bytes still fits with its end. A "\r" counts towards the limit. The initial size must be above
  // zero, since growth works by doubling.
  LineScanner(std::size_t initial, std::size_t max_line) : max_line_(max_line) {
    buf_.resize(std::min(initial, max_line + 1));
  }

  // A complete line in the buffer, if there is one.
  std::optional<std::string_view> Next() {
    // Returned views point into buf_ and hold only until the next Space, which may move or
    // reallocate the bytes. After "ab\ncd" the first call gives "ab" and the second finds no
    // newline and notes 2 bytes as searched; once "e\n" is added, the search resumes at "e" and
    // gives "cde".
    const char* begin = buf_.data() + start_;
    const void* nl = std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_);
    if (nl == nullptr) {
      scanned_ = end_ - start_;
      // The unfinished last line is handed out once: start_ moves to end_, so the next call finds
      // nothing.
      if (eof_ && end_ > start_) {
        std::string_view line(begin, end_ - start_);
        start_ = end_;
        scanned_ = 0;
        return Trim(line);
      }
      return std::nullopt;
    }
    const std::size_t len = static_cast<const char*>(nl) - begin;
    std::string_view line(begin, len);
    start_ += len + 1;
    scanned_ = 0;
    return Trim(line);
  }

  // Room to read into; an empty span when a line has outgrown the limit.
  std::pair<char*, std::size_t> Space() {
    // Moves the unread rest to the front before growing, so space of finished lines is reused.
    // scanned_ needs no change because it counts from start_.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // Full at the largest size with no newline found, as Next is tried before Space: the line is
      // too long.
      if (buf_.size() >= max_line_ + 1) return {nullptr, 0};
      buf_.resize(std::min(buf_.size() * 2, max_line_ + 1));
    }
    return {buf_.data() + end_, buf_.size() - end_};
  }
  void Commit(std::size_t n) { end_ += n; }
  void SetEOF() { eof_ = true; }
  bool Eof() const { return eof_; }
  bool Drained() const { return eof_ && start_ == end_; }

 private:
  static std::string_view Trim(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string buf_;
  std::size_t max_line_;
  // Unread bytes lie from start_ up to end_; what follows end_ is free room.
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // Bytes after start_ already known to hold no newline, so a long line arriving in pieces is not
  // searched from its beginning each time.
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

// Runs one connection to its end. The result has an opening time only once a 200 arrived, which
// lets RunNetmap tell a failed connect from a broken stream. version is updated in place, so
// progress survives any error.
Client::StreamResult Client::StreamNetmapOnce(const base::Context& ctx, const std::string& token,
                                              std::int64_t& version, const NetMapCallback& cb,
                                              const NetmapOptions& o) {
  HttpRequest req;
  req.method = "GET";
  req.url = base::Sprintf("%s/api/v1/device-agent/devices/%s/netmap?version=%d&resources=1", url_,
                          EncodePathSegment(device_id_), version);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Accept", "application/x-ndjson");

  // A server that takes the connection but never answers must not hold the stream forever.
  auto [head_ctx, cancel_head] = base::WithTimeout(ctx, o.idle_timeout);
  auto resp = transport_->RoundTrip(head_ctx, std::move(req));
  // The limit applies to the response head only; the body is read under ctx with a deadline of its
  // own for each read.
  cancel_head();
  if (!resp.ok()) return {std::nullopt, resp.error()};
  const int status = resp->status();
  if (status == 401) {
    auto text = resp->ReadAll(ctx, kErrorBodyLimit);
    return {std::nullopt, UnauthorizedError(text.ok() ? *text : "")};
  }
  if (status != 200) {
    auto text = resp->ReadAll(ctx, kErrorBodyLimit);
    return {std::nullopt,
            NetmapResponseError(status, resp->Header("Retry-After"), text.ok() ? *text : "",
                                std::chrono::system_clock::now())};
  }
  const base::MonoTime opened = std::chrono::steady_clock::now();
  // The link counts as up from the 200 on, before any frame has arrived.
  NotifyNetmapLink(true, {});

  LineScanner scanner(o.initial_buffer, o.max_line);
  base::MonoTime last_line = opened;
  auto expired = [&] {
    base::log::Warn("netmap.stream.expired",
                    {{"idle_timeout", o.idle_timeout}, {"action", "reconnect"}});
    resp->Close();
    return StreamResult{opened, ErrNetmapIdleTimeout};
  };

  for (;;) {
    std::optional<std::string_view> line = scanner.Next();
    if (!line) {
      // Eof is tested only after Next found nothing, so a last line without a newline is still
      // delivered.
      if (scanner.Eof()) return {opened, {}};  // the server closed the stream
      auto [space, room] = scanner.Space();
      if (space == nullptr) {
        base::log::Warn("netmap.frame.rejected", {{"reason", "too_large"},
                                                  {"action", "reconnect"},
                                                  {"max_bytes", o.max_line},
                                                  {"err", ErrNetmapLineTooLong}});
        resp->Close();
        return {opened, ErrNetmapLineTooLong};
      }
      // The deadline runs from the last complete line, not the last byte. With a timeout of 60 s,
      // half a line at 50 s does not extend it. Time spent in cb counts too, as last_line is set
      // before cb runs.
      auto [read_ctx, cancel_read] = base::WithDeadline(ctx, last_line + o.idle_timeout);
      auto n = resp->Read(read_ctx, space, room);
      // Must be worked out before cancel_read, which would itself make read_ctx done.
      const bool idle = read_ctx.Done() && !ctx.Done();
      cancel_read();
      if (!n.ok()) {
        // The caller's cancellation goes before the idle case and the read error, so that it is
        // not reported as a stream failure.
        if (ctx.Done()) {
          resp->Close();
          return {opened, ctx.Err()};
        }
        if (idle) return expired();
        return {opened, n.error()};
      }
      if (*n == 0) {
        scanner.SetEOF();
      } else {
        scanner.Commit(*n);
      }
      continue;
    }
    if (ctx.Done()) {
      resp->Close();
      return {opened, ctx.Err()};
    }
    const auto now = std::chrono::steady_clock::now();
    // A line already in the buffer needs no read and so meets no deadline; the gap is therefore
    // checked here as well.
    if (now - last_line >= o.idle_timeout) return expired();
    last_line = now;
    // Empty lines and keepalives do nothing but renew last_line above.
    if (line->empty()) continue;
    auto decoded = DecodeNetMapLine(*line);
    if (!decoded.ok()) {
      resp->Close();
      // A frame that cannot be decoded ends the stream and is not skipped. version has not moved,
      // so the next connection asks again from the last decoded frame.
      return {opened, base::Errorf("netmap: decode frame: %w", decoded.error())};
    }
    if (decoded->keepalive) continue;
    // version only rises: after 7, a frame numbered 5 still reaches cb, but the next connection
    // asks with 7.
    if (decoded->frame.version > version) version = decoded->frame.version;
    cb(std::move(decoded->frame));
  }
}

// Runs until the context ends or a refusal is final, so it always returns with an error. The
// version starts from 0 in each run and is kept between the connections of that run.
base::Error Client::RunNetmap(const base::Context& ctx, const NetMapCallback& cb,
                              const NetmapOptions& options) {
  std::int64_t version = 0;
  NetmapRetry retry(options.rand, options.healthy_after);
  auto sleep = options.sleep ? options.sleep : [](const base::Context& c, base::Duration d) {
    return base::SleepFor(c, d);
  };
  for (;;) {
    // The token is read once per connection.
    const std::string token = DeviceToken();
    StreamResult r = StreamNetmapOnce(ctx, token, version, cb, options);
    // A 401 for a token that a re-enrolment replaced meanwhile refuses nothing: the stream
    // opens again at once with the new token.
    if (r.err.Is(ErrDeviceTokenInvalid)) {
      // Goes round without a delay, without counting in retry and without reporting the link as
      // down.
      if (ReplacedToken(ctx, token)) {
        base::log::Info("netmap.stream.retrying", {{"reason", "device_token_replaced"},
                                                   {"retry_in", base::Duration::zero()}});
        continue;
      }
      // Ended while waiting for a replacement: the generation is over, not refused.
      if (ctx.Done()) return ctx.Err();
    }
    // Trying again would not change these answers, so they end the run. They return before the
    // observer is told that the link is down; the caller learns it from the error.
    if (r.err && (r.err.Is(ErrDeviceTokenInvalid) || r.err.Is(ErrBlockedByAdministrator) ||
                  r.err.Is(ErrTenantSuspendedByService)))
      return r.err;
    if (ctx.Done()) return ctx.Err();
    // A connection that never opened counts as open for zero time, so it cannot pass for a healthy
    // one when the next delay is chosen.
    const base::Duration open_for = r.opened ? std::chrono::duration_cast<base::Duration>(
                                                   std::chrono::steady_clock::now() - *r.opened)
                                             : base::Duration::zero();
    const auto [delay, level] = retry.Next(open_for, r.err);
    if (r.err) {
      base::log::Log(level, "netmap.stream.retrying",
                     {{"reason", "stream_error"},
                      {"err", r.err},
                      {"open_for", open_for},
                      {"retry_in", delay}});
      // Reported before the sleep, so the observer does not believe the link is up during the
      // wait.
      NotifyNetmapLink(false, r.err);
    } else {
      base::log::Log(level, "netmap.stream.retrying",
                     {{"reason", "closed_by_server"}, {"open_for", open_for}, {"retry_in", delay}});
      // A close without an error still means the link is down, so the observer gets a named error
      // as the reason.
      NotifyNetmapLink(false, ErrNetmapStreamClosed);
    }
    if (!sleep(ctx, delay)) return ctx.Err();
  }
}

}  // namespace corvane::agent
