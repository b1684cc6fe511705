#include <malloc.h>

#include <climits>

#include "platform/memory.h"

void keepLargeBlocksApart(std::size_t bytes) {
  const int threshold = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
  ::mallopt(M_MMAP_THRESHOLD, threshold);
  // Fixing the threshold also fixes the free heap top given back at once, at the same size;
  // four times that keeps a burst of ordinary lines from giving pages back and faulting
  // them in again at every read.
  ::mallopt(M_TRIM_THRESHOLD, threshold > INT_MAX / 4 ? INT_MAX : 4 * threshold);
}
