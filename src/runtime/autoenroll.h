#pragma once
// Enrolment from the environment: a daemon started with CORVANE_AUTH_KEY and no stored account
// registers itself with the control plane, retrying with a growing delay until it succeeds,
// fails for good, or the daemon stops.
//
//   auto d = ParseAutoEnrollEnv(key, getenv("CORVANE_LOGIN_SERVER"), ..., InsecureAllowed());
//   LogAutoEnrollDecision(d, getenv("CORVANE_LOGIN_SERVER"));
//   if (d.spec.enabled) tasks.SpawnThread([=](base::Context c) { AutoEnroll(c, enroll, up); });

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::runtime {

// The login server when CORVANE_LOGIN_SERVER is empty: a development control plane here.
inline constexpr std::string_view kDefaultLoginServer = "http://localhost:8080";

struct AutoEnrollSpec {
  bool enabled = false;
  std::string auth_key;          // trimmed
  std::string controlplane_url;  // normalised
  std::string hostname;          // trimmed; may be empty
};

struct AutoEnrollDecision {
  AutoEnrollSpec spec;
  // "no_auth_key", "invalid_auth_key", "invalid_login_server", "invalid_hostname"; empty when
  // enabled.
  std::string reason;
  base::Error err;
};

AutoEnrollDecision ParseAutoEnrollEnv(std::string_view auth_key, std::string_view login_server,
                                      std::string_view hostname, bool allow_insecure);

// text with any user:password@ of a URL's authority removed, for logs and error texts.
std::string RedactURLUserinfo(std::string_view text);

// Logs the decision as the daemon does ("managed.auto_enroll.started" or ".skipped");
// login_server is the variable's value as read. Never logs the key.
void LogAutoEnrollDecision(const AutoEnrollDecision& decision, std::string_view login_server);

using ContextOp = std::function<base::Error(const base::Context&)>;
// Waits d or until ctx ends; false when ctx ended.
using SleepFunc = std::function<bool(const base::Context&, base::Duration)>;

// The retry delays: 2 s doubling to at most 60 s.
inline constexpr base::Duration kAutoEnrollFirstRetry = std::chrono::seconds(2);
inline constexpr base::Duration kAutoEnrollMaxRetry = std::chrono::seconds(60);

// The hint for a final enrolment failure; empty when err is not final.
std::string AutoEnrollFinalHint(const base::Error& err);

// Calls enroll until it succeeds (then up, when given), fails finally, or ctx ends. Blocks:
// run it on a thread of its own. sleep defaults to the real clock.
void AutoEnroll(const base::Context& ctx, const ContextOp& enroll, const ContextOp& up,
                SleepFunc sleep = nullptr);

}  // namespace corvane::runtime
