// Per-service call counters, filed by service name in one registry per node.
// Callers of a service and its serving side update the same record. The
// registry holds at most 4,096 names; every later new name is counted under
// "__overflow__". Entries are never removed; counters are never reset.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zor::rpc {

inline constexpr std::size_t kLatencyBuckets = 12;
inline constexpr std::string_view kOverflowService = "__overflow__";

// The bucket a duration falls in: the first whose upper bound (0.005, 0.01,
// 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 s) is at least the duration; 11
// above 10 s.
std::size_t latency_bucket(std::uint64_t elapsed_ns);

struct RpcServiceCounters {
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets> latency_buckets{};
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets> handler_duration_buckets{};
    std::atomic<std::uint64_t> calls_total{0};
    std::atomic<std::uint64_t> errors_no_route{0};
    std::atomic<std::uint64_t> errors_timeout{0};
    std::atomic<std::uint64_t> errors_server{0};
    std::atomic<std::uint64_t> errors_transport{0};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> latency_sum_ns{0};
    std::atomic<std::uint64_t> latency_count{0};
    std::atomic<std::uint64_t> handler_invocations_total{0};
    std::atomic<std::uint64_t> handler_panics_total{0};
    std::atomic<std::uint64_t> handler_in_flight{0};
    std::atomic<std::uint64_t> handler_duration_sum_ns{0};
    std::atomic<std::uint64_t> handler_duration_count{0};
    std::atomic<std::uint64_t> streaming_chunks_emitted_total{0};
    std::atomic<std::uint64_t> streaming_chunks_dropped_total{0};
    std::atomic<std::uint64_t> capability_denied_total{0};
    // Client-streaming and duplex REQUESTs asking for a request window from
    // a sender whose pinned identity does not match the frame's origin.
    std::atomic<std::uint64_t> request_origin_mismatch_total{0};

    // Serving side: a handler run starts / ends.
    void handler_started();
    void handler_finished(std::uint64_t elapsed_ns, bool panicked);
};

namespace detail {
struct MetricsShards;
}

class RpcMetricsRegistry {
public:
    static constexpr std::size_t kMaxNames = 4096;

    RpcMetricsRegistry();
    ~RpcMetricsRegistry();
    RpcMetricsRegistry(const RpcMetricsRegistry&) = delete;
    RpcMetricsRegistry& operator=(const RpcMetricsRegistry&) = delete;

    // The record of `name`, created on first use; "__overflow__"'s once
    // 4,096 names are filed. Never fails.
    std::shared_ptr<RpcServiceCounters> service(std::string_view name);

    // Every (name, record), sorted by name bytes.
    std::vector<std::pair<std::string, std::shared_ptr<RpcServiceCounters>>> entries() const;
    std::size_t size() const;

private:
    std::unique_ptr<detail::MetricsShards> shards_;
};

}  // namespace zor::rpc
