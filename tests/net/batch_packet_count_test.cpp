#include "net/batch_packet_count.h"

#include <gtest/gtest.h>

#include <vector>

namespace zor::net {
namespace batch_packet_count_test {

std::vector<Bytes> payloads(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t n : sizes) out.push_back(Bytes::copy_from(std::string(n, 'x')));
  return out;
}

// Each event is framed as 4 + len bytes; a packet holds 8108 framed bytes.
TEST(BatchPacketCount, GreedyPackingInBatchOrder) {
  struct Case {
    std::vector<size_t> sizes;
    bool split_large;
    uint64_t packets;
  };
  const Case cases[] = {
      {{}, false, 0},
      {{0}, false, 1},
      {{4050, 4050}, false, 1},  // 2 x 4054 = 8108 exactly
      {{4051, 4051}, false, 2},
      {{8104}, false, 1},
      {{8104}, true, 1},
      {{8105}, true, 2},
      {{16208}, true, 2},
      {{16209}, true, 3},
      {{100, 20000, 100}, true, 5},  // 1 + 3 + 1
      {{100, 20000, 100}, false, 3},
      {{20000, 0}, false, 2},  // an oversized payload shares its packet with nothing
      {std::vector<size_t>(2027, 0), false, 1},  // 2027 x 4 = 8108
      {std::vector<size_t>(2028, 0), false, 2},
      {{8000, 100, 8000}, false, 2},  // 8004 + 104 = 8108 fills the first packet
      {{8000, 101, 8000}, false, 3},
      {{5000, 5000, 3000, 3000}, false, 3},  // never reordered (that would need 2)
  };
  for (const auto& c : cases) {
    auto p = payloads(c.sizes);
    EXPECT_EQ(batch_packet_count(p, c.split_large), c.packets) << c.sizes.size() << " split=" << c.split_large;
  }
}

}  // namespace batch_packet_count_test
}  // namespace zor::net
