// Includes a header of the S3 layer without linking it: must not compile,
// because that header is not on this target's include path.
#include "internal/api/repositories/s3/repository.h"
#include "internal/api/repositories/s3_repository.h"

namespace layering {

bool Undeclared(const repositories::S3Repository* repository) { return repository != nullptr; }

}  // namespace layering
