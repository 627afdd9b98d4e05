/*
 * Checks the values the app's models derive from their state: flags, titles and sentences,
 * identifiers, and the choice of software update. Most tests build a state directly, often from a
 * table, and compare what its methods return, so they need no setup and can run in any order. The
 * update test at the end does depend on the order of its calls, because the attempt log keeps its
 * count in preferences from one call to the next. The last two tests stand outside the models'
 * namespace and bring in its names themselves.
 */
#include <gtest/gtest.h>

#include "app/models/account.h"
#include "app/models/network.h"
#include "app/models/states.h"
#include "app/models/terminal.h"
#include "app/models/update.h"
#include "app/preferences.h"

namespace corvane::app::models {
namespace {

// Automatic connecting is allowed from idle and disconnected only; an error blocks it, even one
// without a message. The flags are not the whole state: idle and disconnected agree in all three
// and are still unequal, and the connect mode and the error text count in comparisons too.
TEST(ConnectionState, DerivedFlagsAndEquality) {
  struct Case {
    ConnectionState state;
    bool connected, connecting, auto_connect;
  } cases[] = {
      {ConnectionState::Idle(), false, false, true},
      {ConnectionState::Disconnected(), false, false, true},
      {ConnectionState::Connecting(ConnectMode::kRelay), false, true, false},
      {ConnectionState::Connected(ConnectMode::kP2p), true, false, false},
      {ConnectionState::Error(""), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.IsConnected(), c.connected);
    EXPECT_EQ(c.state.IsConnecting(), c.connecting);
    EXPECT_EQ(c.state.AllowsAutoConnect(), c.auto_connect);
  }
  EXPECT_NE(ConnectionState::Connected(ConnectMode::kP2p),
            ConnectionState::Connected(ConnectMode::kRelay));
  EXPECT_NE(ConnectionState::Idle(), ConnectionState::Disconnected());
  EXPECT_NE(ConnectionState::Error("a"), ConnectionState::Error("b"));
}

TEST(AccountState, AuthenticatedAndUser) {
  UserInfo user;
  user.subject = "sub";
  EXPECT_TRUE(AccountState::SignedIn(user).IsAuthenticated());
  EXPECT_TRUE(AccountState::TokenRefreshing(user).IsAuthenticated());
  // An expired token ends authentication but keeps the user, so the account can still be shown.
  // Refreshing, in contrast, counts as authenticated.
  EXPECT_FALSE(AccountState::TokenExpired(user).IsAuthenticated());
  EXPECT_EQ(AccountState::TokenExpired(user).User(), user);
  EXPECT_FALSE(AccountState::SigningIn().IsAuthenticated());
  EXPECT_FALSE(AccountState::SignedOut().User());
  EXPECT_NE(AccountState::SignedIn(user), AccountState::TokenRefreshing(user));
  UserInfo other = user;
  // The user is compared field by field, down to the picture. A new picture alone makes two
  // signed-in states differ.
  other.picture = "https://x.test/p.png";
  EXPECT_NE(AccountState::SignedIn(user), AccountState::SignedIn(other));
}

TEST(AuthFailure, SignInPolicyWordsAndMessages) {
  using K = AuthFailure::Kind;
  // Words match exactly: upper case or a trailing space gives no failure kind at all. Several
  // different device rules fold into the one kind for a device that does not meet the policy.
  std::pair<const char*, std::optional<K>> words[] = {
      {"mfa_required", K::kMfaRequired},
      {"authentication_expired", K::kAuthenticationExpired},
      {"os_not_approved", K::kDeviceDoesNotMeetPolicy},
      {"trusted_profile_required", K::kDeviceDoesNotMeetPolicy},
      {"custom_device_requirement_unmet", K::kDeviceDoesNotMeetPolicy},
      {"device_posture_unmet", K::kDeviceDoesNotMeetPolicy},
      {"MFA_REQUIRED", std::nullopt},
      {"mfa_required ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [word, want] : words) {
    auto got = AuthFailure::FromSignInPolicy(word);
    // Only the kind is compared. An unknown word yields an empty optional on both sides, and the
    // word is printed when a case fails.
    EXPECT_EQ(got ? std::optional<K>(got->kind) : std::nullopt, want) << word;
  }
  // A message that came with the failure is shown as it is. With an empty one, the text is fixed
  // by the kind.
  EXPECT_EQ((AuthFailure{K::kExchangeFailed, "bad code"}).Message(), "bad code");
  EXPECT_EQ((AuthFailure{K::kKeychainWriteFailed, ""}).Message(),
            "Couldn't save to the keyring, so sign-in didn't finish. Check that the keyring "
            "is running and unlocked.");
  EXPECT_EQ((AuthFailure{K::kDeviceDoesNotMeetPolicy, ""}).Message(),
            "Your OS or device settings don't meet the requirements. Signing in again won't "
            "help.");
}

TEST(SystemExtensionState, Gates) {
  using K = SystemExtensionState::Kind;
  EXPECT_TRUE((SystemExtensionState{K::kFailed, "x"}).NeedsUser());
  EXPECT_FALSE((SystemExtensionState{K::kFailed, "x"}).AllowsConnecting());
  EXPECT_FALSE((SystemExtensionState{K::kActivating, ""}).NeedsUser());
  EXPECT_TRUE((SystemExtensionState{K::kActive, ""}).AllowsConnecting());
}

TEST(Names, ShortHostnameAndProfileTitle) {
  // The suffix is cut without regard to case, but only at the very end and only if something is
  // left. That is why ".local" stays whole, and so does "x.local." with its final dot.
  std::pair<const char*, const char*> names[] = {
      {"Studio-Mac.local", "Studio-Mac"},     {"My.LOCAL", "My"},       {".local", ".local"},
      {"box.localdomain", "box.localdomain"}, {"x.local.", "x.local."}, {"", ""},
  };
  for (auto [in, want] : names) EXPECT_EQ(ShortHostname(in), want) << in;

  // The fields are filled from the weakest source to the strongest: id, e-mail, slug, name. Each
  // one set takes the title over from the one before.
  AccountProfile p;
  p.id = "p1";
  EXPECT_EQ(p.Title(), "p1");
  p.email = "a@x.test";
  EXPECT_EQ(p.Title(), "a@x.test");
  p.tenant_slug = "acme";
  EXPECT_EQ(p.Title(), "acme");
  p.tenant_name = "Acme Inc";
  EXPECT_EQ(p.Title(), "Acme Inc");
}

TEST(Ids, ConnectionAndTrafficIdentities) {
  ConnectionEntry c;
  c.proto = "tcp";
  c.local_port = 51234;
  c.remote_addr = "100.64.0.7";
  c.remote_port = 22;
  EXPECT_EQ(c.Id(), "tcp-51234-100.64.0.7-22");
  // The local address enters the id only when it is set, so the same connection has another id
  // once the address is filled in.
  c.local_addr = "100.64.0.2";
  EXPECT_EQ(c.Id(), "tcp-100.64.0.2-51234-100.64.0.7-22");
  AppTrafficEntry t;
  t.app_bundle_id = "com.example.mail";
  t.proto = 6;
  t.remote_addr = "192.0.2.10";
  t.remote_port = 993;
  EXPECT_EQ(t.Id(), "com.example.mail-6-192.0.2.10-993");
}

}  // namespace
}  // namespace corvane::app::models

TEST(TerminalState, TextsSentencesAndPeerLine) {
  using corvane::app::models::Sentence;
  using corvane::app::models::StatusSummary;
  using corvane::app::models::TerminalState;
  using corvane::app::models::UpdateRequirement;
  using K = TerminalState::Kind;
  TerminalState update{K::kUpdateRequired, "", UpdateRequirement{"2.4.0", "2.3.1", {}}};
  EXPECT_EQ(update.Detail(), "Corvane requires version 2.4.0 or newer. You're on 2.3.1.");
  EXPECT_EQ(update.ActionTitle(), "Download Update");
  // Some kinds share one image, so the image alone does not identify the state; the title does.
  EXPECT_EQ(TerminalState::Of(K::kDeviceLimitReached).SystemImage(),
            TerminalState::Of(K::kPolicyDevice).SystemImage());
  EXPECT_EQ(TerminalState::Of(K::kSigningIn).SystemImage(),
            TerminalState::Of(K::kSignedOut).SystemImage());
  EXPECT_EQ(TerminalState::Of(K::kSigningIn).Tagline(), "Waiting for your browser\u2026");
  EXPECT_FALSE(TerminalState::Of(K::kSignedOut).IsFailure());
  EXPECT_TRUE(TerminalState::Of(K::kBlocked).IsFailure());
  EXPECT_EQ(TerminalState::Of(K::kBlocked).ContactSentence(),
            "Contact your admin to get access back.");
  // Not each failure sends the user to an admin. A failed sign-in has no contact sentence.
  EXPECT_EQ(TerminalState::Of(K::kSignInFailed).ContactSentence(), std::nullopt);
  // A full stop is added when the text lacks closing punctuation. An exclamation mark is enough to
  // prevent it, but an ellipsis is not, and an empty text becomes a lone full stop.
  EXPECT_EQ((TerminalState{K::kSignInFailed, "no luck", {}}).DetailSentence(), "no luck.");
  EXPECT_EQ(Sentence("Stop!"), "Stop!");
  EXPECT_EQ(Sentence(""), ".");
  EXPECT_EQ(Sentence("wait\u2026"), "wait\u2026.");
  // The position in this array is the numeric value of the kind, so the titles must stay in the
  // order of the enum. A kind inserted in the middle shifts each title after it.
  const char* titles[] = {"Update Corvane to connect",
                          "This network is at its device limit",
                          "Sign-in failed",
                          "An admin blocked this device",
                          "Corvane suspended this network",
                          "An admin disabled your account",
                          "Service unavailable",
                          "Finish MFA to connect",
                          "This device doesn't meet the sign-in policy",
                          "Session expired",
                          "Finish signing in in your browser",
                          "Sign in to see your network"};
  // The bound is written out by hand and has to grow together with the array and the enum.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(TerminalState::Of(static_cast<K>(i)).Title(), titles[i]);
  }
  // A side with no peers is left out with its comma. With none on either side there is no line at
  // all, not a line of zeros.
  EXPECT_EQ(StatusSummary::PeerLine(3, 1), "3 direct, 1 relayed");
  EXPECT_EQ(StatusSummary::PeerLine(0, 2), "2 relayed");
  EXPECT_EQ(StatusSummary::PeerLine(1, 0), "1 direct");
  EXPECT_EQ(StatusSummary::PeerLine(0, 0), std::nullopt);
  // Error code 3 replaces the given message with advice of its own; without a code the message is
  // passed on.
  EXPECT_EQ(corvane::app::models::SystemExtensionState::Failure(3, "x").message,
            "Reinstall Corvane from its package, then open it again.");
  EXPECT_EQ(corvane::app::models::SystemExtensionState::Failure(std::nullopt, "boom").message,
            "boom");
}

