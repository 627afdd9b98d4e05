/*
 * Turns the configured target into an on/off answer by exact, case-sensitive comparison, so
 * "Stdout" is an error, not "on".
 */
#include "managed/connlog_target.h"

#include "base/format.h"

namespace corvane::managed {

base::Result<bool> ParseConnectionLogTarget(std::string_view target) {
  if (target.empty()) return false;
  if (target == "stdout") return true;
  return base::Errorf("connection log target %q is not supported, use %q or leave it empty", target,
                      "stdout");
}

}  // namespace corvane::managed
