#include "platform/fatal.h"

#include <gtest/gtest.h>

namespace zor::platform {
namespace fatal_test {

TEST(FatalDeathTest, PrintsOneLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal("runtime", "nested block_on"), "^FATAL: runtime: nested block_on\n$");
}

}  // namespace fatal_test
}  // namespace zor::platform
