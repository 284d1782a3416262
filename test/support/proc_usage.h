// What a running process uses, read from /proc: resident memory and its peak,
// threads, open descriptors. Of this process (kThisProcess) or of another by
// its ID (a child service, the stand-in). The one home of these readers for
// the tests and the benchmarks; it links no outside library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace testsupport {

// Reads /proc/self rather than a process ID.
inline constexpr pid_t kThisProcess = 0;

// The number that the line "<name>:" of /proc/<pid>/status begins with
// ("VmRSS", "VmHWM" in KiB, "Threads"); 0 when the process or the line is
// missing.
uint64_t StatusValue(pid_t pid, std::string_view name);

// Resident memory now (VmRSS) and its peak (VmHWM), KiB.
uint64_t RssKiB(pid_t pid = kThisProcess);
uint64_t PeakRssKiB(pid_t pid = kThisProcess);
// Resets this process's peak resident memory to its resident size now.
void ResetPeakRss();

// Threads now.
uint64_t Threads(pid_t pid = kThisProcess);

// Open descriptors now (entries of /proc/<pid>/fd; for this process the one
// the listing itself holds open is counted too); 0 when unreadable.
size_t OpenFds(pid_t pid = kThisProcess);

}  // namespace testsupport
