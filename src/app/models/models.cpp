/*
 * Turns the states, failures, profiles and connection records of the app into the texts and keys
 * that identify them to the user or to a map. Names are chosen by fallback: the first non-empty
 * candidate wins and an identifier comes last. Nothing here keeps state; each result is computed
 * from the record at hand.
 */
#include <cctype>
#include <charconv>

#include "app/models/account.h"
#include "app/models/network.h"
#include "app/models/platform_words.h"
#include "app/models/states.h"
#include "app/text/text.h"

namespace corvane::app::models {

SystemExtensionState SystemExtensionState::Failure(std::optional<int> framework_code,
                                                   std::string description) {
  // Code 3 alone swaps the given description for fixed advice; another code, or none, keeps the
  // description.
  if (framework_code == 3) {
    return {Kind::kFailed, std::string(words::kMoveToInstallFolder)};
  }
  return {Kind::kFailed, std::move(description)};
}

// Two kinds show the text carried in detail; the others have fixed sentences, which is why
// FromSignInPolicy can leave detail empty.
std::string AuthFailure::Message() const {
  switch (kind) {
    case Kind::kExchangeFailed:
    case Kind::kDeviceLimitReached:
      return detail;
    case Kind::kDeviceBlocked:
      return "An admin blocked this device";
    case Kind::kMfaRequired:
      return "Finish verification, then sign in";
    case Kind::kAuthenticationExpired:
      return "Sign in again to continue";
    case Kind::kDeviceDoesNotMeetPolicy:
      return "Your OS or device settings don't meet the requirements. Signing in again won't "
             "help.";
    case Kind::kKeychainWriteFailed:
      // The keyring is the Secret Service (the token store's only home).
      return "Couldn't save to the " + std::string(words::kKeyring) +
             ", so sign-in didn't finish. Check that the " + std::string(words::kKeyring) +
             " is running and unlocked.";
  }
  return detail;
}

// Four different reasons fold into the one policy failure, since the user gets the same message
// for each. A reason not listed gives none, leaving the caller to decide.
std::optional<AuthFailure> AuthFailure::FromSignInPolicy(std::string_view reason) {
  if (reason == "mfa_required") return AuthFailure{Kind::kMfaRequired, ""};
  if (reason == "authentication_expired") return AuthFailure{Kind::kAuthenticationExpired, ""};
  if (reason == "os_not_approved" || reason == "trusted_profile_required" ||
      reason == "custom_device_requirement_unmet" || reason == "device_posture_unmet") {
    return AuthFailure{Kind::kDeviceDoesNotMeetPolicy, ""};
  }
  return std::nullopt;
}

// Returns a reference into this profile, so it must not outlive the profile or be kept across a
// change to it. With the three names empty the id is returned, even if that is empty too.
const std::string& AccountProfile::Title() const {
  for (const std::string* s : {&tenant_name, &tenant_slug, &email}) {
    if (!s->empty()) return *s;
  }
  return id;
}

std::optional<std::string> AccountProfile::NetworkName() const {
  if (!tenant_name.empty()) return tenant_name;
  if (!tenant_slug.empty()) return tenant_slug;
  return std::nullopt;
}

std::optional<std::string> AccountProfile::Detail() const {
  if (!HasUser()) return "Added with an auth key";
  // The email is a second line only when a network name already serves as the title; without one,
  // Title() itself falls back to the email and the line would repeat it.
  if (NetworkName() && !email.empty()) return email;
  return std::nullopt;
}

std::string AccountProfile::Initials() const {
  // Takes the mark from the email first, unlike Title(), which prefers the network's names.
  return text::FirstMark(email.empty() ? Title() : email);
}

UserInfo AccountProfile::User() const {
  // The braces fill by position, so this line depends on the order of UserInfo's members.
  return UserInfo{account, email, false, "", "", std::nullopt};
}

// Carries over just the subject and email; with no tenant names yet, Title() shows the email.
AccountProfile AccountProfile::Adding(const UserInfo& user) {
  AccountProfile p;
  p.account = user.subject;
  p.email = user.email;
  return p;
}

const std::string& UserInfo::DisplayName() const {
  for (const std::string* s : {&preferred_username, &name, &email}) {
    if (!s->empty()) return *s;
  }
  return subject;
}

std::string UserInfo::Initials() const {
  // One mark from each of the first two words, further words being ignored; a name that is empty
  // or only whitespace falls back to the email.
  const std::vector<std::string> words = text::SplitAtWhitespace(name);
  if (words.empty()) return text::FirstMark(email);
  std::string out = text::FirstMark(words[0]);
  if (words.size() > 1) out += text::FirstMark(words[1]);
  return out;
}

std::optional<ConnectionMode> ConnectionModeFromText(std::string_view text) {
  if (text == "direct") return ConnectionMode::kDirect;
  if (text == "relay") return ConnectionMode::kRelay;
  if (text == "connecting") return ConnectionMode::kConnecting;
  return std::nullopt;
}

std::string ShortHostname(std::string_view text) {
  // Host names are ASCII; a name with other characters is compared byte by byte, which keeps
  // a multi-byte name whole unless it ends in the ASCII suffix.
  constexpr std::string_view kSuffix = ".local";
  // A name no longer than the suffix stays whole, so ".local" itself never becomes empty; this
  // also keeps the subtraction below from wrapping.
  if (text.size() <= kSuffix.size()) return std::string(text);
  std::string_view tail = text.substr(text.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char, which a byte of a multi-byte
    // name can be. "Den.LOCAL" passes all six comparisons and becomes "Den".
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kSuffix[i]) return std::string(text);
  }
  return std::string(text.substr(0, text.size() - kSuffix.size()));
}

std::string DeviceNode::DisplayName() const {
  return ShortHostname(hostname);
}

std::string ConnectionEntry::Id() const {
  std::string id;
  AppendId(id);
  return id;
}

void ConnectionEntry::AppendId(std::string& out) const {
  // A 16-bit port has at most five digits, so to_chars cannot run out of room; it writes no
  // terminator, hence the append by range up to the returned end.
  char port[8];
  // The 16 spare bytes cover the two ports (10 digits at most) and up to four dashes.
  out.reserve(out.size() + proto.size() + (local_addr ? local_addr->size() : 0) +
              remote_addr.size() + 16);
  out += proto;
  out += '-';
  if (local_addr) {
    out += *local_addr;
    out += '-';
  }
  out.append(port, std::to_chars(port, port + sizeof port, local_port).ptr);
  out += '-';
  out += remote_addr;
  out += '-';
  out.append(port, std::to_chars(port, port + sizeof port, remote_port).ptr);
}

std::string AppTrafficEntry::Id() const {
  // to_string promotes the 8-bit proto to int, so 6 becomes the digit "6" and not a control
  // character.
  return app_bundle_id + "-" + std::to_string(proto) + "-" + remote_addr + "-" +
         std::to_string(remote_port);
}

}  // namespace corvane::app::models
