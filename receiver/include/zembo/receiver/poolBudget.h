#pragma once
// The memory the receiver's frame pool may take. The pool holds every buffer from the first
// start on, so a pool sized past the machine's memory ends the process (the kernel's OOM
// killer) instead of failing a command: it is refused before anything is allocated.

#include <cstdint>
#include <limits>

namespace zembo::receiver {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
/// The budget when the configuration names none: 1 GiB.
inline constexpr std::uint64_t kDefaultPoolBudgetMiB = 1024;

/// Bytes of `frames` buffers of `frameBytes` each; the largest number there is when the product
/// does not fit, so that it exceeds every budget instead of wrapping round to a small one.
constexpr std::uint64_t PoolBytes(std::uint64_t frames, std::uint64_t frameBytes) {
  if (frameBytes != 0 && frames > std::numeric_limits<std::uint64_t>::max() / frameBytes) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return frames * frameBytes;
}

/// Whether `frames` buffers of `frameBytes` each stay within `budgetMiB` mebibytes.
constexpr bool PoolFitsBudget(std::uint64_t frames, std::uint64_t frameBytes,
                              std::uint64_t budgetMiB) {
  return PoolBytes(frames, frameBytes) <= PoolBytes(budgetMiB, kMiB);
}

}  // namespace zembo::receiver
