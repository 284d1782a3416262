// The standard process series, read from /proc at each scrape.
#pragma once

#include <string>

namespace pkg::metrics {

// Appends process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_threads, process_virtual_memory_bytes, process_resident_memory_bytes
// and process_start_time_seconds in the text format. A series that cannot be
// read is left out.
void CollectProcess(std::string& out);

}  // namespace pkg::metrics
