// The query road: 10,000 JSON rows over 4 chains appended out of order, the
// plans a query runner builds, and every aggregate, join and window checked
// against SQLite over the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capability/predicate/wire.h"
#include "querda/aggregate.h"
#include "querda/evaluate.h"
#include "querda/executor.h"
#include "querda/row_key.h"
#include "querda/window.h"

namespace zor::querda {
namespace road_test {

using capability::Predicate;
using capability::TagAxis;
using capability::TagKey;

struct Event {
  uint64_t origin;
  uint64_t seq;
  std::string payload;
};

class QuerdaRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(20261217);
    const char* regions[] = {"eu", "us", "ap"};
    for (uint64_t i = 0; i < 10000; ++i) {
      const uint64_t amount2 = rng() % 2000;  // amount in halves: 0 .. 999.5
      std::string p = "{\"meta\":{\"region\":\"" + std::string(regions[rng() % 3]) + "\"},\"amount\":";
      p += amount2 % 2 ? std::to_string(amount2 / 2) + ".5" : std::to_string(amount2 / 2);
      if (rng() % 10 != 0) p += ",\"user\":\"u" + std::to_string(rng() % 300) + "\"";
      p += "}";
      events.push_back(Event{1 + i % 4, i / 4, p});
    }
    std::vector<Event> shuffled = events;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const Event& e : shuffled) reader->append(e.origin, e.seq, Bytes::copy_from(e.payload));

    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    exec_sql("CREATE TABLE ev(origin INTEGER, seq INTEGER, payload TEXT)");
    exec_sql("BEGIN");
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ev VALUES (?, ?, ?)", -1, &ins, nullptr), SQLITE_OK);
    for (const Event& e : events) {
      sqlite3_bind_int64(ins, 1, static_cast<int64_t>(e.origin));
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(e.seq));
      sqlite3_bind_text(ins, 3, e.payload.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec_sql("COMMIT");
  }
  void TearDown() override { sqlite3_close(db); }

  void exec_sql(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Rows of (key, value) from a two-column query.
  std::map<int64_t, double> sql_map(const std::string& sql) {
    std::map<int64_t, double> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) out[sqlite3_column_int64(st, 0)] = sqlite3_column_double(st, 1);
    sqlite3_finalize(st);
    return out;
  }
  double sql_value(const std::string& sql) {
    auto m = sql_map("SELECT 0, (" + sql + ")");
    return m.at(0);
  }

  std::vector<ResultRow> run(NodePtr plan) {
    auto r = evaluate_node(*plan, *reader);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(*r) : std::vector<ResultRow>{};
  }

  static capability::PredicateWire eu_at_least_500() {
    return capability::to_wire(Predicate::all_of(
        {Predicate::metadata_equals("meta.region", "eu"), Predicate::metadata_numeric_at_least("amount", 500)}));
  }
  static NodePtr filtered(uint64_t origin) { return node(Filter{node(BetweenRead{origin, 0, UINT64_MAX}), eu_at_least_500()}); }

  static constexpr const char* kWhere =
      "json_extract(payload, '$.meta.region') = 'eu' AND json_extract(payload, '$.amount') >= 500";

  std::vector<Event> events;
  std::shared_ptr<InMemoryChainReader> reader = std::make_shared<InMemoryChainReader>();
  sqlite3* db = nullptr;
};

TEST_F(QuerdaRoad, FilteredGroupedAggregatesMatchSqlite) {
  // All four chains as one input, grouped by origin.
  std::vector<ResultRow> all;
  for (uint64_t o = 1; o <= 4; ++o) {
    auto rows = run(filtered(o));
    EXPECT_EQ(rows.size(), static_cast<size_t>(sql_value("SELECT count(*) FROM ev WHERE origin = " +
                                                         std::to_string(o) + " AND " + kWhere)));
    all.insert(all.end(), rows.begin(), rows.end());
  }
  auto ours = [&](Result<std::vector<ResultRow>, QuerdaQueryError> r) {
    EXPECT_TRUE(r);
    std::map<int64_t, double> out;
    for (const ResultRow& row : *r) {
      auto a = decode_aggregate_row(row.payload.span());
      out[static_cast<int64_t>(a->group->origin)] = a->value.number.value_or(-1);
    }
    return out;
  };
  const std::string from = std::string(" FROM ev WHERE ") + kWhere + " GROUP BY origin";
  const JoinKeyMode by_origin = JoinKeyMode::origin();
  EXPECT_EQ(ours(aggregate_numeric(all, by_origin, "amount", NumericKind::Sum)),
            sql_map("SELECT origin, sum(json_extract(payload, '$.amount'))" + from));
  EXPECT_EQ(ours(aggregate_numeric(all, by_origin, "amount", NumericKind::Avg)),
            sql_map("SELECT origin, avg(json_extract(payload, '$.amount'))" + from));
  EXPECT_EQ(ours(aggregate_reduction(all, by_origin, "amount", {ReductionKind::Kind::Min, 0})),
            sql_map("SELECT origin, min(json_extract(payload, '$.amount'))" + from));
  EXPECT_EQ(ours(aggregate_reduction(all, by_origin, "amount", {ReductionKind::Kind::Max, 0})),
            sql_map("SELECT origin, max(json_extract(payload, '$.amount'))" + from));
  // The 0.9 percentile: the sorted value at floor(0.9 x (n - 1)).
  std::map<int64_t, double> p90;
  for (int64_t o = 1; o <= 4; ++o) {
    const std::string where = std::string(" FROM ev WHERE origin = ") + std::to_string(o) + " AND " + kWhere;
    const auto n = static_cast<int64_t>(sql_value("SELECT count(*)" + where));
    p90[o] = sql_value("SELECT json_extract(payload, '$.amount')" + where +
                       " ORDER BY json_extract(payload, '$.amount') LIMIT 1 OFFSET " +
                       std::to_string(static_cast<int64_t>(0.9 * static_cast<double>(n - 1))));
  }
  EXPECT_EQ(ours(aggregate_reduction(all, by_origin, "amount", {ReductionKind::Kind::Percentile, 0.9})), p90);

  // The same through a plan of one chain: one group, and its golden bytes.
  auto count = run(node(AggregateCount{node(BetweenRead{1, 0, UINT64_MAX}), by_origin}));
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(count[0].payload.begin(), count[0].payload.end()),
            (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x00, 0xC4, 0x13}));  // origin 1, count 2500
}

