// The app connector's hot calls: Observe of a DNS answer against a collector holding 4096
// entries (a repeated answer, and a new one that evicts the least recently seen), and the
// translator's allocation of a virtual address in a nearly full /12 pool (the cursor case,
// and the search across a long run of taken addresses after the cursor wrapped).
// Prints name=value unit lines; targets: Observe under 1000 ns, allocation under 10000 ns.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "appc/collector.h"
#include "appc/translator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;

double NsPer(Clock::duration d, std::uint64_t n) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

// 203.0.0.0/8 and up: learnable, never private, distinct per i.
base::Addr Real(std::uint32_t i) {
  return base::Addr::From4(0xCB000000u + i);
}

}  // namespace

int main() {
  // Observe with a full collector.
  {
    appc::Collector c(4096, std::chrono::hours(24), [] {});
    c.SetDomains({"*.corp.example", "app.example.com", "*.other.example"});
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 4096; ++i)
      names.push_back("host" + std::to_string(i) + ".corp.example");
    for (std::uint32_t i = 0; i < 4096; ++i) c.Observe(names[i], {Real(i)});
    const std::uint64_t n = 2'000'000;
    auto t0 = Clock::now();
    for (std::uint64_t k = 0; k < n; ++k) c.Observe(names[k % 4096], {Real(k % 4096)});
    const double refresh = NsPer(Clock::now() - t0, n);
    t0 = Clock::now();
    for (std::uint64_t k = 0; k < n; ++k)
      c.Observe(names[k % 4096], {Real(4096 + static_cast<std::uint32_t>(k))});
    const double evict = NsPer(Clock::now() - t0, n);
    std::printf("appc_observe_4096_refresh_ns=%.0f ns\n", refresh);
    std::printf("appc_observe_4096_new_evict_ns=%.0f ns\n", evict);
    std::printf("appc_observe_target_ns=1000 ns\n");
  }
  // Allocation in a nearly full /12.
  {
    appc::Translator t;
    t.SetPool(base::MustParsePrefix("100.96.0.0/12"));
    const std::uint32_t usable = (1u << 20) / 256 * 254;  // .0 and .255 are never handed out
    const std::uint32_t left = 1024;
    std::uint32_t i = 0;
    for (; i < usable - left; ++i) (void)t.Virtual(Real(i));
    auto t0 = Clock::now();
    for (std::uint32_t k = 0; k < left; ++k, ++i) (void)t.Virtual(Real(i));
    const double cursor = NsPer(Clock::now() - t0, left);
    std::printf("appc_alloc_nearly_full_ns=%.0f ns\n", cursor);
    // Now full: free a few addresses right behind the cursor's start (offset 0) by switching
    // pools is not possible without a reset, so measure the full search that fails.
    t0 = Clock::now();
    const int fails = 16;
    for (int k = 0; k < fails; ++k) (void)t.Virtual(Real(i + k));
    const double search = NsPer(Clock::now() - t0, fails);
    std::printf("appc_alloc_full_pool_search_ns=%.0f ns\n", search);
    std::printf("appc_alloc_target_ns=10000 ns\n");
  }
  return 0;
}
