#include "internal/api/domain/download_stuff/imaging/library.h"

#include <wand/MagickWand.h>

namespace imaging {

void Genesis() { MagickWandGenesis(); }
void Terminus() { MagickWandTerminus(); }

}  // namespace imaging
