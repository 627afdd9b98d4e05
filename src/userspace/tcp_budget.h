#pragma once
// The memory of the user-space stack's TCP connections. A connection may hold up to 4 MiB
// received and not yet read (or out of order) and 4 MiB written and not yet acknowledged
// (lwIP's TCP_WND and TCP_SND_BUF). It starts with kInitialWindow each way, which it always
// has, and grows (doubling as it is used) from a budget that all connections of the process
// share, one per direction, giving the growth back when it ends. No lwIP header here: tests
// include it.

#include <cstddef>

namespace corvane::userspace::internal {

inline constexpr std::size_t kInitialWindow = 64 * 1024;
inline constexpr std::size_t kMaxWindow = 4 * 1024 * 1024;
inline constexpr std::size_t kDefaultWindowBudget = 128 * 1024 * 1024;

// The shared budget of each direction (tests set a small one; the default otherwise).
void SetWindowBudget(std::size_t bytes);
// Bytes of each budget taken now: by receive windows, by send buffers.
std::size_t ReceiveBudgetInUse();
std::size_t SendBudgetInUse();

}  // namespace corvane::userspace::internal
