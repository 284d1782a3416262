// The main of every GoogleTest program of the project (add_unit_test): runs
// the tests and exits with 77 when none failed but some were skipped (for
// example without the S3 server of scripts/test), which ctest reports as
// "Skipped" (SKIP_RETURN_CODE) instead of counting the program as passed.
#include <gtest/gtest.h>

namespace {

constexpr int kSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkipped : 0;
}
