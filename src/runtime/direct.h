#pragma once
// Direct mode: a headless device of the overlay (a server, a subnet router) run from an
// enrolled account's state folder. The engine owns its TUN, the DNS server listens on port 53
// of every IPv4 address (answering only for the overlay's addresses), subnet routes given on
// the command line are reported to the control plane and forwarded into. No local API, no
// state store, no enrolment.
//
//   DirectInputs in{.state_dir = dir, .advertise_routes = "10.50.0.0/24", ...};
//   return RunDirect(in);   // 0 after SIGINT/SIGTERM or a terminal device fault, 1 on failure

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::runtime {

struct DirectInputs {
  std::string state_dir;
  std::string advertise_routes;
  bool accept_dns = true;
  std::map<std::string, std::string> labels;
  bool connection_log = false;
  std::string version;
};

// Runs direct mode on the calling thread; returns the process's exit status.
int RunDirect(DirectInputs in);

// The comma-separated routes as masked prefixes in canonical text, sorted by their bytes,
// each once; white space around entries and empty entries are ignored. An entry that is no
// prefix is an error naming it.
struct AdvertiseRoutesError {
  std::string entry;
  base::Error err;
};
base::Result<std::vector<std::string>> ParseAdvertiseRoutes(std::string_view text,
                                                            AdvertiseRoutesError* bad = nullptr);

}  // namespace corvane::runtime
