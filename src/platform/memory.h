// How the allocator hands memory back to the system.
#pragma once

#include <cstddef>

// Blocks of `bytes` or more get a mapping of their own, given back to the system the moment
// they are freed. By default the allocator moves that threshold up past every large block
// freed, and then carves the next ones from its heaps, where (with one heap per thread)
// what a flood of large lines left behind stays resident. Main thread, before any other
// thread starts.
void keepLargeBlocksApart(std::size_t bytes);
