// ReplicationMetrics: the counters and lag gauges of one replicated channel,
// shared by its runtime, event handling, coordinator and the manager's
// registry. Every cell is read and written with relaxed single-cell atomics:
// a reader may see cells from slightly different instants.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zor::vopex {

struct ReplicationMetrics {
  // A lag cell holding this has not been measured yet. Written lags
  // saturate one below it, so a measurement never reads as "not set".
  static constexpr uint64_t kLagUnset = UINT64_MAX;

  std::atomic<uint64_t> leader_lag_us{kLagUnset};   // microseconds
  std::atomic<uint64_t> replica_lag_us{kLagUnset};  // microseconds
  std::atomic<uint64_t> sync_bytes_total{0};
  std::atomic<uint64_t> leader_changes_total{0};
  std::atomic<uint64_t> under_capacity_total{0};
  std::atomic<uint64_t> skip_ahead_total{0};
  std::atomic<uint64_t> election_thrash_total{0};
  // Nothing increments it; it always renders 0.
  std::atomic<uint64_t> witness_withdrawals_total{0};
  std::atomic<uint64_t> announce_divergence_total{0};

  void set_leader_lag_us(uint64_t us) noexcept { leader_lag_us.store(saturate_lag(us), std::memory_order_relaxed); }
  void set_replica_lag_us(uint64_t us) noexcept { replica_lag_us.store(saturate_lag(us), std::memory_order_relaxed); }
  static void bump(std::atomic<uint64_t>& cell, uint64_t by = 1) noexcept {
    cell.fetch_add(by, std::memory_order_relaxed);
  }

  static constexpr uint64_t saturate_lag(uint64_t us) noexcept { return us == kLagUnset ? kLagUnset - 1 : us; }
};

// One channel's cells copied out for rendering.
struct ChannelMetricsCopy {
  std::string channel;
  uint64_t leader_lag_us = ReplicationMetrics::kLagUnset;
  uint64_t replica_lag_us = ReplicationMetrics::kLagUnset;
  // In the order of the counter families: sync bytes, leader changes, under
  // capacity, skip ahead, election thrash, witness withdrawals, announce
  // divergence.
  uint64_t counters[7] = {};

  static ChannelMetricsCopy of(std::string channel, const ReplicationMetrics& m);
};

// The exposition text of the given channels (any order; written sorted by
// channel name bytes): the lag gauge family, then the seven counter
// families, every channel in every counter family. The manager returns the
// empty text instead when replication is not enabled.
std::string render_replication_prometheus(std::vector<ChannelMetricsCopy> channels);

// The manager's table of replicated channels' metrics, by channel name.
// Concurrent: a sharded map, each shard behind its own readers-writer lock.
// The manager holds one only while replication is enabled, and answers the
// empty text without one.
class ReplicationMetricsRegistry {
 public:
  ReplicationMetricsRegistry();
  ~ReplicationMetricsRegistry();
  ReplicationMetricsRegistry(const ReplicationMetricsRegistry&) = delete;
  ReplicationMetricsRegistry& operator=(const ReplicationMetricsRegistry&) = delete;

  // Registers the channel's record, replacing an earlier one.
  void insert(const std::string& channel, std::shared_ptr<ReplicationMetrics> metrics);
  void remove(const std::string& channel);
  std::shared_ptr<ReplicationMetrics> get(const std::string& channel) const;
  // Copies every record under the shard read locks, then renders with no
  // lock held.
  std::string render() const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace zor::vopex