TEST_F(QuerdaRoad, DistinctWindowAndJoinsMatchSqlite) {
  for (uint64_t o = 1; o <= 4; ++o) {
    auto d = run(node(AggregateDistinct{node(BetweenRead{o, 0, UINT64_MAX}), std::nullopt, "user"}));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(decode_aggregate_row(d[0].payload.span())->value.count,
              static_cast<uint64_t>(sql_value("SELECT count(DISTINCT json_extract(payload, '$.user')) FROM ev WHERE "
                                              "origin = " + std::to_string(o))));
  }

  auto windows = run(node(Window{filtered(3), 100}));
  const auto per_bucket = sql_map(std::string("SELECT seq / 100, count(*) FROM ev WHERE origin = 3 AND ") + kWhere +
                                  " GROUP BY seq / 100");
  ASSERT_EQ(windows.size(), per_bucket.size());
  for (const ResultRow& w : windows) {
    auto b = decode_window(w.payload.span());
    ASSERT_TRUE(b);
    EXPECT_EQ(w.seq, b->start);
    EXPECT_EQ(b->end, b->start + 100);
    EXPECT_EQ(static_cast<double>(b->rows.size()), per_bucket.at(static_cast<int64_t>(b->start / 100)));
    EXPECT_TRUE(std::is_sorted(b->rows.begin(), b->rows.end(),
                               [](const ResultRow& x, const ResultRow& y) { return x.seq < y.seq; }));
  }

  // Both sides with their user extracted and indexed, so SQLite joins
  // without a nested scan.
  exec_sql("CREATE TABLE l AS SELECT origin, seq, json_extract(payload, '$.user') AS u FROM ev WHERE origin = 1");
  exec_sql("CREATE TABLE r AS SELECT origin, seq, json_extract(payload, '$.user') AS u FROM ev WHERE origin = 2");
  exec_sql("CREATE INDEX lu ON l(u)");
  exec_sql("CREATE INDEX ru ON r(u)");
  const std::string join_sql = "SELECT count(*) FROM l %s JOIN r ON l.u = r.u";
  auto joined = [&](JoinKind kind, JoinStrategy strategy) {
    return run(node(HashJoin{node(BetweenRead{1, 0, UINT64_MAX}), node(BetweenRead{2, 0, UINT64_MAX}),
                             JoinKeyMode::field("user"), kind, strategy, Duration{5, 0}}));
  };
  char sql[512];
  for (JoinStrategy s : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge}) {
    std::snprintf(sql, sizeof sql, join_sql.c_str(), "LEFT OUTER");
    auto left = joined(JoinKind::LeftOuter, s);
    EXPECT_EQ(static_cast<double>(left.size()), sql_value(sql));
    std::snprintf(sql, sizeof sql, join_sql.c_str(), "FULL OUTER");
    auto full = joined(JoinKind::FullOuter, s);
    EXPECT_EQ(static_cast<double>(full.size()), sql_value(sql));
    // Every joined pair agrees on its key; unmatched sides are absent.
    size_t lefts_alone = 0;
    for (const ResultRow& r : full) {
      auto j = decode_joined_row(r.payload.span());
      ASSERT_TRUE(j);
      if (j->left && j->right) {
        EXPECT_EQ(canonical_projection(*j->left, "user"), canonical_projection(*j->right, "user"));
      }
      if (j->left && !j->right) ++lefts_alone;
    }
    std::snprintf(sql, sizeof sql, join_sql.c_str(), "LEFT OUTER");
    EXPECT_EQ(static_cast<double>(lefts_alone),
              sql_value(std::string(sql) + " WHERE r.origin IS NULL"));
  }
}

TEST_F(QuerdaRoad, RunnerCachesUntilAnAppend) {
  auto exec = LocalMeshQueryExecutor::for_reader(reader, true);
  auto query = [] {
    return MeshQuery{node(AggregateNumeric{filtered(2), JoinKeyMode::origin(), "amount", NumericKind::Sum}), 0, 0};
  };
  auto a = exec->execute(query());
  auto b = exec->execute(query());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->query_id, a->query_id + 1);
  auto first = a->rows.next();
  auto second = b->rows.next();
  EXPECT_EQ(**first, **second);
  reader->append(2, 100000, Bytes::copy_from(std::string_view(R"({"meta":{"region":"eu"},"amount":1000})")));
  auto c = exec->execute(query());
  auto after = decode_aggregate_row((*c->rows.next())->payload.span());
  auto before = decode_aggregate_row((**first).payload.span());
  EXPECT_EQ(*after->value.number, *before->value.number + 1000);
}

}  // namespace road_test
}  // namespace zor::querda
