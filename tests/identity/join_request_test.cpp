#include "identity/join_request.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace zor::identity {
namespace join_request_test {

using namespace testing;

JoinRequest request() {
  JoinRequest r;
  r.device.bytes.fill(0x11);
  r.nonce.fill(0x22);
  r.root.bytes.fill(0x33);
  r.signature.fill(0x44);
  return r;
}

std::string fixed_hex() {
  return hex_encode(std::string_view("ZMJ1")) + std::string(64, '1') + std::string(32, '2') + std::string(64, '3') +
         std::string(128, '4');
}

TEST(JoinRequest, EmptyNameAndNoTagsIs156Bytes) {
  const auto b = request().encode();
  ASSERT_EQ(b.size(), kJoinRequestFixedLen);
  EXPECT_EQ(hex_encode(b), fixed_hex() + "00000000" "00000000");
}

TEST(JoinRequest, NameAndTagsInOrder) {
  auto r = request();
  r.name = "laptop";
  r.tags = {"gpu", "", "é"};
  const auto b = r.encode();
  EXPECT_EQ(b.size(), kJoinRequestFixedLen + 6 + (4 + 3) + (4 + 0) + (4 + 2));
  EXPECT_EQ(hex_encode(b), fixed_hex() + "06000000" + hex_encode(std::string_view("laptop")) + "03000000" +
                               "03000000" + hex_encode(std::string_view("gpu")) + "00000000" + "02000000" + "c3a9");
}

}  // namespace join_request_test
}  // namespace zor::identity
