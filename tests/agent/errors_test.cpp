/*
 * Checks how reply bodies from the control plane become errors that callers can match with Is and
 * As, and how claims are read from an access token. The error tests pass JSON text, or a code with
 * a reason, to the converters and compare both the identity of the error and its exact text. The
 * claim tests build tokens with the Token helper and expect an empty string for a token that can't
 * be read.
 */
#include "agent/errors.h"

#include <gtest/gtest.h>

#include "agent/claims.h"
#include "base/encoding.h"
#include "base/format.h"

namespace corvane::agent {
namespace {

TEST(Errors, Unauthorized) {
  // Text after the JSON object does not stop the code from being read.
  base::Error owner = UnauthorizedError(R"({"code":"device_owner_disabled"}
<trailing>)");
  // The more specific error also matches the general one, so a caller that only tests for an
  // invalid token still catches a disabled owner.
  EXPECT_TRUE(owner.Is(ErrDeviceOwnerDisabled));
  EXPECT_TRUE(owner.Is(ErrDeviceTokenInvalid));
  EXPECT_EQ(owner.Message(), "device owner disabled: device token invalid or expired");
  // An empty body, text that is not JSON, an unknown code and a code of the wrong type each fall
  // back to the general error.
  for (const char* body : {"", "not json", R"({"code":"expired"})", R"({"code":7})"}) {
    base::Error e = UnauthorizedError(body);
    EXPECT_TRUE(e.Is(ErrDeviceTokenInvalid)) << body;
    EXPECT_FALSE(e.Is(ErrDeviceOwnerDisabled)) << body;
  }
}

TEST(Errors, SignInPolicy) {
  base::Error e =
      LifecycleErrorFromBody(R"({"code":"sign_in_policy_denied","reason":"mfa_required"})");
  EXPECT_EQ(e.Message(), "sign-in policy denied: mfa_required");
  EXPECT_TRUE(e.Is(ErrSignInPolicyDenied));
  // The reason is found through a wrapping error too, so callers may add context with %w before
  // asking for it.
  EXPECT_EQ(SignInPolicyReason(base::Errorf("netmap: %w", e)), "mfa_required");
  EXPECT_TRUE(SignInPolicyRequiresReauth(SignInPolicyReason(e)));
  EXPECT_FALSE(SignInPolicyRequiresReauth("device_posture_unmet"));
  // An empty reason asks for a new sign-in, while an unmet device posture does not.
  EXPECT_TRUE(SignInPolicyRequiresReauth(""));
  EXPECT_TRUE(SignInPolicyRequiresReauth("authentication_expired"));
  EXPECT_EQ(SignInPolicyDenied("").Message(), "sign-in policy denied");
  EXPECT_EQ(SignInPolicyReason(ErrBlockedByAdministrator), "");
}

TEST(Errors, ForbiddenCodes) {
  EXPECT_EQ(ForbiddenLifecycleError("device_blocked", ""), ErrBlockedByAdministrator);
  EXPECT_EQ(ForbiddenLifecycleError("tenant_suspended", ""), ErrTenantSuspendedByService);
  // An unknown code, like a body that is not JSON, gives an empty error, which tests as false.
  EXPECT_FALSE(ForbiddenLifecycleError("forbidden", ""));
  EXPECT_FALSE(LifecycleErrorFromBody("<html>"));
}

TEST(Errors, ControlplaneErrorText) {
  struct Case {
    ControlplaneError e;
    const char* text;
  } cases[] = {
      {{500, "internal", "boom", "", {}}, "controlplane 500 internal: boom"},
      {{500, "internal", "", "", {}}, "controlplane 500 internal"},
      {{500, "", "message without code", "", {}}, "controlplane 500"},
  };
  for (const Case& c : cases) {
    base::Error err = MakeControlplaneError(c.e);
    EXPECT_EQ(err.Message(), c.text);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(err.As<ControlplaneError>(), nullptr);
    EXPECT_EQ(err.As<ControlplaneError>()->status, 500);
  }
}

// Builds a three-part token with the payload in unpadded URL-safe Base64. The last part is the
// plain text "sig", so these tests need readers that do not check a signature. With pad set, the
// trailing "=" stays, which Unreadable uses as a bad form.
std::string Token(std::string_view payload, bool pad = false) {
  std::string b = base::Base64Encode(payload);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad)
    while (!b.empty() && b.back() == '=') b.pop_back();
  return "eyJhbGciOiJub25lIn0." + b + ".sig";
}

TEST(Claims, Readers) {
  const std::string t = Token(R"({"sub":"user-1","tid":"tenant-9","amr":["pwd"]})");
  EXPECT_EQ(AccessTokenSubject(t), "user-1");
  EXPECT_EQ(AccessTokenTenantID(t), "tenant-9");
  // The first value tells whether any method is listed, the second whether "mfa" is among them.
  // The match is case-sensitive: "MFA" gives true, false.
  EXPECT_EQ(AccessTokenAuthMethods(t), std::make_pair(true, false));
  EXPECT_EQ(AccessTokenAuthMethods(Token(R"({"amr":["mfa","pwd"]})")), std::make_pair(true, true));
  EXPECT_EQ(AccessTokenAuthMethods(Token(R"({"amr":[]})")), std::make_pair(false, false));
  EXPECT_EQ(AccessTokenAuthMethods(Token(R"({"sub":"x"})")), std::make_pair(false, false));
  EXPECT_EQ(AccessTokenAuthMethods(Token(R"({"amr":["MFA"]})")), std::make_pair(true, false));
}

TEST(Claims, Unreadable) {
  const std::string payload = R"({"sub":"u"})";  // 11 bytes: Base64 needs padding
  EXPECT_EQ(AccessTokenSubject(Token(payload)), "u");
  // In order: padding kept, two parts, four parts, a "!" inside the Base64, a subject that is a
  // number, and a payload that is not JSON.
  const std::string bad[] = {
      Token(payload, /*pad=*/true),
      "a.b",
      Token(payload) + ".extra",
      "a." + Token(payload).substr(Token(payload).find('.') + 1, 10) + "!.c",
      Token(R"({"sub":1})"),
      Token("not json"),
  };
  for (const std::string& t : bad) EXPECT_EQ(AccessTokenSubject(t), "") << t;
}

}  // namespace
}  // namespace corvane::agent
