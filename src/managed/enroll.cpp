// Enrolment: register this device with the control plane on behalf of an account and make
// that account the active one, keeping one WireGuard key per account on the device.

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <string>

#include "agent/errors.h"
#include "agent/state.h"
#include "base/encoding.h"
#include "base/json_read.h"
#include "base/log.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "managed/frame.h"
#include "managed/orchestrator.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

std::string MachineHostname() {
  // The buffer is zeroed and one byte longer than the length handed to gethostname, so a name cut
  // short still ends in a null byte.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Unpadded URL-safe Base64 only: padding or the standard alphabet means it is no token part.
std::optional<std::string> DecodeRawURLBase64(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    // The two URL-safe characters are mapped back to the standard alphabet, since the padded text
    // built here goes to the ordinary decoder.
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Four characters carry three bytes, so a remainder of 1 cannot come from whole bytes. Other
  // lengths are padded: 6 characters gain two "=", 7 gain one.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  auto decoded = base::Base64Decode(s);
  if (!decoded.ok()) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// Only the middle of three dot-separated parts is decoded; the first and last are not looked at
// here. Whatever fails on the way returns the default claims, and is_token is set only once the
// payload has parsed as a JSON object. A claim of the wrong type is left empty without rejecting
// the rest.
TokenClaims ReadTokenClaims(std::string_view credential) {
  TokenClaims claims;
  const auto first = credential.find('.');
  if (first == std::string_view::npos) return claims;
  const auto second = credential.find('.', first + 1);
  if (second == std::string_view::npos) return claims;
  // A third dot means too many parts: "a.b.c" goes on, while "a.b" and "a.b.c.d" both give the
  // default claims.
  if (credential.find('.', second + 1) != std::string_view::npos) return claims;
  auto payload = DecodeRawURLBase64(credential.substr(first + 1, second - first - 1));
  if (!payload) return claims;
  auto parsed = base::ParseJson(*payload);
  if (!parsed.ok() || !parsed->is_object()) return claims;
  const boost::json::object& o = parsed->as_object();
  claims.is_token = true;
  if (auto it = o.find("sub"); it != o.end() && it->value().is_string())
    claims.sub = std::string(it->value().as_string());
  if (auto it = o.find("tid"); it != o.end() && it->value().is_string())
    claims.tid = std::string(it->value().as_string());
  if (auto it = o.find("amr"); it != o.end() && it->value().is_array()) {
    for (const auto& v : it->value().as_array()) {
      // Entries that are not strings are skipped. If none remain, Enroll sees an empty list and
      // records no sign-in time.
      if (v.is_string()) claims.amr.emplace_back(v.as_string());
    }
  }
  return claims;
}

base::Error EnrollError(const base::Error& err) {
  // A registration names its own two refusals; the rest read as for a running device.
  if (err.Is(agent::ErrDeviceTokenInvalid)) return daemon::ErrAccessTokenRejected;
  if (err.Is(agent::ErrBlockedByAdministrator)) return daemon::ErrEnrollDeviceBlocked;
  return ControlplaneFailure(err);
}

// A failed load does not stop the save: the set starts empty and replaces what was on disk. An
// empty account or key adds no entry, but the set is still written.
base::Error RememberDeviceKey(const std::string& state_dir, std::string_view account,
                              std::string_view key) {
  agent::DeviceKeys keys;
  if (auto loaded = agent::LoadDeviceKeys(state_dir); loaded.ok()) {
    keys = std::move(*loaded);
  } else {
    log::Warn("managed.device_key.load_failed", {{"action", "rewrite"}, {"err", loaded.error()}});
  }
  if (!account.empty() && !key.empty()) keys.Set(account, key);
  return keys.Save(state_dir);
}

// Unlike RememberDeviceKey, a failed load is returned and nothing is written, so a removal cannot
// wipe the keys of other accounts. An empty account has no entry and counts as success.
base::Error ForgetDeviceKey(const std::string& state_dir, std::string_view account) {
  if (account.empty()) return {};
  auto loaded = agent::LoadDeviceKeys(state_dir);
  if (!loaded.ok()) return loaded.error();
  loaded->Remove(account);
  return loaded->Save(state_dir);
}

// Registers first and changes the active state last: until CommitEnrollment runs, a failure leaves
// the saved state and the running generation's settings as they were. The hostname and control
// plane checks come before a key is chosen or a request is sent.
base::Error ManagedOrchestrator::Enroll(const base::Context& ctx, std::string_view credential,
                                        std::string_view controlplane_url,
                                        std::string_view hostname) {
  if (!hostname.empty() && SanitizeHostnameLabel(hostname).empty())
    return daemon::ErrInvalidHostname;
  if (ControlplaneMismatch(controlplane_url)) return daemon::ErrControlplaneMismatch;

  const TokenClaims claims = ReadTokenClaims(credential);
  // A credential that is not a readable token gives an empty account. The member profile and the
  // per-account key memory are then skipped, and CommitEnrollment compares device ids as well.
  const std::string account = claims.sub;
  const std::optional<agent::State> stored = SignedInState(account);
  auto choice = LoadOrGeneratePrivateKey(stored, account);
  if (!choice.ok()) return choice.error();
  bool reused = choice->reused;
  wireguard::keys::PrivateKey key = choice->key;

  // Registering this device again replaces its token at the control plane at once; until
  // the commit brings the new token, the running generation's 401s wait for it.
  const agent::TokenReplacement replacing = ExpectTokenReplacement(account);
  auto client = NewAgentClient(std::string(controlplane_url), "", "");
  auto reg = RegisterWithKey(ctx, *client, credential, hostname, key);
  // Only a reused key is worth replacing; with a newly generated one the conflict goes straight to
  // EnrollError. The retry happens once, and a failure to forget the old key does not prevent it.
  if (!reg.ok() && reg.error().Is(agent::ErrPublicKeyInUse) && reused) {
    // The remembered key now belongs to another account: one more try with a new key.
    if (base::Error err = ForgetDeviceKey(state_dir_, account)) {
      log::Warn("managed.device_key.delete_failed",
                {{"reason", "public_key_conflict"}, {"err", err}});
    }
    auto fresh = wireguard::keys::GenerateKey();
    if (!fresh.ok()) return fresh.error();
    key = *fresh;
    // Clearing this makes ReenrollInPlaceLocked refuse, so the commit goes on to resume with the
    // new key instead of only swapping the token.
    reused = false;
    reg = RegisterWithKey(ctx, *client, credential, hostname, key);
  }
  if (!reg.ok()) return EnrollError(reg.error());

  std::optional<agent::TimePoint> sign_in;
  bool mfa = false;
  // A token that lists authentication methods counts as a sign-in at this moment. For example,
  // ["pwd","mfa"] sets both the time and mfa, ["pwd"] sets the time alone, and an empty list sets
  // neither.
  if (!claims.amr.empty()) {
    sign_in = std::chrono::system_clock::now();
    mfa = std::find(claims.amr.begin(), claims.amr.end(), "mfa") != claims.amr.end();
  }

  agent::State state;
  state.controlplane_url = std::string(controlplane_url);
  state.device_id = reg->device_id;
  state.device_token = reg->device_token;
  state.token_expires_at = reg->device_token_expires_at;
  state.overlay_ipv4 = reg->overlay_ipv4;
  state.tenant_id = reg->tenant_id;
  state.tenant_slug = reg->tenant_slug;
  state.tenant_name = reg->tenant_name;
  state.private_key = key.Base64();
  state.account = account;
  if (!account.empty()) {
    if (reg->tenant_id.empty()) {
      state.tenant_id = claims.tid;
      // The stored slug and name describe the stored tenant, so they are carried over only when
      // the token names that same tenant.
      if (stored && stored->tenant_id == claims.tid) {
        state.tenant_slug = stored->tenant_slug;
        state.tenant_name = stored->tenant_name;
      }
    }
    // The stored email goes in before LabelAccount runs, so it survives when the profile cannot be
    // fetched.
    if (stored) state.email = stored->email;
    LabelAccount(ctx, *client, credential, state);
    // The control plane has already accepted the key, so a failed save is only logged. The key
    // still reaches the saved state through state.private_key.
    if (base::Error err = RememberDeviceKey(state_dir_, account, state.private_key)) {
      log::Warn("managed.device_key.save_failed",
                {{"impact", "new_device_next_sign_in"}, {"err", err}});
    }
  }
  return CommitEnrollment(state, reused, sign_in, mfa, controlplane_url);
}

// The result is empty unless the active client runs for this same account, so signing in to
// another account leaves that client's handling of 401s alone.
agent::TokenReplacement ManagedOrchestrator::ExpectTokenReplacement(std::string_view account) {
  std::lock_guard lk(mu_);
  if (!active_ || !client_ || account_ != account) return {};
  return agent::TokenReplacement(client_);
}

// There is a mismatch only while a generation is active with a known URL. The comparison is
// textual, so a trailing slash alone makes two URLs differ.
bool ManagedOrchestrator::ControlplaneMismatch(std::string_view controlplane_url) const {
  std::lock_guard lk(mu_);
  return active_ && !controlplane_url_.empty() && controlplane_url_ != controlplane_url;
}

base::Result<agent::RegisterResponse> ManagedOrchestrator::RegisterWithKey(
    const base::Context& ctx, agent::Client& client, std::string_view credential,
    std::string_view hostname, const wireguard::keys::PrivateKey& key) {
  auto pub = key.Public();
  if (!pub.ok()) return pub.error();
  // The public key is one of the inputs to the name, so the name is worked out on each call and
  // not carried over from a first attempt with another key.
  const std::string name = RegistrationHostname(hostname, MachineHostname(), *pub);
  return client.Register(ctx, credential, "", client_version_, name, name, *pub);
}

// Labels are optional: the call waits at most five seconds, and a failure leaves the state as the
// caller filled it. Empty tenant fields in the profile do not erase known ones.
void ManagedOrchestrator::LabelAccount(const base::Context& ctx, agent::Client& client,
                                       std::string_view credential, agent::State& state) {
  auto [profile_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto profile = client.MemberProfile(profile_ctx, credential);
  cancel();
  if (!profile.ok()) {
    log::Warn("managed.member_profile.fetch_failed",
              {{"fallback", "existing_labels"}, {"err", profile.error()}});
    return;
  }
  if (!profile->tenant_id.empty()) state.tenant_id = profile->tenant_id;
  if (!profile->tenant_slug.empty()) state.tenant_slug = profile->tenant_slug;
  if (!profile->tenant_name.empty()) state.tenant_name = profile->tenant_name;
  // The email is taken as it comes, so an empty one in a fetched profile replaces the stored one.
  state.email = profile->email;
}

// Runs under resume_mu_, with mu_ taken inside it for short stretches; keep that order to avoid a
// deadlock. Re-enrolling the same identity updates or resumes it, while a different one goes
// through ReplaceActiveLocked.
base::Error ManagedOrchestrator::CommitEnrollment(const agent::State& state, bool reused,
                                                  std::optional<agent::TimePoint> sign_in, bool mfa,
                                                  std::string_view controlplane_url) {
  std::function<void()> follow_up;
  base::Error result;
  {
    std::lock_guard resume(resume_mu_);
    // Checked again here: two enrolments to different control planes may both have passed
    // the first test before either committed.
    if (ControlplaneMismatch(controlplane_url)) return daemon::ErrControlplaneMismatch;
    const std::optional<agent::State> active = LoadActiveState();
    // Two empty accounts are equal as text but say nothing about identity, so the device ids must
    // match too: with ids "a" and "b" the active state is replaced.
    const bool same = active && active->account == state.account &&
                      (!state.account.empty() || active->device_id == state.device_id);
    const auto note_sign_in = [&] {
      if (!sign_in) return;
      std::lock_guard lk(mu_);
      pending_user_auth_ = sign_in;
      pending_mfa_ = mfa;
    };
    if (same) {
      // Saving comes first, so an error here returns before parked duplicates are dropped, the
      // sign-in is noted or the running generation is touched.
      if (base::Error err = agent::SaveState(state_dir_, state)) return err;
      DropParkedDuplicates(state);
      // Must precede ReenrollInPlaceLocked, which passes the pending sign-in on to the client.
      note_sign_in();
      if (!ReenrollInPlaceLocked(state, reused)) ResumeLocked(state);
      PublishProfiles();
      return {};
    }
    auto replaced = ReplaceActiveLocked(active, [&]() -> base::Result<agent::State> {
      if (base::Error err = agent::SaveState(state_dir_, state)) return err;
      DropParkedDuplicates(state);
      note_sign_in();
      return state;
    });
    follow_up = std::move(replaced.first);
    result = std::move(replaced.second);
  }
  // Called after the block has released resume_mu_, so the follow-up does not run under that lock.
  if (follow_up) follow_up();
  return result;
}

// The caller holds resume_mu_. A false result means nothing was changed and the caller must resume
// instead. The swap needs a live generation with the same key, control plane, device and account,
// since only the token and its expiry are replaced.
bool ManagedOrchestrator::ReenrollInPlaceLocked(const agent::State& state, bool reused) {
  {
    std::lock_guard lk(mu_);
    if (!active_ || !reused || !gen_ctx_.CanEnd() || gen_ctx_.Done() ||
        controlplane_url_ != state.controlplane_url || device_id_ != state.device_id ||
        account_ != state.account) {
      return false;
    }
    device_token_ = state.device_token;
    if (client_) {
      client_->SetDeviceToken(state.device_token);
      client_->SetDeviceTokenExpiresAt(state.token_expires_at);
      // The pending sign-in is handed over once and then cleared. Without a client it stays
      // pending.
      if (pending_user_auth_) {
        client_->NoteUserAuthentication(*pending_user_auth_, pending_mfa_);
        pending_user_auth_.reset();
        pending_mfa_ = false;
      }
    }
  }
  log::Info("managed.enroll.applied", {{"reason", "same_device"}, {"device_id", state.device_id}});
  // The frame source holds its own copy of the token and is updated after mu_ has been released.
  frames_->SetDeviceToken(state.device_token);
  return true;
}

}  // namespace corvane::managed
