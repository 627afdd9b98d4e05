#pragma once
// Deregister mode: removes this machine's device from the control plane for every signed-in
// account, with one plain line per account for the person at the terminal. Writes nothing
// locally: a removed device stays in the state files until sign-out.
//
//   int status = RunDeregister(state_dir, version, [](std::string_view line) { Print(line); });

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"

namespace corvane::runtime {

// Receives each finished line, newline included.
using LineWriter = std::function<void(std::string_view)>;

// How long one account's removal may take.
inline constexpr std::chrono::seconds kDeregisterTimeout{15};

// Returns the exit status: 0 when every account's device was removed (or none is signed in).
int RunDeregister(const std::string& state_dir, const std::string& version, const LineWriter& out);

// The words that name an account in the lines: "your network" when it is the only one.
std::string DeregisterAccountLabel(const agent::State& state, bool several);

// What to do about a device the control plane refuses to remove while blockers use it.
std::string InUseCleanup(const std::vector<std::string>& blockers);

}  // namespace corvane::runtime
