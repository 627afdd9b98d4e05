#pragma once
// Pointing the system's resolver at the overlay's DNS server while the daemon owns its TUN:
// through systemd-resolved (per-link servers and domains over D-Bus) where it manages
// resolv.conf, else by rewriting resolv.conf. What was there is kept in a record file before
// anything changes, so that Revert puts it back exactly, also after a crash (Recover).

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::dnsos {

struct OwnedLinkDNS {
  // The daemon's own TUN interface.
  std::string interface_name;
  // The overlay's DNS servers the system is to use.
  std::vector<base::Addr> servers;
  // The record of what to restore; survives the process (a private file in the state folder).
  std::string state_path;
  std::string resolv_conf_path = "/etc/resolv.conf";
  // The program named in the file's first line.
  std::string writer = "corvane-sdwan";
};

class SystemDNSConfigurator {
 public:
  explicit SystemDNSConfigurator(OwnedLinkDNS link);
  ~SystemDNSConfigurator();
  SystemDNSConfigurator(const SystemDNSConfigurator&) = delete;
  SystemDNSConfigurator& operator=(const SystemDNSConfigurator&) = delete;

  // Points the system at the servers with these search domains; the first call keeps what
  // was there. Repeating it with the same domains changes nothing. Domains that are not DNS
  // names, and those past the 32nd, are dropped with a warning.
  base::Error Apply(const std::vector<std::string>& search_domains);
  // After a network change: when applied and someone else replaced resolv.conf, that file
  // becomes what Revert restores and ours goes back in; resolved's link settings are sent
  // again (the link may have been re-created).
  base::Error Reapply();
  // Restores what the first Apply found and forgets the record. A resolv.conf that someone
  // else rewrote since is left alone. Nothing to do when not applied.
  base::Error Revert();
  // Finishes what a previous run left applied (it ended without Revert): restores as Revert
  // does when the record file exists.
  base::Error Recover();

  // "resolved", "file", or empty when nothing is applied.
  std::string Backend() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::dnsos
