#pragma once
// The event loop of a test program: one Runtime for every test that needs the daemon's loop
// (forwarders, DNS, proxies, relay clients, engines), kept until the program exits.

#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

#include "base/runtime.h"

namespace corvane::testing {

inline base::Runtime& TestRuntime() {
  static const std::unique_ptr<base::Runtime> kRt = [] {
    // OpenSSL first: its clean-up at exit then comes after the loop's threads (which hold
    // its per-thread state once they have run TLS) have ended.
    OPENSSL_init_ssl(0, nullptr);
    auto started = base::Runtime::Start();
    if (!started.ok()) std::abort();
    return std::move(started).value();
  }();
  return *kRt;
}

}  // namespace corvane::testing
