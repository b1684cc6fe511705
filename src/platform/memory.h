// How the allocator hands memory back to the system.
#pragma once

#include <cstddef>

// Blocks of `bytes` or more get a mapping of their own, given back to the system the moment
// they are freed. By default the allocator moves that threshold up past every large block
// freed, and then carves the next ones from its heaps, where (with one heap per thread)
// what a flood of large blocks left behind stays resident. Free memory at the top of a heap
// is given back once it passes `trimBytes`: fixing the threshold would otherwise fix that at
// `bytes` too, and a burst of ordinary allocations would give pages back and fault them in
// again. Main thread, before any other thread starts.
void keepLargeBlocksApart(std::size_t bytes, std::size_t trimBytes);
