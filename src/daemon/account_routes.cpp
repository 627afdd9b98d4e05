/*
 * Turns daemon state and errors into JSON text and HTTP replies for account, exit network and
 * feedback requests. The error mappers test known sentinels first, then a control-plane rejection
 * carried by the error, and end in a generic reply; the exit network and feedback mappers share
 * DeviceRefusal for the middle part. For feedback, CheckFeedbackMessage trims and bounds the
 * user's text, and FeedbackDiagnostics gathers a flat set of values from the store, letting
 * strings through only when DiagnosticToken accepts them.
 */
#include "daemon/account_routes.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"

namespace corvane::daemon {

namespace log = base::log;

std::string ExitNetworkStatusJson(const ExitNetworkStatus& s) {
  base::JsonWriter w;
  // The list is written even when empty, whereas the effective object is left out entirely when
  // there is none.
  w.BeginObject().Key("available").BeginArray();
  for (const ExitNetworkAvailable& a : s.available) {
    w.BeginObject().Member("id", a.id).Member("name", a.name).EndObject();
  }
  w.EndArray();
  w.Member("requested_network_id", s.requested_network_id);
  w.MemberOmitEmpty("requested_network_name", s.requested_network_name);
  w.MemberOmitEmpty("unavailable_reason", s.unavailable_reason);
  if (s.effective) {
    const ExitNetworkEffective& e = *s.effective;
    w.Key("effective").BeginObject();
    w.Member("network_id", e.network_id).Member("node_device_id", e.node_device_id);
    w.MemberOmitEmpty("node_hostname", e.node_hostname);
    w.Member("lease_expires_at", base::FormatRFC3339Nano(e.lease_expires_at));
    w.EndObject();
  }
  w.Member("status", s.status);
  w.EndObject();
  return w.str();
}

// The first match wins, so an error that matches a sentinel and also carries a rejection gets the
// sentinel's status and code.
Reply EnrollFailureResponse(const base::Error& err) {
  const std::string& text = err.Message();
  if (err.Is(ErrEnrollDeviceBlocked)) return WriteError(403, "device_blocked", text);
  if (err.Is(ErrTenantSuspended)) return WriteError(403, "tenant_suspended", text);
  if (err.Is(ErrAccessTokenRejected)) return WriteError(401, "unauthorized", text);
  if (err.Is(ErrInvalidHostname)) {
    return WriteError(400, "invalid_hostname",
                      "hostname must contain at least one letter or digit");
  }
  if (err.Is(ErrControlplaneMismatch)) return WriteError(409, "controlplane_mismatch", text);
  if (const auto* r = err.As<ControlplaneRejected>()) {
    const std::string& message = r->message.empty() ? text : r->message;
    // A rejection without a status becomes 502. The two codes below then override whatever status
    // was chosen, so quota_exceeded arriving with 429 is answered with 409.
    int status = r->status == 0 ? 502 : r->status;
    if (r->code == "quota_exceeded") status = 409;
    if (r->code == "sign_in_policy_denied") status = 403;
    return WriteError(status, r->code, message, r->reason);
  }
  return WriteError(500, "", text);
}

namespace {

// The sentinels a running device's operations refuse with, then a 4xx rejection.
std::optional<Reply> DeviceRefusal(const base::Error& err, std::string_view not_managed_message,
                                   std::string_view rejected_fallback, bool append_code) {
  if (err.Is(ErrNotEnrolled)) return WriteError(409, "not_managed", not_managed_message);
  if (err.Is(ErrNeedsReauth)) return WriteError(409, "needs_reauth", err.Message());
  if (err.Is(ErrDeviceBlocked)) return WriteError(403, "device_blocked", err.Message());
  if (err.Is(ErrTenantSuspended)) return WriteError(403, "tenant_suspended", err.Message());
  // Only a 4xx with a code is passed on. Anything else returns nullopt, which leaves the caller to
  // answer with its own generic failure.
  if (const auto* r = err.As<ControlplaneRejected>();
      r != nullptr && r->status >= 400 && r->status <= 499 && !r->code.empty()) {
    std::string message = r->message;
    if (message.empty()) {
      message = std::string(rejected_fallback);
      // The caller's fallback must end with an open parenthesis when append_code is set: "... the
      // feedback (" and code "x" become "... the feedback (x)".
      if (append_code) message += r->code + ")";
    }
    return WriteError(r->status, r->code, message, r->reason);
  }
  return std::nullopt;
}

}  // namespace

Reply ExitSelectionFailure(const base::Error& err) {
  // These two conditions are specific to exit networks and get 501, so they are settled before the
  // refusals shared with feedback.
  if (err.Is(ErrExitNetworkUnavailable)) {
    return WriteError(501, "exit_network_unavailable", "Exit Network is unavailable");
  }
  if (err.Is(ErrExitNetworksUserspace)) {
    return WriteError(501, "exit_network_userspace", err.Message());
  }
  if (auto reply =
          DeviceRefusal(err, "daemon is not managed", "Exit Network selection rejected", false)) {
    return *reply;
  }
  return WriteError(502, "exit_network_selection_failed", "Exit Network selection failed");
}

Reply FeedbackFailure(const base::Error& err) {
  if (auto reply = DeviceRefusal(err, "this device is not signed in",
                                 "Corvane didn't accept the feedback (", true)) {
    return *reply;
  }
  // Reached only for errors DeviceRefusal could not classify. The details go to the log, and the
  // reply carries a fixed text.
  log::Warn("daemon.api.feedback.send_failed", {{"err", err}});
  return WriteError(502, "feedback_send_failed",
                    "couldn't send the feedback to Corvane; try again later");
}

// Accepts 1 to 64 bytes of ASCII letters, digits and four punctuation marks. A space, slash, @ or
// non-ASCII byte anywhere rejects the whole text, which keeps free-form strings out of the
// diagnostics.
bool DiagnosticToken(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

namespace {

// One diagnostics value; the map keeps the keys in alphabetical order.
struct DiagValue {
  // Tells which one of s, i and b holds the value; the other two keep their defaults.
  enum class Kind { kString, kInt, kBool } kind;
  std::string s;
  std::int64_t i = 0;
  bool b = false;
};

}  // namespace

std::string FeedbackDiagnostics(const StateStore& store, const std::vector<NetCheckResult>& relays,
                                const std::optional<ExitNetworkStatus>& exit,
                                base::SystemTime now) {
  std::map<std::string, DiagValue> out;
  const auto put_token = [&](std::string key, std::string_view value) {
    // A value that fails the check is dropped without a trace: its key is missing from the output,
    // not shortened or escaped.
    if (DiagnosticToken(value))
      out[std::move(key)] = {DiagValue::Kind::kString, std::string(value)};
  };
  const auto put_int = [&](std::string key, std::int64_t v) {
    out[std::move(key)] = {DiagValue::Kind::kInt, "", v};
  };
  const auto put_bool = [&](std::string key, bool v) {
    out[std::move(key)] = {DiagValue::Kind::kBool, "", 0, v};
  };

  const StateStore::View v = store.GetView();
  put_token("daemon_version", Version());
  put_token("os_arch", base::BuildArch());
  put_token("connection_status", v.connection.status);
  if (v.connection.mode) put_token("connection_mode", *v.connection.mode);
  if (v.connection.error_code) put_token("connection_error_code", *v.connection.error_code);
  if (v.connection.status == "connected" && v.connection.since) {
    auto d = now - v.connection.since->time;
    // The wall clock may have been set back since the connection began, so a negative age is
    // reported as 0.
    if (d < base::SystemTime::duration::zero()) d = base::SystemTime::duration::zero();
    put_int("connected_seconds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  put_token("controlplane_status", v.controlplane.status);
  put_bool("needs_reauth", v.managed.needs_reauth);
  if (v.managed.mode == "managed") {
    std::int64_t total = 0, online = 0, direct = 0, relayed = 0;
    for (const DeviceNode& d : store.GetDevices()) {
      // The local device is not its own peer. Direct and relayed need not add up to the total,
      // since a device in any other mode counts in neither.
      if (d.is_local_device) continue;
      ++total;
      if (d.is_online) ++online;
      if (d.connection_mode == "direct") ++direct;
      if (d.connection_mode == "relay") ++relayed;
    }
    put_int("peers_total", total);
    put_int("peers_online", online);
    put_int("peers_direct", direct);
    put_int("peers_relayed", relayed);
    put_int("routes", static_cast<std::int64_t>(v.network_settings.routes.size()));
    put_bool("dns_managed", v.network_settings.dns.has_value());
    // No key means the caller supplied no status; false means there is one but it is not active.
    if (exit) put_bool("exit_network_active", exit->status == "active");
    // Without results the key is left out, so a reported 0 means relays were checked and none
    // answered well.
    if (!relays.empty()) {
      std::int64_t reachable = 0;
      for (const NetCheckResult& r : relays) {
        if (!r.ok) continue;
        ++reachable;
        // The region is checked here as well as in put_token, so a round-trip time is never
        // reported without its region. Should several results be marked home, the last one
        // overwrites the others. A time of 12.5 ms is rounded to 13.
        if (r.home && DiagnosticToken(r.region)) {
          put_token("home_relay_region", r.region);
          put_int("home_relay_rtt_ms", static_cast<std::int64_t>(std::round(r.rtt_ms)));
        }
      }
      put_int("relay_regions_reachable", reachable);
    }
  }

  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : out) {
    switch (value.kind) {
      case DiagValue::Kind::kString:
        w.Member(key, value.s);
        break;
      case DiagValue::Kind::kInt:
        w.Member(key, value.i);
        break;
      case DiagValue::Kind::kBool:
        w.Member(key, value.b);
        break;
    }
  }
  w.EndObject();
  return w.str();
}

FeedbackMessage CheckFeedbackMessage(std::string_view message) {
  FeedbackMessage m;
  m.text = std::string(base::TrimSpace(message));
  // The limit applies to characters after trimming, not bytes, so a two-byte letter counts once.
  // Exactly kFeedbackLimit characters still pass, and the trimmed text is returned even with a
  // refusal.
  const std::size_t count = base::RuneCount(m.text);
  if (count == 0) {
    m.refusal = WriteError(400, "invalid_feedback", "the feedback message is empty");
  } else if (count > kFeedbackLimit) {
    m.refusal = WriteError(400, "invalid_feedback",
                           "the feedback message is " + std::to_string(count) +
                               " characters; the limit is " + std::to_string(kFeedbackLimit));
  }
  return m;
}

}  // namespace corvane::daemon
