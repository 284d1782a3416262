// How many cores this process may run on.
#pragma once

#include <cstddef>

namespace pkg {

// The cores of the process's CPU affinity, at least one: what "one per core"
// means for the service's threads, so that a process pinned to (or given) two
// cores of a larger machine sizes its threads for two. The machine's count
// when the affinity cannot be read.
size_t UsableCores();

}  // namespace pkg
