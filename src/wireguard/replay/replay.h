#pragma once
// The sliding-window replay filter of one receiving session key. It accepts each counter at
// most once and rejects counters that fell more than kWindowSize behind the highest one seen.
//
//   replay::Filter f;                       // empty, same as after Reset()
//   if (!f.ValidateCounter(counter, replay::kRejectAfterMessages)) drop();
//
// Not synchronised: a session's filter is used only by the one task that delivers that
// peer's packets in order, so callers serialise access themselves.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::wireguard::replay {

inline constexpr std::size_t kBlockBits = 64;
inline constexpr std::size_t kRingBlocks = 128;
// Counters this far behind the highest accepted one are still judged on their own bit; the
// block holding the highest counter is only partly usable, so the window is one block short.
inline constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

// The limit receivers pass: the last counters before wrap-around are never valid
// (2^64 - 2^13 - 1).
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
static_assert(kWindowSize == 8128);
static_assert(kRejectAfterMessages == 18446744073709543423ull);

class Filter {
 public:
  Filter() noexcept = default;

  // Forgets every counter. Only block 0 is cleared here; the others are cleared as the
  // window advances over them, which is enough since nothing above 0 was accepted since.
  void Reset() noexcept;

  // True when counter is below limit, not older than the window, and not seen before; the
  // counter is then recorded.
  bool ValidateCounter(std::uint64_t counter, std::uint64_t limit) noexcept;

 private:
  std::uint64_t last_ = 0;
  // Bit (counter % 64) of block (counter / 64) % 128.
  std::array<std::uint64_t, kRingBlocks> ring_{};
};

}  // namespace corvane::wireguard::replay
