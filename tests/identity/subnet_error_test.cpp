#include "identity/subnet_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zor::identity {
namespace subnet_error_test {

TEST(SubnetErrorKind, PrintsSubnetPrefixAndTheKindsName) {
    struct Case {
        std::uint8_t value;
        const char* text;
    };
    const Case cases[] = {
        {0, "subnet:unknown_authority"},  {11, "subnet:issuer_attenuation_broadened"},
        {19, "subnet:invalid_signature"}, {20, "subnet:invalid_format"},
        {23, "subnet:state_not_persisted"}, {24, "subnet:empty_export_name"},
        {28, "subnet:duplicate_authority_root"}, {34, "subnet:invalid_access"},
    };
    for (const auto& c : cases) {
        const auto kind = subnet_error_kind_from_byte(c.value);
        ASSERT_TRUE(kind.has_value()) << int(c.value);
        EXPECT_EQ(display(*kind), c.text);
        EXPECT_EQ(to_byte(*kind), c.value);
    }
    // The 28-character name is printed whole.
    EXPECT_EQ(std::string(subnet_error_kind_name(SubnetErrorKind::IssuerAttenuationBroadened)).size(), 28u);
}

TEST(SubnetErrorKind, BareNameHasNoPrefix) {
    std::string out = "x=";
    write_subnet_error_kind_name(SubnetErrorKind::Revoked, out);
    EXPECT_EQ(out, "x=revoked");
}

TEST(SubnetErrorKind, EveryValueHasItsOwnNameAndOnlyThirtyFiveBytesAreKinds) {
    std::set<std::string> names;
    for (int b = 0; b < 256; ++b) {
        const auto kind = subnet_error_kind_from_byte(static_cast<std::uint8_t>(b));
        if (b < 35) {
            ASSERT_TRUE(kind.has_value()) << b;
            const std::string name(subnet_error_kind_name(*kind));
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
            names.insert(name);
        } else {
            EXPECT_FALSE(kind.has_value()) << b;  // includes the success byte 255
        }
    }
    EXPECT_EQ(names.size(), 35u);
    EXPECT_EQ(kSubnetSuccessByte, 255);
}

}  // namespace subnet_error_test
}  // namespace zor::identity
