// Includes only the header of the target it links: compiles.
#include "internal/api/repositories/s3_repository.h"

namespace layering {

bool Declared(const repositories::S3Repository* repository) { return repository != nullptr; }

}  // namespace layering
