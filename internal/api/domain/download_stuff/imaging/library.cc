/*
 * Starts and stops MagickWand for the process and reads or changes single resource limits while it
 * runs.
 */
#include "internal/api/domain/download_stuff/imaging/library.h"

#include <wand/MagickWand.h>

namespace imaging {

void Genesis() {
  // Comes first because initialisation sets the library's own default limits, which would
  // overwrite any set before it.
  MagickWandGenesis();
  SetMagickResourceLimit(WidthResource, ResourceLimits::kMaxWidth);
  SetMagickResourceLimit(HeightResource, ResourceLimits::kMaxHeight);
  SetMagickResourceLimit(AreaResource, ResourceLimits::kMaxArea);
  SetMagickResourceLimit(MemoryResource, ResourceLimits::kMaxMemory);
  SetMagickResourceLimit(MapResource, ResourceLimits::kMaxMap);
  SetMagickResourceLimit(DiskResource, ResourceLimits::kMaxDisk);
}

void Terminus() { MagickWandTerminus(); }

uint64_t MemoryLimit() { return GetMagickResourceLimit(MemoryResource); }

void SetLibraryThreads(unsigned threads) {
  if (threads > 0) SetMagickResourceLimit(ThreadResource, threads);
}

}  // namespace imaging
