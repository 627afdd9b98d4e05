/*
 * Turns the enrolment key, login server and hostname into a decision, logs it, and carries the
 * enrolment out. Parsing stops at the first bad value and records a reason, and an enabled spec
 * comes out only when all the checks pass. The retry loop then calls the given enroll operation
 * until it succeeds, meets an error that has a hint, or the context ends. Parsing and logging
 * share one helper that cuts user names and passwords out of URLs.
 */
#include "runtime/autoenroll.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cpurl/cpurl.h"
#include "daemon/errors.h"

namespace corvane::runtime {

namespace log = base::log;

namespace {

// The range in the default branch is inclusive: 0x200a counts as space, while 0x200b does not.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Covers 0 to 31 and 127 to 159. Tab, line feed and 0x85 fall under both tests, so the space test
// matters for 0x20, 0xa0 and the higher code points.
bool IsControl(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

// Whether the key holds white space or control characters anywhere; bytes that are not UTF-8
// are judged one by one.
bool HasSpaceOrControl(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size()) {
    auto [cp, len] = base::DecodeRune(key.substr(i));
    // A zero length would leave i where it is and the loop would not end.
    if (len == 0) len = 1;
    if (IsUnicodeSpace(cp) || IsControl(cp)) return true;
    i += len;
  }
  return false;
}

// Looks at single bytes and accepts ASCII only: "---" fails, and so does a name written wholly in
// non-Latin letters.
bool HasLetterOrDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Scheme and host in lower case, trailing "/" of the path removed.
base::Result<std::string> NormalizeURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  // The message quotes the whole input, including any password, so the caller has to redact it
  // before it is logged.
  if (!parsed) return base::Errorf("parse %q: %s", text, parsed.error().message());
  boost::urls::url u = *parsed;
  u.set_scheme(base::ToLower(u.scheme()));
  // Setting a host on a URL without an authority would add one, hence the check.
  if (u.has_authority()) u.set_encoded_host(base::ToLower(u.encoded_host()));
  // Only trailing slashes go and the letter case stays: "/Api//" becomes "/Api", and "/" becomes
  // empty.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

}  // namespace

std::string RedactURLUserinfo(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t start = scheme_end + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  // The last "@" counts, since a password may contain one itself; an "@" in the path or query lies
  // outside the searched part.
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

// Checks the key, then the server, then the hostname. A missing key is the one refusal that leaves
// err unset, which the logging uses to tell a normal start from a misconfigured one.
AutoEnrollDecision ParseAutoEnrollEnv(std::string_view auth_key, std::string_view login_server,
                                      std::string_view hostname, bool allow_insecure) {
  AutoEnrollDecision d;
  if (auth_key.empty()) {
    d.reason = "no_auth_key";
    return d;
  }
  const std::string_view key = base::TrimSpace(auth_key);
  if (key.empty()) {
    d.reason = "invalid_auth_key";
    d.err = base::Error::New("CORVANE_AUTH_KEY is set but contains only whitespace");
    return d;
  }
  if (HasSpaceOrControl(key)) {
    d.reason = "invalid_auth_key";
    d.err = base::Error::New(
        "CORVANE_AUTH_KEY must contain only the key with no embedded whitespace or control "
        "characters");
    return d;
  }
  std::string_view server = base::TrimSpace(login_server);
  if (server.empty()) server = kDefaultLoginServer;
  if (base::Error err = cpurl::Validate(server, allow_insecure)) {
    d.reason = "invalid_login_server";
    // Validate quotes the URL as given; a password in it must not reach the log.
    const std::string raw = base::Sprintf("%q", server);
    const std::string safe = base::Sprintf("%q", RedactURLUserinfo(server));
    // The two differ only if the URL carried user information. The rebuilt error then keeps just
    // the cleaned text; otherwise the original error is passed on whole.
    if (raw != safe) {
      std::string msg = err.Message();
      for (auto pos = msg.find(raw); pos != std::string::npos; pos = msg.find(raw, pos))
        msg.replace(pos, raw.size(), safe);
      d.err = base::Error::New(msg);
    } else {
      d.err = err;
    }
    return d;
  }
  auto normalized = NormalizeURL(server);
  if (!normalized) {
    d.reason = "invalid_login_server";
    d.err = base::Error::New(RedactURLUserinfo(normalized.error().Message()));
    return d;
  }
  const std::string_view host = base::TrimSpace(hostname);
  // An empty hostname is accepted and passed on as empty.
  if (!host.empty() && !HasLetterOrDigit(host)) {
    d.reason = "invalid_hostname";
    d.err = daemon::ErrInvalidHostname;
    return d;
  }
  d.spec = AutoEnrollSpec{true, std::string(key), *normalized, std::string(host)};
  return d;
}

void LogAutoEnrollDecision(const AutoEnrollDecision& d, std::string_view login_server) {
  if (d.spec.enabled) {
    // The enabled branch logs the URL from the spec; the key is not among the logged fields.
    log::Info("managed.auto_enroll.started", {{"controlplane", d.spec.controlplane_url}});
  } else if (d.err && d.reason == "invalid_login_server") {
    log::Error(
        "managed.auto_enroll.skipped",
        {{"reason", d.reason}, {"controlplane", RedactURLUserinfo(login_server)}, {"err", d.err}});
  } else if (d.err) {
    log::Error("managed.auto_enroll.skipped", {{"reason", d.reason}, {"err", d.err}});
  } else {
    log::Info("managed.auto_enroll.skipped", {{"reason", d.reason}});
  }
}

// An empty result means "try again" to AutoEnroll, so giving an error a hint here also makes it
// end the retries.
std::string AutoEnrollFinalHint(const base::Error& err) {
  if (err.Is(daemon::ErrAccessTokenRejected))
    return "check CORVANE_AUTH_KEY (expired, already used, or invalid) and restart with a fresh "
           "key";
  if (err.Is(daemon::ErrEnrollDeviceBlocked) || err.Is(daemon::ErrDeviceBlocked))
    return "this device is blocked by an admin; unblock it in the Admin Console";
  if (err.Is(daemon::ErrInvalidHostname))
    return "check CORVANE_HOSTNAME (must contain at least one letter or digit) and restart";
  return "";
}

// With the default limits the waits are 2, 4, 8, 16, 32 and then 60 seconds, as 64 is capped. The
// default sleep negates WaitFor to meet SleepFunc's rule that false means the context ended.
void AutoEnroll(const base::Context& ctx, const ContextOp& enroll, const ContextOp& up,
                SleepFunc sleep) {
  if (!sleep) sleep = [](const base::Context& c, base::Duration d) { return !c.WaitFor(d); };
  base::Duration delay = kAutoEnrollFirstRetry;
  for (;;) {
    base::Error err = enroll(ctx);
    if (!err) break;
    if (const std::string hint = AutoEnrollFinalHint(err); !hint.empty()) {
      log::Error("managed.auto_enroll.rejected",
                 {{"action", "stop"}, {"err", err}, {"hint", hint}});
      return;
    }
    // Checked before the warning, so a stopping daemon does not announce a retry that will not
    // happen.
    if (ctx.Done()) return;
    log::Warn("managed.auto_enroll.retrying", {{"err", err}, {"next_retry", delay}});
    if (!sleep(ctx, delay)) return;
    delay = std::min(delay * 2, kAutoEnrollMaxRetry);
  }
  log::Info("managed.auto_enroll.succeeded", {});
  // Runs once, after enrolment has succeeded; a failure is logged and neither up nor the enrolment
  // is repeated.
  if (up) {
    if (base::Error err = up(ctx)) log::Error("managed.auto_enroll.up_failed", {{"err", err}});
  }
}

}  // namespace corvane::runtime
