#include "vopex/replication_metrics.h"

#include <gtest/gtest.h>

namespace zor::vopex {
namespace replication_metrics_test {

// The header lines of all seven counter families, with `samples(i)` after
// the TYPE line of family i.
template <class F>
std::string families(F samples) {
  static const char* const kNames[7][2] = {
      {"vaultmere_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."},
      {"vaultmere_leader_changes_total", "Number of leader elections completed."},
      {"vaultmere_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."},
      {"vaultmere_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."},
      {"vaultmere_replication_election_thrash_total",
       "Elections triggered within 30 s of the previous one (saturation indicator)."},
      {"vaultmere_replication_witness_withdrawals_total",
       "Times a peer replica issued a witness Mesh::withdraw_chain for a deposed leader's tag."},
      {"vaultmere_replication_announce_divergence_total",
       "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values "
       "mean the mesh may still advertise this node as a chain holder."},
  };
  std::string out;
  for (int i = 0; i < 7; ++i) {
    out += std::string("# HELP ") + kNames[i][0] + " " + kNames[i][1] + "\n";
    out += std::string("# TYPE ") + kNames[i][0] + " counter\n";
    out += samples(kNames[i][0], i);
  }
  return out;
}

const std::string kLagHeader =
    "# HELP vaultmere_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
    "# TYPE vaultmere_replication_lag_seconds gauge\n";

TEST(ReplicationMetrics, NoChannelsGiveHeadersOnly) {
  EXPECT_EQ(render_replication_prometheus({}),
            kLagHeader + families([](const std::string&, int) { return std::string(); }));
}

TEST(ReplicationMetrics, ChannelsSortedEscapedLagsOnlyWhenSet) {
  ReplicationMetrics b, a, q;
  b.set_leader_lag_us(1'500'000);
  b.set_replica_lag_us(3);
  ReplicationMetrics::bump(b.sync_bytes_total, 4096);
  ReplicationMetrics::bump(b.leader_changes_total);
  ReplicationMetrics::bump(b.announce_divergence_total, 2);
  a.set_replica_lag_us(2'000'000);
  ReplicationMetrics::bump(a.skip_ahead_total, 7);
  q.set_leader_lag_us(0);
  ReplicationMetrics::bump(q.election_thrash_total, 5);
  ReplicationMetrics::bump(q.under_capacity_total, 1);

  std::vector<ChannelMetricsCopy> chans;
  chans.push_back(ChannelMetricsCopy::of("b", b));
  chans.push_back(ChannelMetricsCopy::of("q\"\\\n", q));
  chans.push_back(ChannelMetricsCopy::of("a", a));
  // Expected counters per family index, channels in order a, b, q.
  const uint64_t want[7][3] = {{0, 4096, 0}, {0, 1, 0}, {0, 0, 1}, {7, 0, 0}, {0, 0, 5}, {0, 0, 0}, {0, 2, 0}};
  const char* const labels[3] = {"a", "b", "q\\\"\\\\\\n"};
  const std::string expected =
      kLagHeader +
      "vaultmere_replication_lag_seconds{channel=\"a\",role=\"replica\"} 2\n"
      "vaultmere_replication_lag_seconds{channel=\"b\",role=\"leader\"} 1.5\n"
      "vaultmere_replication_lag_seconds{channel=\"b\",role=\"replica\"} 0.000003\n"
      "vaultmere_replication_lag_seconds{channel=\"q\\\"\\\\\\n\",role=\"leader\"} 0\n" +
      families([&](const std::string& name, int i) {
        std::string s;
        for (int c = 0; c < 3; ++c) {
          s += name + "{channel=\"" + labels[c] + "\"} " + std::to_string(want[i][c]) + "\n";
        }
        return s;
      });
  EXPECT_EQ(render_replication_prometheus(std::move(chans)), expected);
}

TEST(ReplicationMetrics, MeasuredLagNeverReadsAsUnset) {
  ReplicationMetrics m;
  EXPECT_EQ(m.leader_lag_us.load(), ReplicationMetrics::kLagUnset);
  m.set_leader_lag_us(UINT64_MAX);
  EXPECT_EQ(m.leader_lag_us.load(), UINT64_MAX - 1);
  auto text = render_replication_prometheus({ChannelMetricsCopy::of("c", m)});
  EXPECT_NE(text.find("{channel=\"c\",role=\"leader\"} 18446744073709.55"), std::string::npos) << text;
}

}  // namespace replication_metrics_test
}  // namespace zor::vopex

#include <thread>

namespace zor::vopex {
namespace replication_metrics_test {
TEST(ReplicationMetrics, RegistryRendersWhileRuntimesWrite) {
  ReplicationMetricsRegistry reg;
  auto a = std::make_shared<ReplicationMetrics>();
  auto b = std::make_shared<ReplicationMetrics>();
  reg.insert("b", b);
  reg.insert("a", a);
  reg.insert("gone", std::make_shared<ReplicationMetrics>());
  reg.remove("gone");
  EXPECT_EQ(reg.get("a"), a);
  EXPECT_EQ(reg.get("gone"), nullptr);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      ReplicationMetrics::bump(a->sync_bytes_total);
      b->set_leader_lag_us(static_cast<uint64_t>(i));
    }
  });
  for (int i = 0; i < 50; ++i) {
    const std::string text = reg.render();
    EXPECT_LT(text.find("vaultmere_leader_changes_total{channel=\"a\"} 0\n"),
              text.find("vaultmere_leader_changes_total{channel=\"b\"} 0\n"));
    EXPECT_EQ(text.find("gone"), std::string::npos);
  }
  writer.join();
  EXPECT_NE(reg.render().find("vaultmere_replication_sync_bytes_total{channel=\"a\"} 20000\n"), std::string::npos);
}
}  // namespace replication_metrics_test
}  // namespace zor::vopex
