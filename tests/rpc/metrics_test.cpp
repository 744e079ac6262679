// Per-service counters: the bucket bounds, the 4,096-name cap and the
// overflow record, and concurrent first uses of new names.
#include "rpc/serve/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zor::rpc {
namespace metrics_test {

TEST(RpcMetrics, BucketBounds) {
    struct Case {
        std::uint64_t ns;
        std::size_t bucket;
    };
    const Case cases[] = {
        {0, 0},           {5'000'000, 0},      {5'000'001, 1},       {10'000'000, 1},       {100'000'000, 4},
        {999'999'999, 7}, {1'000'000'000, 7},  {7'000'000'000, 10},  {10'000'000'000, 10}, {10'000'001'000, 11},
        {12'000'000'000, 11},
    };
    for (const auto& c : cases) EXPECT_EQ(latency_bucket(c.ns), c.bucket) << c.ns;

    RpcServiceCounters counters;
    counters.handler_started();
    counters.handler_finished(7'000'000'000, true);
    EXPECT_EQ(counters.handler_invocations_total.load(), 1u);
    EXPECT_EQ(counters.handler_in_flight.load(), 0u);
    EXPECT_EQ(counters.handler_duration_buckets[10].load(), 1u);
    EXPECT_EQ(counters.handler_duration_sum_ns.load(), 7'000'000'000u);
    EXPECT_EQ(counters.handler_panics_total.load(), 1u);
}

TEST(RpcMetrics, NamesPastTheCapShareTheOverflowRecord) {
    RpcMetricsRegistry reg;
    std::vector<std::shared_ptr<RpcServiceCounters>> firsts;
    for (std::size_t i = 0; i < RpcMetricsRegistry::kMaxNames; ++i) firsts.push_back(reg.service("svc" + std::to_string(i)));
    EXPECT_EQ(reg.size(), 4096u);
    auto late = reg.service("late");
    EXPECT_EQ(reg.size(), 4097u);
    EXPECT_EQ(late, reg.service("later"));
    EXPECT_EQ(late, reg.service("__overflow__"));
    EXPECT_EQ(reg.service("svc17"), firsts[17]) << "names already filed keep their record";
    EXPECT_NE(late, firsts[17]);

    RpcMetricsRegistry fresh;
    EXPECT_EQ(fresh.service("__overflow__"), fresh.service("__overflow__"));
    auto entries = fresh.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "__overflow__");
}

TEST(RpcMetrics, ConcurrentFirstUsesNeverPassTheCap) {
    RpcMetricsRegistry reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&reg, t] {
            for (int i = 0; i < 3000; ++i) reg.service("n" + std::to_string((i * 4 + t) % 5000));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(reg.size(), 4097u);  // 4,096 names and the overflow
}

}  // namespace metrics_test
}  // namespace zor::rpc
