// The result cache on injected instants, plan evaluation against the
// in-memory reader, and the executor's cache path, ids and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capability/predicate/wire.h"
#include "querda/evaluate.h"
#include "querda/executor.h"
#include "querda/result_cache.h"
#include "querda/row_key.h"

namespace zor::querda {
namespace executor_test {

using namespace std::chrono_literals;

CacheKey key(uint64_t n) { return CacheKey{n, 0, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}}; }

CachedResult value(uint64_t weight, std::optional<std::chrono::nanoseconds> ttl = std::nullopt,
                   MonotonicClock::time_point at = {}) {
  return CachedResult{{ResultRow{1, 2, Bytes::copy_from(std::string_view("p"))}}, at, ttl, weight};
}

TEST(QuerdaCache, WeightLimits) {
  LruQueryCache c;
  c.put(key(1), value(10));
  c.put(key(2), value(268435457));
  EXPECT_EQ(c.len(), 1u);
  c.put(key(1), value(268435457));  // too heavy: the stored entry stays as it was
  EXPECT_EQ(c.get(key(1))->weight, 10u);
  c.put(key(3), value(268435456));
  EXPECT_EQ(c.len(), 1u);
  EXPECT_TRUE(c.get(key(3)));
  EXPECT_EQ(c.total_weight(), 268435456u);
}

TEST(QuerdaCache, EvictsLeastRecentlyUsed) {
  LruQueryCache c;
  for (uint64_t i = 0; i < 1024; ++i) c.put(key(i), value(1));
  EXPECT_TRUE(c.get(key(0)));  // now the most recent: key 1 goes first
  c.put(key(1024), value(1));
  EXPECT_EQ(c.len(), 1024u);
  EXPECT_TRUE(c.get(key(0)));
  EXPECT_FALSE(c.get(key(1)));
  EXPECT_TRUE(c.get(key(2)));
  // A re-put changes the total by the difference and promotes the key.
  const uint64_t before = c.total_weight();
  c.put(key(2), value(5));
  EXPECT_EQ(c.total_weight(), before + 4);
  c.clear();
  EXPECT_TRUE(c.is_empty());
  c.put(key(7), value(1));
  EXPECT_EQ(c.len(), 1u);
}

TEST(QuerdaCache, ExpiryOnInjectedInstants) {
  MonotonicClock::time_point now{};
  LruQueryCache c(kCacheMaxEntries, kCacheMaxBytes, [&] { return now; });
  c.put(key(1), value(1, 0ns, now));
  c.put(key(2), value(1, 5s, now));
  c.put(key(3), value(1, std::nullopt, now));
  EXPECT_FALSE(c.get(key(1)));
  EXPECT_EQ(c.len(), 2u);
  now += 4999ms;
  EXPECT_TRUE(c.get(key(2)));
  now += 1ms;
  EXPECT_FALSE(c.get(key(2)));
  now += std::chrono::hours(1000);
  EXPECT_TRUE(c.get(key(3)));
  // The same hash word under other bytes is another key.
  CacheKey twin = key(3);
  twin.bytes.push_back(0);
  EXPECT_FALSE(c.get(twin));
}

class QuerdaExecute : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryChainReader> reader = std::make_shared<InMemoryChainReader>();
  void add(uint64_t origin, uint64_t seq, std::string_view payload) {
    reader->append(origin, seq, Bytes::copy_from(payload));
  }
  std::vector<ResultRow> rows(const OperatorNode& n) {
    auto r = evaluate_node(n, *reader);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<ResultRow>{};
  }
  static std::vector<ResultRow> drain(QueryExecution& e) {
    std::vector<ResultRow> out;
    while (auto r = e.rows.next()) out.push_back(**r);
    return out;
  }
};