TEST(Updates, StatesVersionsAndAttemptLog) {
  using namespace corvane::app::models;
  UpdatePackage pkg{"2.5.0", "https://updates.test/c.deb", "ab"};
  // The result's third value, "2.4", does not reach the state, which carries just the kind and the
  // package.
  EXPECT_EQ(SoftwareUpdateState::From({UpdateCheckResult::Kind::kUpdateRequired, pkg, "2.4"}),
            (SoftwareUpdateState{SoftwareUpdateState::Kind::kRequired, pkg}));
  EXPECT_EQ(SoftwareUpdateState::From({}).Package(), std::nullopt);
  UpdateDownloadState verifying{UpdateDownloadState::Kind::kVerifying, pkg};
  EXPECT_TRUE(verifying.IsBusy());
  EXPECT_TRUE(verifying.IsVerifying());
  EXPECT_EQ(UpdateDownloadState{}.Package(), std::nullopt);
  EXPECT_GT(CompareVersions("2.10", "2.9"), 0);
  // The text that runs out first is the lower, as the update feed's versions compare.
  EXPECT_LT(CompareVersions("2.4", "2.4.0"), 0);
  // Leading zeros do not count, so 04 and 4 are the same part.
  EXPECT_EQ(CompareVersions("2.04", "2.4"), 0);
  EXPECT_LT(CompareVersions("2.3.1", "2.4.0"), 0);

  corvane::app::MemoryPreferences prefs;
  UpdateAttemptLog log(&prefs);
  log.Record("2.5.0");
  log.Record("2.5.0");
  EXPECT_EQ(log.Attempts("2.5.0"), 2);
  EXPECT_EQ(log.Attempts("2.6.0"), 0);
  // Another version starts its own count at 1 and does not go on from the two attempts recorded
  // before.
  log.Record("2.6.0");
  EXPECT_EQ(log.Attempts("2.6.0"), 1);
  log.ClearIfReached("2.5.9");  // not reached: kept
  EXPECT_EQ(log.Attempts("2.6.0"), 1);
  // Reaching the recorded version clears the log. The stored version key is removed altogether,
  // not set to an empty text.
  log.ClearIfReached("2.6.0");
  EXPECT_EQ(log.Attempts("2.6.0"), 0);
  EXPECT_FALSE(prefs.Get(UpdateAttemptLog::kVersionKey).has_value());
}
