#include "base/copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace copy_test {

// Every length around the 2 KiB steps, at odd source and destination
// offsets: the bytes arrive in order, and nothing before or after the
// destination range changes.
TEST(CopyBytes, CopiesExactlyTheRangeAtEveryLengthAndOffset) {
  constexpr uint8_t kGuard = 0xEE;
  for (size_t n : {0, 1, 15, 2047, 2048, 2049, 4095, 4096, 4097, 6144, 8104, 8192}) {
    for (size_t src_off : {0, 3, 16}) {
      for (size_t dst_off : {0, 4, 72}) {
        SCOPED_TRACE(std::to_string(n) + " bytes, offsets " + std::to_string(src_off) + "/" + std::to_string(dst_off));
        std::vector<uint8_t> src(src_off + n);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 251);
        std::vector<uint8_t> dst(dst_off + n + 64, kGuard);
        copy_bytes(dst.data() + dst_off, src.data() + src_off, n);
        std::vector<uint8_t> want(dst.size(), kGuard);
        std::copy(src.begin() + static_cast<std::ptrdiff_t>(src_off), src.end(),
                  want.begin() + static_cast<std::ptrdiff_t>(dst_off));
        EXPECT_EQ(dst, want);
      }
    }
  }
}

}  // namespace copy_test
}  // namespace zor