TEST_F(QuerdaExecute, Reads) {
  add(1, 7, "b");
  add(1, 3, "a");
  add(1, 5, "x");
  add(1, 5, "c");  // replaces
  EXPECT_TRUE(rows(*node(AtRead{2, 3})).empty());
  EXPECT_TRUE(rows(*node(AtRead{1, 4})).empty());
  auto range = rows(*node(BetweenRead{1, 0, 100}));
  ASSERT_EQ(range.size(), 3u);
  EXPECT_EQ(range[0].seq, 3u);
  EXPECT_EQ(range[1].payload.view(), "c");
  EXPECT_TRUE(rows(*node(BetweenRead{1, 5, 5})).empty());
  EXPECT_TRUE(rows(*node(BetweenRead{1, 9, 2})).empty());
  EXPECT_TRUE(rows(*node(BetweenRead{9, 0, 9})).empty());
  auto latest = rows(*node(LatestRead{1}));
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].seq, 7u);
  auto lineage = rows(*node(LineageEmit{1, LineageDirection::Back, {{5, 1, std::nullopt}, {9, 2, 4}}}));
  ASSERT_EQ(lineage.size(), 2u);
  EXPECT_EQ(lineage[0], (ResultRow{5, 0, Bytes()}));
  EXPECT_EQ(lineage[1], (ResultRow{9, 4, Bytes()}));
}

TEST_F(QuerdaExecute, NotYetImplementedFailsFirst) {
  auto failing = node(NotYetImplemented{"x", node(Window{node(LatestRead{1}), 0})});
  auto r = evaluate_node(*failing, *reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "planner error: operator not yet implemented: x");
  auto join = node(HashJoin{node(Window{node(LatestRead{1}), 1}), node(NotYetImplemented{"y", nullptr}),
                            JoinKeyMode::origin(), JoinKind::Inner, JoinStrategy::HashBroadcast, {}});
  EXPECT_EQ(evaluate_node(*join, *reader).error().display(), "planner error: operator not yet implemented: y");
  // An input's error wins over the window's own size check.
  EXPECT_EQ(evaluate_node(*node(Window{node(NotYetImplemented{"z", nullptr}), 0}), *reader).error().display(),
            "planner error: operator not yet implemented: z");
}

TEST_F(QuerdaExecute, CacheHitsMissesAndIds) {
  for (uint64_t s = 0; s < 5; ++s) add(1, s, "{\"v\":" + std::to_string(s) + "}");
  auto exec = LocalMeshQueryExecutor::for_reader(reader, true);
  auto query = [] { return MeshQuery{node(BetweenRead{1, 0, 10}), 0, 0}; };
  auto first = exec->execute(query());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->query_id, 1u);
  EXPECT_EQ(exec->cache()->len(), 1u);
  auto second = exec->execute(query());
  EXPECT_EQ(second->query_id, 2u);
  EXPECT_EQ(drain(*second), drain(*first));
  // The other extra word is another query.
  EXPECT_EQ(exec->execute(MeshQuery{node(BetweenRead{1, 0, 10}), 0, 1})->query_id, 3u);
  EXPECT_EQ(exec->cache()->len(), 2u);
  // An append in between: the old entry no longer answers.
  add(1, 5, "{\"v\":5}");
  auto third = exec->execute(query());
  EXPECT_EQ(drain(*third).size(), 6u);
  EXPECT_EQ(exec->cache()->len(), 3u);
  // Bypass evaluates and leaves the cache alone.
  auto bypass = exec->execute(query(), ExecuteOptions{true, {}});
  EXPECT_EQ(bypass->query_id, 5u);
  EXPECT_EQ(exec->cache()->len(), 3u);
  // A failing query stores nothing; on the direct path it still uses an id.
  auto bad = MeshQuery{node(NotYetImplemented{"n", nullptr}), 0, 0};
  EXPECT_FALSE(exec->execute(bad));
  EXPECT_EQ(exec->cache()->len(), 3u);
  EXPECT_FALSE(exec->execute(bad, ExecuteOptions{true, {}}));
  EXPECT_EQ(exec->execute(query())->query_id, 7u);
  // Without a cache nothing is ever stored, whatever the options say.
  auto plain = LocalMeshQueryExecutor::for_reader(reader, false);
  EXPECT_EQ(plain->cache(), nullptr);
  EXPECT_EQ(plain->execute(query())->query_id, 1u);
}

