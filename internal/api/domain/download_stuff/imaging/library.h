// Process-wide set-up and tear-down of the image library.
#pragma once

#include <cstdint>

namespace imaging {

// Resource limits of the image library, set in the process by Genesis so that
// safety does not depend on the machine's policy file. An image beyond them
// is refused when it is read (a decompression bomb fails fast instead of
// allocating gigabytes); the pixel cache never spills to disk.
struct ResourceLimits {
  static constexpr uint64_t kMaxWidth = 16384;                // pixels
  static constexpr uint64_t kMaxHeight = 16384;               // pixels
  static constexpr uint64_t kMaxArea = 128ull * 1000 * 1000;  // pixels of one image
  // Pixel cache held in memory by all images at once (bytes). One image at
  // the area limit needs 1 GiB in the 16-bit build; together with the image
  // work pool's bound this keeps the process's image memory in check.
  static constexpr uint64_t kMaxMemory = 1536ull << 20;
  static constexpr uint64_t kMaxMap = 1536ull << 20;  // memory-mapped pixel cache (bytes)
  static constexpr uint64_t kMaxDisk = 0;             // no pixel cache on disk
};

// Initialises the image library once for the process, before any transform,
// and applies ResourceLimits.
void Genesis();
// Releases the image library at a normal end of the process.
void Terminus();

// The library's memory limit for pixels in effect (bytes): ResourceLimits,
// or lower where the machine's policy file caps it.
uint64_t MemoryLimit();

// Threads the library may use inside one operation (its OpenMP team). 0
// keeps the library's default (one per core).
void SetLibraryThreads(unsigned threads);

}  // namespace imaging
