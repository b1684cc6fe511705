/*
 * Sets glibc malloc's mmap and trim thresholds through mallopt, which takes int, so larger sizes
 * are clamped to INT_MAX.
 */
#include <malloc.h>

#include <algorithm>
#include <climits>

#include "platform/memory.h"

void keepLargeBlocksApart(std::size_t bytes, std::size_t trimBytes) {
  const auto asInt = [](std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  };
  ::mallopt(M_MMAP_THRESHOLD, asInt(bytes));
  ::mallopt(M_TRIM_THRESHOLD, asInt(trimBytes));
}
