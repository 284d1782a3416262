/*
 * Every figure comes from a fresh read of the kernel's /proc: one scanner over the status text
 * serves memory and thread counts, and descriptors are counted by listing a folder. Nothing is
 * cached between calls, and a process that is gone reads as 0, not as an exception.
 */
#include "test/support/proc_usage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

std::string ProcFolder(pid_t pid) {
  return pid == kThisProcess ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

}  // namespace

uint64_t StatusValue(pid_t pid, std::string_view name) {
  std::ifstream in(ProcFolder(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check demands the whole field name, so "Vm" does not match "VmRSS:"; strtoull then
    // skips the blanks and stops at the unit.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

uint64_t RssKiB(pid_t pid) { return StatusValue(pid, "VmRSS"); }
uint64_t PeakRssKiB(pid_t pid) { return StatusValue(pid, "VmHWM"); }

void ResetPeakRss() {
  // 5: reset the peak resident set size (see proc(5), clear_refs).
  std::ofstream("/proc/self/clear_refs") << "5";
}

uint64_t Threads(pid_t pid) { return StatusValue(pid, "Threads"); }

size_t OpenFds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(ProcFolder(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace testsupport
