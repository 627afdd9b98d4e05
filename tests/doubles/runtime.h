#pragma once
// The event loop of a test program: one Runtime for every test that needs the daemon's loop
// (forwarders, DNS, proxies, relay clients, engines), kept until the program exits.

#include <cstdlib>
#include <memory>

#include "base/runtime.h"

namespace corvane::testing {

inline base::Runtime& TestRuntime() {
  static const std::unique_ptr<base::Runtime> rt = [] {
    auto started = base::Runtime::Start();
    if (!started.ok()) std::abort();
    return std::move(started).value();
  }();
  return *rt;
}

}  // namespace corvane::testing
