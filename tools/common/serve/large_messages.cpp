#include "common/serve/large_messages.h"

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessadon::tools {

void KeepLargeMessageMemory(std::uint64_t largest_message_bytes) {
#if defined(__GLIBC__)
  // glibc refuses thresholds above its own ceiling (DEFAULT_MMAP_THRESHOLD_MAX).
  constexpr std::uint64_t kThresholdCeiling = 4ull * 1024 * 1024 * sizeof(long);
  // A parse holds the received bytes and the message's copy at once.
  const std::uint64_t wanted = largest_message_bytes + (1u << 20);
  if (wanted <= kThresholdCeiling) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(wanted));
  } else {
    // Past the ceiling only the heap can keep such blocks: no mappings at
    // all. Threads whose arena cannot hold a block fall back to the main
    // arena's heap.
    mallopt(M_MMAP_MAX, 0);
  }
  const std::uint64_t keep = std::min<std::uint64_t>(2 * wanted, INT_MAX);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(keep));
#else
  (void)largest_message_bytes;
#endif
}

}  // namespace tessadon::tools
