#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::managed {

// The connection-log target: empty is off, exactly "stdout" is on, anything else an error.
base::Result<bool> ParseConnectionLogTarget(std::string_view target);

}  // namespace corvane::managed
