#pragma once
// Who is signed in: the user of the current session and the daemon's saved accounts.

#include <optional>
#include <string>

namespace corvane::app::models {

struct UserInfo {
  std::string subject;  // the account's identity and the key of every per-account value
  std::string email;
  bool email_verified = false;
  std::string preferred_username;
  std::string name;
  std::optional<std::string> picture;

  // The first non-empty of preferred user name, name and e-mail, else the subject.
  const std::string& DisplayName() const;
  // The first letter or number of each of the name's first two words, upper-cased; from the
  // e-mail only when the name has no word.
  std::string Initials() const;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// One saved account of the daemon ("profiles"); identified by id.
struct AccountProfile {
  std::string id;
  bool current = false;
  std::string account;  // the user's subject; empty for a profile enrolled with an auth key
  std::string email;
  std::string tenant_id;
  std::string tenant_slug;
  std::string tenant_name;
  std::string device_id;
  std::string overlay_ipv4;

  bool HasUser() const { return !account.empty(); }
  // The first non-empty of tenant name, tenant slug and e-mail, else the id.
  const std::string& Title() const;
  // The tenant's name, else its slug; none when both are empty.
  std::optional<std::string> NetworkName() const;
  // The line under the title: how an auth-key profile was added, or the e-mail when the title
  // names the network.
  std::optional<std::string> Detail() const;
  // The first letter or number of the e-mail (of the title when there is no e-mail).
  std::string Initials() const;
  // A stand-in user for switching to this saved account.
  UserInfo User() const;
  // An account just added, before the daemon lists it.
  static AccountProfile Adding(const UserInfo& user);
  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

}  // namespace corvane::app::models
