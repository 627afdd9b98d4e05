#pragma once
// The nftables command line, the one way the daemon changes the kernel's packet rules (the exit
// node's firewall, the app connector's translations, the gateway's redirect).

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"

namespace corvane::runtime {

// Runs nft (found through PATH) with args, ended after limit (a stuck nft must not hold its caller
// for good). A failure carries what nft printed ("nft: <output>", the run's own error as the
// cause), or the run's error alone when it printed nothing.
base::Error Nft(const std::vector<std::string>& args,
                base::Duration limit = std::chrono::seconds(30));

}  // namespace corvane::runtime
