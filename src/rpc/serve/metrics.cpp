#include "rpc/serve/metrics.h"

#include "base/hash.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zor::rpc {

namespace {
// Upper bounds in nanoseconds; a duration equal to a bound falls in it.
constexpr std::array<std::uint64_t, kLatencyBuckets - 1> kBoundsNs = {
    5'000'000, 10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
constexpr std::size_t kMetricShards = 16;
}  // namespace

std::size_t latency_bucket(std::uint64_t elapsed_ns) {
    return static_cast<std::size_t>(std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), elapsed_ns) - kBoundsNs.begin());
}

void RpcServiceCounters::handler_started() {
    handler_invocations_total.fetch_add(1, std::memory_order_relaxed);
    handler_in_flight.fetch_add(1, std::memory_order_relaxed);
}

void RpcServiceCounters::handler_finished(std::uint64_t elapsed_ns, bool panicked) {
    handler_in_flight.fetch_sub(1, std::memory_order_relaxed);
    handler_duration_sum_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
    handler_duration_count.fetch_add(1, std::memory_order_relaxed);
    handler_duration_buckets[latency_bucket(elapsed_ns)].fetch_add(1, std::memory_order_relaxed);
    if (panicked) handler_panics_total.fetch_add(1, std::memory_order_relaxed);
}

namespace detail {
struct MetricsShard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<RpcServiceCounters>> map;
};
struct MetricsShards {
    std::array<MetricsShard, kMetricShards> shards;
    // Names filed, overflow included. Raised before an insert and lowered
    // when the insert finds the name already there, so the cap is exact.
    std::atomic<std::size_t> names{0};

    MetricsShard& of(std::string_view name) { return shards[xxh3_64(name) % kMetricShards]; }
};
}  // namespace detail

RpcMetricsRegistry::RpcMetricsRegistry() : shards_(std::make_unique<detail::MetricsShards>()) {}
RpcMetricsRegistry::~RpcMetricsRegistry() = default;

std::shared_ptr<RpcServiceCounters> RpcMetricsRegistry::service(std::string_view name) {
    auto find = [this](std::string_view n) -> std::shared_ptr<RpcServiceCounters> {
        auto& s = shards_->of(n);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(std::string(n));
        return it == s.map.end() ? nullptr : it->second;
    };
    if (auto c = find(name)) return c;
    std::string_view key = name;
    // A new name takes one of the 4,096 places, or goes under the overflow.
    // The overflow record itself is filed beyond the cap.
    bool counted = false;
    if (name != kOverflowService) {
        std::size_t n = shards_->names.load(std::memory_order_relaxed);
        while (n < kMaxNames && !shards_->names.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        }
        if (n < kMaxNames) counted = true;
        else key = kOverflowService;
    }
    auto& s = shards_->of(key);
    std::unique_lock lk(s.mu);
    auto [it, fresh] = s.map.try_emplace(std::string(key));
    if (fresh) it->second = std::make_shared<RpcServiceCounters>();
    else if (counted) shards_->names.fetch_sub(1, std::memory_order_relaxed);  // another caller filed it first
    return it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<RpcServiceCounters>>> RpcMetricsRegistry::entries() const {
    std::vector<std::pair<std::string, std::shared_ptr<RpcServiceCounters>>> out;
    for (const auto& s : shards_->shards) {
        std::shared_lock lk(s.mu);
        for (const auto& [k, v] : s.map) out.emplace_back(k, v);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::size_t RpcMetricsRegistry::size() const {
    std::size_t n = 0;
    for (const auto& s : shards_->shards) {
        std::shared_lock lk(s.mu);
        n += s.map.size();
    }
    return n;
}

}  // namespace zor::rpc
