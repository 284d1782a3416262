// How the process's memory allocator (glibc malloc) gives memory back.
//
// By default glibc raises its mmap threshold each time a large mapped block
// is freed (up to 32 MiB), so that after a burst of large request bodies the
// next ones come from the heap and stay there when freed; and free memory in
// the middle of a heap or in a thread's arena (left by thousands of closed
// connections, for one) is returned only by malloc_trim. TuneAllocator fixes
// the threshold; StartAllocatorTrimmer returns free memory in the
// background once enough of it has gathered.
#pragma once

#include <chrono>
#include <cstddef>

namespace cmd {

// Blocks from `mmap_threshold` bytes up are always mapped on their own and
// unmapped when freed (fixing the threshold also stops glibc from raising
// it); free memory at the top of a heap is handed back once it passes
// `trim_threshold` (glibc's default, 128 KiB, would hand back and fault in
// again the memory of every request body between the two). Call once, first
// thing in main.
void TuneAllocator(size_t mmap_threshold, size_t trim_threshold);

// A thread that, every `period`, looks at the memory the allocator holds
// free and, when more than `free_bytes` were freed since the last look that
// found less, hands the free pages back to the system (malloc_trim). Runs
// until the process ends.
void StartAllocatorTrimmer(std::chrono::milliseconds period, size_t free_bytes);

}  // namespace cmd
