#pragma once
// What this build runs on, in the names the control plane and the local API use.

#include <string_view>

namespace corvane::base {

// The processor architecture this program was built for: "amd64", "arm64", "386", "arm",
// "riscv64", "ppc64le", "s390x", else "unknown".
constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace corvane::base
