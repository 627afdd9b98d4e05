#pragma once
// Direct mode's data path for the app connector's address translation. Peers send to virtual
// addresses through the tunnel; the kernel rewrites each to its real address as the packet
// comes out of the TUN (destination NAT from an nftables map) and masquerades it on the way
// out, so that servers which cannot route back to the overlay answer the connector; conntrack
// undoes both on the replies, which reach the peer with the virtual source. A virtual address
// without a mapping is never forwarded as it is. The table is ours alone ("corvane_appc") and
// is replaced whole in one nft transaction.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::runtime {

inline constexpr std::string_view kTranslationTable = "corvane_appc";

// The nft script that replaces the table with the pool's rules and the virtual -> real map.
// Only IPv4 pairs whose virtual address lies in the pool are written.
std::string TranslationNatScript(std::string_view tun, const base::Prefix& pool,
                                 const std::map<base::Addr, base::Addr>& mappings);

class NftTranslationNat {
 public:
  // scratch: a folder the daemon owns, for the script file handed to nft.
  NftTranslationNat(std::string tun, std::string scratch)
      : tun_(std::move(tun)), scratch_(std::move(scratch)) {}

  // Makes the kernel translate exactly these mappings of pool: without a pool the table goes.
  // The same pool and mappings as the last successful call change nothing. The first call
  // replaces whatever a killed run left.
  base::Error Apply(const std::optional<base::Prefix>& pool,
                    const std::map<base::Addr, base::Addr>& mappings);
  // Removes the table (also one an earlier run left); fails only when this run had installed
  // one.
  base::Error Clear();

 private:
  const std::string tun_;
  const std::string scratch_;
  std::mutex mu_;
  // Whether pool_ and mappings_ are what the kernel holds (after a successful Apply).
  bool known_ = false;
  // A table this run tried to install may exist.
  bool installed_ = false;
  std::optional<base::Prefix> pool_;
  std::map<base::Addr, base::Addr> mappings_;
};

}  // namespace corvane::runtime
