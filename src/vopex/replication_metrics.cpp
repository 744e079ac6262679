#include "vopex/replication_metrics.h"

#include <algorithm>

#include "base/prometheus_text.h"
#include "base/sharded_map.h"
#include "platform/cpu.h"

namespace zor::vopex {

namespace {

constexpr std::string_view kLagFamily = "vaultmere_replication_lag_seconds";

struct CounterFamily {
  std::string_view name;
  std::string_view help;
};
// Output order; index i renders ChannelMetricsCopy::counters[i].
constexpr CounterFamily kCounterFamilies[7] = {
    {"vaultmere_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."},
    {"vaultmere_leader_changes_total", "Number of leader elections completed."},
    {"vaultmere_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."},
    {"vaultmere_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."},
    {"vaultmere_replication_election_thrash_total",
     "Elections triggered within 30 s of the previous one (saturation indicator)."},
    {"vaultmere_replication_witness_withdrawals_total",
     "Times a peer replica issued a witness Mesh::withdraw_chain for a deposed leader's tag."},
    {"vaultmere_replication_announce_divergence_total",
     "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values mean "
     "the mesh may still advertise this node as a chain holder."},
};

std::string lag_seconds(uint64_t us) { return prometheus_decimal6(static_cast<double>(us) / 1'000'000.0); }

}  // namespace

ChannelMetricsCopy ChannelMetricsCopy::of(std::string channel, const ReplicationMetrics& m) {
  constexpr auto r = std::memory_order_relaxed;
  ChannelMetricsCopy c;
  c.channel = std::move(channel);
  c.leader_lag_us = m.leader_lag_us.load(r);
  c.replica_lag_us = m.replica_lag_us.load(r);
  const std::atomic<uint64_t>* cells[7] = {&m.sync_bytes_total,      &m.leader_changes_total,
                                           &m.under_capacity_total,  &m.skip_ahead_total,
                                           &m.election_thrash_total, &m.witness_withdrawals_total,
                                           &m.announce_divergence_total};
  for (size_t i = 0; i < 7; ++i) c.counters[i] = cells[i]->load(r);
  return c;
}

std::string render_replication_prometheus(std::vector<ChannelMetricsCopy> channels) {
  std::sort(channels.begin(), channels.end(),
            [](const ChannelMetricsCopy& a, const ChannelMetricsCopy& b) { return a.channel < b.channel; });
  PrometheusText out;
  out.help(kLagFamily, "Replica's tail_seq lag behind leader, per role.");
  out.type(kLagFamily, "gauge");
  for (const auto& c : channels) {
    if (c.leader_lag_us != ReplicationMetrics::kLagUnset) {
      out.sample(kLagFamily, {{"channel", c.channel}, {"role", "leader"}}, lag_seconds(c.leader_lag_us));
    }
    if (c.replica_lag_us != ReplicationMetrics::kLagUnset) {
      out.sample(kLagFamily, {{"channel", c.channel}, {"role", "replica"}}, lag_seconds(c.replica_lag_us));
    }
  }
  for (size_t i = 0; i < 7; ++i) {
    const auto& f = kCounterFamilies[i];
    out.help(f.name, f.help);
    out.type(f.name, "counter");
    for (const auto& c : channels) out.sample(f.name, {{"channel", c.channel}}, c.counters[i]);
  }
  return std::move(out).take();
}

struct ReplicationMetricsRegistry::Table {
  ShardedMap<std::string, std::shared_ptr<ReplicationMetrics>> map{platform::default_shard_count()};
};

ReplicationMetricsRegistry::ReplicationMetricsRegistry() : table_(std::make_unique<Table>()) {}
ReplicationMetricsRegistry::~ReplicationMetricsRegistry() = default;

void ReplicationMetricsRegistry::insert(const std::string& channel, std::shared_ptr<ReplicationMetrics> metrics) {
  table_->map.insert(channel, std::move(metrics));
}

void ReplicationMetricsRegistry::remove(const std::string& channel) { table_->map.remove(channel); }

std::shared_ptr<ReplicationMetrics> ReplicationMetricsRegistry::get(const std::string& channel) const {
  return table_->map.get(channel).value_or(nullptr);
}

std::string ReplicationMetricsRegistry::render() const {
  std::vector<ChannelMetricsCopy> copies;
  table_->map.for_each([&](const std::string& name, const std::shared_ptr<ReplicationMetrics>& m) {
    if (m) copies.push_back(ChannelMetricsCopy::of(name, *m));
  });
  return render_replication_prometheus(std::move(copies));
}

}  // namespace zor::vopex
