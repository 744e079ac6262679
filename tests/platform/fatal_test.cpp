#include "platform/fatal.h"

#include <gtest/gtest.h>

namespace zor::platform {
namespace {

TEST(FatalDeathTest, PrintsOneLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal("runtime", "nested block_on"), "^FATAL: runtime: nested block_on\n$");
}

}  // namespace
}  // namespace zor::platform
