/*
 * Judges each packet counter against a ring of 64-bit blocks, sliding the window forward on a new
 * highest counter, then testing and setting one bit for the verdict.
 */
#include "wireguard/replay/replay.h"

namespace corvane::wireguard::replay {

namespace {
constexpr std::uint64_t kBlockMask = kRingBlocks - 1;
constexpr unsigned kBlockShift = 6;  // log2(kBlockBits)
constexpr std::uint64_t kBitMask = kBlockBits - 1;
}  // namespace

void Filter::Reset() noexcept {
  last_ = 0;
  ring_[0] = 0;
}

bool Filter::ValidateCounter(std::uint64_t counter, std::uint64_t limit) noexcept {
  if (counter >= limit) return false;
  const std::uint64_t block = counter >> kBlockShift;
  if (counter > last_) {
    const std::uint64_t current = last_ >> kBlockShift;
    std::uint64_t diff = block - current;
    // A jump from 100 to 200 clears blocks 2 and 3; a longer leap stops after 128 blocks, when the
    // whole ring is already zero.
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i & kBlockMask] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  const std::uint64_t index = block & kBlockMask;
  const std::uint64_t bit = std::uint64_t{1} << (counter & kBitMask);
  const std::uint64_t old = ring_[index];
  ring_[index] = old | bit;
  return (old & bit) == 0;
}

}  // namespace corvane::wireguard::replay
