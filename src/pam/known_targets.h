#pragma once
// The SSH host keys of the targets the gateway logs into, pinned in pam_known_targets in the
// state directory: trust on first use for resources without a CA, a valid host certificate
// from the resource's CA otherwise; a changed key only with a valid certificate.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"
#include "ssh/keys.h"

namespace corvane::pam {

extern const base::Error kErrTargetHostCertificateRequired;  // "target host certificate required"
extern const base::Error kErrTargetHostKeyChanged;           // "target host key changed"

inline constexpr std::string_view kKnownTargetsFile = "pam_known_targets";
inline constexpr std::string_view kKnownTargetsHeader =
    "# Corvane privileged access: pinned target host keys. Delete a line after reinstalling that "
    "server without a host certificate from its certificate authority.\n";

// What an SSH client asks before it trusts a server: no error accepts the key.
using HostKeyCallback = std::function<base::Error(std::string_view hostname, base::AddrPort remote,
                                                  const ssh::PublicKey& key)>;

class KnownTargets {
 public:
  // Reads the pins of state_dir; a missing file is an empty table, any other read error
  // fails. now is the clock certificates are checked at (empty: the system clock).
  static base::Result<std::unique_ptr<KnownTargets>> NewKnownTargets(
      const std::string& state_dir, std::function<base::SystemTime()> now = {});

  // The check for a login to target ("a.b.c.d:port") of a resource whose CA key is ca.
  HostKeyCallback Callback(std::optional<ssh::PublicKey> ca, std::string target);

  // The pins as they are in memory: target to key text.
  std::map<std::string, std::string> Pins() const;

 private:
  KnownTargets() = default;
  base::Error Check(const std::optional<ssh::PublicKey>& ca, const std::string& target,
                    const ssh::PublicKey& key);
  base::Error SaveLocked();
  // Pins a key for target and saves; a failed save leaves the pin unsaved.
  base::Error PinLocked(const std::string& target, std::string text);

  std::string dir_;
  std::string path_;
  std::function<base::SystemTime()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  // Pins whose save failed: written again at the next check, and not trusted until then, so
  // that a restart cannot forget a key the gateway has already accepted.
  std::set<std::string> unsaved_;
  base::Error save_err_;
};

}  // namespace corvane::pam
