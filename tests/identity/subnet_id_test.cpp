#include "identity/subnet_id.h"

#include <gtest/gtest.h>

#include <array>

namespace zor::identity {
namespace subnet_id_test {

TEST(SubnetId, TextShowsLevelsDownToTheLowestNonZeroByte) {
    struct Case {
        std::array<std::uint8_t, 4> bytes;  // most significant first
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, "global"}, {{5, 0, 0, 0}, "5"},       {{1, 2, 0, 0}, "1.2"},
        {{1, 0, 3, 0}, "1.0.3"},  {{0, 0, 0, 5}, "0.0.0.5"}, {{255, 255, 255, 255}, "255.255.255.255"},
    };
    for (const auto& c : cases) {
        const std::uint32_t v = (std::uint32_t{c.bytes[0]} << 24) | (std::uint32_t{c.bytes[1]} << 16) |
                                (std::uint32_t{c.bytes[2]} << 8) | c.bytes[3];
        EXPECT_EQ(SubnetId{v}.text(), c.text);
    }
}

TEST(SubnetId, LevelsPackTopLevelFirst) {
    const std::uint8_t one[] = {1};
    const std::uint8_t four[] = {1, 2, 3, 4};
    const std::uint8_t two[] = {10, 2};
    EXPECT_EQ(SubnetId::from_levels(one).value, 0x01000000u);
    EXPECT_EQ(SubnetId::from_levels(four).value, 0x01020304u);
    EXPECT_EQ(SubnetId::from_levels(two).value, 0x0A020000u);
}

}  // namespace subnet_id_test
}  // namespace zor::identity
