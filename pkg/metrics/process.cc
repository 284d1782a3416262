/*
 * Collects figures about the running process and appends them as text samples. CPU time, threads,
 * memory and start time come from /proc/self/stat, descriptors from /proc/self/fd and getrlimit,
 * and the boot time from /proc/stat. Nothing is kept between calls, so each call reads the current
 * values.
 */
#include "pkg/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/metrics/registry.h"

namespace pkg::metrics {

namespace {

void Gauge(std::string& out, const char* name, const char* help, double v,
           const char* type = "gauge") {
  AppendHelpAndType(out, name, help, type);
  out.append(name).push_back(' ');
  AppendValue(out, v);
  out.push_back('\n');
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
bool BootTime(double& out) {
  std::ifstream in("/proc/stat");
  std::string word;
  // The rest of the line is skipped after each word, so just the first word of a line is compared
  // with "btime".
  while (in >> word) {
    if (word == "btime") {
      long long t = 0;
      if (in >> t) {
        out = static_cast<double>(t);
        return true;
      }
      return false;
    }
    in.ignore(1 << 20, '\n');
  }
  return false;
}

}  // namespace

void CollectProcess(std::string& out) {
  // The kernel gives CPU and start times in clock ticks and resident memory in pages. At 100 ticks
  // per second, 250 user and 50 system ticks make 3 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')'. Splitting after
  // the last ')' keeps the field numbers right.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // Fields after the command name, starting with field 3 (state).
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    auto field = [&](size_t n) -> double {  // n: field number as in proc(5)
      // f starts at field 3, so field(14) is f[11]. A field beyond the end reads as 0.
      size_t i = n - 3;
      return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0;
    };
    // 22 entries reach up to field 24, the highest one used below.
    if (f.size() >= 22) {
      Gauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            (field(14) + field(15)) / ticks, "counter");
    }
    DIR* dir = opendir("/proc/self/fd");
    if (dir) {
      double n = 0;
      while (dirent* e = readdir(dir)) {
        // Descriptor entries are named by number, so this leaves out "." and "..".
        if (e->d_name[0] != '.') ++n;
      }
      closedir(dir);
      Gauge(out, "process_open_fds", "Number of open file descriptors.", n - 1);  // minus dir
    }
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // An unlimited setting is reported as -1.
      Gauge(out, "process_max_fds", "Maximum number of open file descriptors.",
            lim.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(lim.rlim_cur));
    }
    if (f.size() >= 22) {
      Gauge(out, "process_threads", "Number of OS threads in the process.", field(20));
      Gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23));
      Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
            field(24) * page);
      double boot = 0;
      if (BootTime(boot)) {
        // Field 22 counts ticks since boot: with 100 ticks per second, 12345 adds 123.45 seconds
        // to the boot time.
        Gauge(out, "process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", boot + field(22) / ticks);
      }
    }
  }
}

}  // namespace pkg::metrics
