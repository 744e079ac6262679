// The kernel NAT tests run in private namespaces: the binary re-executes
// itself under `unshare -rnm` first (exit 77, the reason printed, where the
// kernel or the host refuses).
#include <gtest/gtest.h>

#include "netns/kernel_nat.h"

int main(int argc, char** argv) {
    if (auto code = zor::netns::enter_private_namespaces(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
