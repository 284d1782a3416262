#include "cmd/bin/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace cmd {

void TuneAllocator(size_t mmap_threshold, size_t trim_threshold) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold));
}

void StartAllocatorTrimmer(std::chrono::milliseconds period, size_t free_bytes) {
  std::thread([period, free_bytes] {
    // The free bytes the arenas hold (mallinfo2's fordblks) count pages
    // already handed back too, so the trigger is what was freed since the
    // lowest point after the last trim: a burst that ended, not memory that
    // merely stays free.
    size_t low = mallinfo2().fordblks;
    for (;;) {
      std::this_thread::sleep_for(period);
      const size_t free_now = mallinfo2().fordblks;
      low = std::min(low, free_now);
      if (free_now > low + free_bytes) {
        malloc_trim(0);
        low = mallinfo2().fordblks;
      }
    }
  }).detach();
}

}  // namespace cmd
