// The /proc readers against what this test does to its own process, and
// against a process that is not there.
#include "test/support/proc_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

TEST(ProcUsage, ReadsWhatThisProcessHolds) {
  const uint64_t threads = Threads();
  const size_t fds = OpenFds();
  {
    std::latch release(1);
    std::vector<std::jthread> extra;
    for (int i = 0; i < 3; ++i) extra.emplace_back([&release] { release.wait(); });
    std::vector<int> opened;
    for (int i = 0; i < 5; ++i) opened.push_back(open("/dev/null", O_RDONLY));
    EXPECT_EQ(Threads(), threads + 3);
    EXPECT_EQ(Threads(getpid()), threads + 3);
    EXPECT_EQ(OpenFds(), fds + 5);
    for (int fd : opened) close(fd);
    release.count_down();
  }
  EXPECT_EQ(OpenFds(), fds);

  // 64 MiB touched: resident now, and the peak stays after it is freed.
  ResetPeakRss();
  const uint64_t before = RssKiB();
  EXPECT_GT(before, 0u);
  {
    std::string block(64 << 20, 'x');
    asm volatile("" : : "r"(block.data()) : "memory");  // kept, not elided
    EXPECT_GE(RssKiB(), before + (60 << 10));
    EXPECT_GE(RssKiB(getpid()), before + (60 << 10));
  }
  EXPECT_GE(PeakRssKiB(), before + (60 << 10));
}

TEST(ProcUsage, MissingFieldsAndProcessesReadZero) {
  EXPECT_EQ(StatusValue(kThisProcess, "NoSuchField"), 0u);
  EXPECT_GT(StatusValue(kThisProcess, "VmRSS"), 0u);
  // Process IDs stop well below this (pid_max is at most 2^22).
  const pid_t gone = 1 << 30;
  EXPECT_EQ(RssKiB(gone), 0u);
  EXPECT_EQ(Threads(gone), 0u);
  EXPECT_EQ(OpenFds(gone), 0u);
}

}  // namespace
}  // namespace testsupport
