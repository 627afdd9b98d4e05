#pragma once
// The exit node's firewall on Linux: an nftables table of its own that lets the assigned
// clients' traffic from the TUN out to everything but the protected prefixes, masqueraded on
// the way out. Replaced whole at every Apply, deleted at Clear.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "managed/exit_networks.h"

namespace corvane::runtime {

inline constexpr std::string_view kExitFirewallTable = "corvane_exit";

// The nft script that replaces the table: only prefixes that parse as IPv4 are used (masked),
// so nothing from outside reaches the script unparsed.
std::string ExitFirewallScript(std::string_view tun,
                               const std::vector<std::string>& protected_prefixes,
                               const std::vector<std::string>& client_prefixes);

class NftExitFirewall final : public managed::ExitNodeFirewall {
 public:
  // scratch: a folder the daemon owns, for the script file handed to nft.
  NftExitFirewall(std::string tun, std::string scratch)
      : tun_(std::move(tun)), scratch_(std::move(scratch)) {}
  base::Error Apply(const std::vector<std::string>& protected_prefixes,
                    const std::vector<std::string>& client_prefixes) override;
  base::Error Clear() override;
  bool Ready() const override { return ready_.load(); }
  // Deletes the table a run that was killed left behind; nothing when there is none (or no
  // nft to have made one).
  base::Error RemoveLeftover();

 private:
  const std::string tun_;
  const std::string scratch_;
  std::mutex mu_;
  bool installed_ = false;
  std::atomic<bool> ready_{false};
};

}  // namespace corvane::runtime