TEST_F(QuerdaExecute, CancellationAfterTwoOfFive) {
  for (uint64_t s = 0; s < 5; ++s) add(1, s, "r");
  auto exec = LocalMeshQueryExecutor::for_reader(reader, true);
  auto e = exec->execute(MeshQuery{node(BetweenRead{1, 0, 5}), 0, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rows.remaining(), 5u);
  EXPECT_TRUE(*e->rows.next());
  EXPECT_TRUE(*e->rows.next());
  e->cancel.cancel();
  int cancelled = 0;
  while (auto r = e->rows.next()) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), "query cancelled");
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(e->rows.remaining(), 0u);
}


TEST_F(QuerdaExecute, ConcurrentQueriesShareCacheAndIds) {
  for (uint64_t s = 0; s < 50; ++s) add(1, s, "{\"v\":1}");
  auto exec = LocalMeshQueryExecutor::for_reader(reader, true);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto q = MeshQuery{node(AggregateCount{node(BetweenRead{1, 0, 1000}), std::nullopt}), 0,
                           static_cast<uint64_t>(i % 3)};
        auto e = exec->execute(q);
        ASSERT_TRUE(e);
        ids[t].push_back(e->query_id);
        auto row = e->rows.next();
        ASSERT_TRUE(row && *row);
      }
    });
  }
  std::thread writer([&] {
    for (uint64_t s = 50; s < 150; ++s) reader->append(1, s, Bytes::copy_from(std::string_view("{}")));
  });
  for (auto& t : threads) t.join();
  writer.join();
  std::vector<uint64_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
  // After the writer: the count sees all 150 events.
  auto last = exec->execute(MeshQuery{node(AggregateCount{node(BetweenRead{1, 0, 1000}), std::nullopt}), 0, 0});
  auto count = decode_aggregate_row((**last->rows.next()).payload.span());
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value.count, 150u);
}


// Counts the reads that reach the store, to tell a cache hit from an
// evaluation.
class CountingReader final : public ChainReader {
 public:
  explicit CountingReader(std::shared_ptr<InMemoryChainReader> inner) : inner_(std::move(inner)) {}
  std::optional<Bytes> read_at(uint64_t o, uint64_t s) const override {
    ++reads;
    return inner_->read_at(o, s);
  }
  std::vector<std::pair<uint64_t, Bytes>> read_range(uint64_t o, uint64_t a, uint64_t b) const override {
    ++reads;
    return inner_->read_range(o, a, b);
  }
  std::optional<uint64_t> latest_seq(uint64_t o) const override {
    ++reads;
    return inner_->latest_seq(o);
  }
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<InMemoryChainReader> inner_;
};

TEST_F(QuerdaExecute, RepeatIsServedFromTheCacheUntilAnAppend) {
  for (uint64_t s = 0; s < 5; ++s) add(1, s, "x");
  auto counting = std::make_shared<CountingReader>(reader);
  LocalMeshQueryExecutor exec(counting, std::make_shared<LruQueryCache>(), reader);
  auto query = [] { return MeshQuery{node(BetweenRead{1, 0, 10}), 0, 0}; };
  auto a = exec.execute(query());
  auto b = exec.execute(query());
  EXPECT_EQ(counting->reads.load(), 1);
  EXPECT_EQ(b->query_id, a->query_id + 1);
  EXPECT_EQ(drain(*b).size(), 5u);
  add(1, 5, "y");
  auto c = exec.execute(query());
  EXPECT_EQ(counting->reads.load(), 2);
  EXPECT_EQ(drain(*c).size(), 6u);
  // Bypass evaluates; a later lookup still finds the entry written before.
  exec.execute(query(), ExecuteOptions{true, {}});
  EXPECT_EQ(counting->reads.load(), 3);
  exec.execute(query());
  EXPECT_EQ(counting->reads.load(), 3);
  // A time-to-live of zero stores but never answers.
  exec.execute(MeshQuery{node(BetweenRead{1, 0, 11}), 0, 0}, ExecuteOptions{false, CachePolicy::time_bound({})});
  exec.execute(MeshQuery{node(BetweenRead{1, 0, 11}), 0, 0});
  EXPECT_EQ(counting->reads.load(), 5);
}

}  // namespace executor_test
}  // namespace zor::querda
