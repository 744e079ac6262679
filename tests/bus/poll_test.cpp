#include "bus/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "bus/noop_adapter.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zor::bus {
namespace poll_test {

// A stored entry of the scripted adapter; `unreadable` entries are consumed
// by reads but yield no event, like a malformed stored record.
struct Entry {
  std::string id;
  uint64_t ts = 0;
  std::string raw;
  bool unreadable = false;
};

// Reads like a log store: up to `limit` entries strictly after from_id,
// next_id = last entry consumed, has_more = entries remain.
class ScriptedAdapter final : public Adapter {
 public:
  struct Call {
    uint16_t shard;
    std::optional<std::string> from;
    uint64_t limit;
  };

  std::map<uint16_t, std::vector<Entry>> shards;
  std::map<uint16_t, AdapterError> failing;
  size_t rendezvous = 0;  // when > 0, every read waits until this many reads have started

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  rt::Task<AdapterResult> init() override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch>) override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> flush() override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> shutdown() override { co_return AdapterResult{}; }
  std::string_view name() const override { return "scripted"; }
  rt::Task<bool> is_healthy() override { co_return true; }

  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard, std::optional<std::string> from,
                                                             uint64_t limit) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({shard, from, limit});
    }
    started_.fetch_add(1);
    if (rendezvous > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (started_.load() < rendezvous) {
        if (std::chrono::steady_clock::now() > deadline) co_return Err(AdapterError::fatal("reads not concurrent"));
        co_await rt::yield_now();
      }
    }
    if (auto f = failing.find(shard); f != failing.end()) co_return Err(f->second);
    ShardPollResult out;
    const auto& entries = shards[shard];
    size_t k = 0;
    while (k < entries.size() && from && compare_positions(entries[k].id, *from) <= 0) ++k;
    // Like a stream range with a count: at most `limit` entries are consumed.
    for (uint64_t consumed = 0; k < entries.size() && consumed < limit; ++k, ++consumed) {
      const Entry& e = entries[k];
      out.next_id = e.id;
      if (e.unreadable) {
        ++out.skipped;
        continue;
      }
      out.events.push_back(StoredEvent{e.id, shard, e.ts, Bytes::copy_from(e.raw), std::nullopt});
    }
    out.has_more = k < entries.size();
    co_return out;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<size_t> started_{0};
};

std::string stream_id(uint64_t ms, uint64_t seq = 0) { return std::to_string(ms) + "-" + std::to_string(seq); }

// Shard s holds n events "s:i" with ids "<i+1>-0" and timestamps from `ts`.
std::vector<Entry> events_of(uint16_t shard, size_t n, const std::function<uint64_t(size_t)>& ts) {
  std::vector<Entry> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({stream_id(i + 1), ts(i), "{\"s\":" + std::to_string(shard) + ",\"i\":" + std::to_string(i) + "}"});
  }
  return out;
}

CompositeCursor cursor_of(const std::map<uint16_t, std::string>& m) {
  CompositeCursor c;
  for (const auto& [s, p] : m) c.set(s, p);
  return c;
}

std::map<uint16_t, std::string> positions_of(const std::optional<std::string>& cursor) {
  std::map<uint16_t, std::string> out;
  if (!cursor) return out;
  auto c = CompositeCursor::decode(*cursor);
  EXPECT_TRUE(c.has_value());
  for (const auto& [s, p] : c->positions()) out[s] = *p;
  return out;
}

std::vector<std::string> page_of(const PollResponse& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(std::to_string(e.shard_id) + "@" + e.id);
  return out;
}

class PollTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();

  Result<PollResponse, ConsumerError> poll(PollRequest req, std::vector<uint16_t> shard_ids = {0, 1, 2, 3}) {
    auto view = std::make_shared<const ConsumerView>(ConsumerView{std::move(shard_ids), adapter});
    return runtime->block_on(merge_poll(view, std::move(req)));
  }
};

TEST(PollPlan, ReadSizeOverFetchesAndNeverOverflows) {
  struct Case {
    uint64_t limit;
    size_t shards;
    bool filtered;
    uint64_t size;
  } cases[] = {
      {100, 4, false, 50},
      {100, 4, true, 75},
      {1, 16, false, 2},
      {1, 16, true, 3},
      {10, 4, false, 6},
      {1000000, 4, false, 10000},
      {UINT64_MAX, 1, false, 10000},
      {UINT64_MAX, 2, false, 10000},
      {UINT64_MAX, 3, true, 10000},
      {UINT64_MAX - 1, 65536, false, 10000},
      {5000, 1, false, 10000},
      {4999, 1, false, 9998},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(per_shard_read_size(c.limit, c.shards, c.filtered), c.size) << c.limit << "/" << c.shards;
  }
}

TEST(PollPlan, ZeroLimitAndEmptyShardListNeedNoRead) {
  PollRequest zero{.limit = 0, .cursor = "not base64!"};
  auto p = plan_poll(zero, {0, 1});
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());

  PollRequest none{.limit = 10, .shards = std::vector<uint16_t>{}};
  p = plan_poll(none, {0, 1});
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());

  none.cursor = "e30";  // still decoded first
  p = plan_poll(none, {0, 1});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().display(), "invalid cursor: Invalid padding");

  PollRequest dup{.limit = 10, .shards = std::vector<uint16_t>{3, 1, 3}};
  p = plan_poll(dup, {0});
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->shards, (std::vector<uint16_t>{1, 3}));
}

TEST(PollTexts, OrderingAndErrors) {
  EXPECT_EQ(ordering_text(Ordering::None), "none");
  EXPECT_EQ(ordering_text(Ordering::InsertionTs), "insertion_ts");
  EXPECT_EQ(parse_ordering("insertion_ts"), Ordering::InsertionTs);
  EXPECT_EQ(parse_ordering("none"), Ordering::None);
  EXPECT_EQ(parse_ordering("None"), std::nullopt);
  EXPECT_EQ(ConsumerError::from_adapter(AdapterError::transient("busy")).display(), "adapter error: transient error: busy");
  EXPECT_EQ(ConsumerError::invalid_cursor("x").display(), "invalid cursor: x");
  EXPECT_EQ(ConsumerError::invalid_filter("y").display(), "invalid filter: y");
}

TEST_F(PollTest, EmptyPagesAndUnchangedCursor) {
  auto r = poll({.limit = 0, .cursor = "%%%"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);

  r = poll({.limit = 10});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);

  const std::string cursor = *cursor_of({{2, "7-0"}, {9, "x"}}).encode();
  r = poll({.limit = 10, .cursor = cursor});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->next_id, cursor);
  EXPECT_FALSE(r->has_more);

  EXPECT_EQ(poll({.limit = 10, .cursor = "e3 0="}).error().display(), "invalid cursor: Invalid symbol 32, offset 2.");
  EXPECT_TRUE(adapter->calls().size() == 8u);  // two polls of four shards read; the others read nothing
}

TEST_F(PollTest, ReadsSelectedShardsOnceEachAllAtOnce) {
  adapter->rendezvous = 2;
  adapter->shards[1] = events_of(1, 2, [](size_t i) { return i; });
  adapter->shards[3] = events_of(3, 2, [](size_t i) { return i; });
  auto r = poll({.limit = 10, .cursor = *cursor_of({{3, "1-0"}}).encode(), .shards = std::vector<uint16_t>{3, 1, 3}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"1@1-0", "1@2-0", "3@2-0"}));
  const auto calls = adapter->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::map<uint16_t, ScriptedAdapter::Call> by_shard;
  for (const auto& c : calls) by_shard.emplace(c.shard, c);
  ASSERT_EQ(by_shard.size(), 2u);
  EXPECT_EQ(by_shard.at(1).from, std::nullopt);
  EXPECT_EQ(by_shard.at(3).from, "1-0");
  EXPECT_EQ(by_shard.at(1).limit, 10u);
}

TEST_F(PollTest, UnfilteredPageFillsFromLowShardsAndMovesOnlyWhatWasReceived) {
  for (uint16_t s = 0; s < 4; ++s) adapter->shards[s] = events_of(s, 20, [](size_t i) { return i; });
  auto r = poll({.limit = 10});
  ASSERT_TRUE(r.has_value());
  for (const auto& c : adapter->calls()) EXPECT_EQ(c.limit, 6u);
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"0@1-0", "0@2-0", "0@3-0", "0@4-0", "0@5-0", "0@6-0", "1@1-0",
                                                   "1@2-0", "1@3-0", "1@4-0"}));
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "6-0"}, {1, "4-0"}}));
  EXPECT_TRUE(r->has_more);

  // Following the cursor reads every event exactly once.
  std::map<uint16_t, size_t> seen;
  std::optional<std::string> cursor;
  for (int round = 0; round < 100; ++round) {
    auto page = poll({.limit = 7, .cursor = cursor});
    ASSERT_TRUE(page.has_value());
    for (const auto& e : page->events) EXPECT_EQ(e.id, stream_id(++seen[e.shard_id])) << e.shard_id;
    cursor = page->next_id;
    if (!page->has_more) break;
  }
  EXPECT_EQ(seen, (std::map<uint16_t, size_t>{{0, 20}, {1, 20}, {2, 20}, {3, 20}}));
}

TEST_F(PollTest, InsertionTsOrderingTakesTheOldestWithTieBreaks) {
  // Shard s's event i has timestamp 4 * i + (3 - s): shard 3 is oldest at each i.
  for (uint16_t s = 0; s < 4; ++s) {
    adapter->shards[s] = events_of(s, 20, [s](size_t i) { return 4 * i + (3 - s); });
  }
  // Shard 1's first event ties with shard 2's: the lower shard id goes first.
  adapter->shards[1][0].ts = 1;
  auto r = poll({.limit = 10, .ordering = Ordering::InsertionTs});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"3@1-0", "1@1-0", "2@1-0", "0@1-0", "3@2-0", "2@2-0",
                                                   "1@2-0", "0@2-0", "3@3-0", "2@3-0"}));
  EXPECT_TRUE(r->has_more);
  EXPECT_EQ(positions_of(r->next_id),
            (std::map<uint16_t, std::string>{{0, "2-0"}, {1, "2-0"}, {2, "3-0"}, {3, "3-0"}}));
}

TEST_F(PollTest, InsertionTsTiesOnOneShardFollowPositionOrder) {
  adapter->shards[0] = {{"10-0", 5, "{}"}, {"9-0", 5, "{}"}, {"9-1", 5, "{}"}};
  auto r = poll({.limit = 10, .ordering = Ordering::InsertionTs}, {0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"0@9-0", "0@9-1", "0@10-0"}));
}

TEST_F(PollTest, LargeLimitIsCappedPerShardAndHasMoreRestsOnShards) {
  for (uint16_t s = 0; s < 4; ++s) adapter->shards[s] = events_of(s, 3, [](size_t i) { return i; });
  auto r = poll({.limit = 1000000});
  ASSERT_TRUE(r.has_value());
  for (const auto& c : adapter->calls()) EXPECT_EQ(c.limit, 10000u);
  EXPECT_EQ(r->events.size(), 12u);
  EXPECT_FALSE(r->has_more);

  adapter->shards[2] = events_of(2, 10001, [](size_t i) { return i; });
  r = poll({.limit = 1000000});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->events.size(), 10009u);
  EXPECT_TRUE(r->has_more);
}

TEST_F(PollTest, FilterMatchingNothingStillMovesPastTheRead) {
  adapter->shards[1] = {{"4-0", 1, R"({"k":"a"})"}, {"5-0", 2, R"({"k":"b"})"}, {"6-0", 3, R"({"k":"c"})"}};
  const auto filter = *Filter::parse(R"({"path":"k","value":"zzz"})");
  auto r = poll({.limit = 1, .filter = filter}, {1});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(adapter->calls().at(0).limit, 3u);
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{1, "6-0"}}));
  EXPECT_TRUE(r->has_more);  // empty page, moved cursor: poll again

  const auto cursor = r->next_id;
  r = poll({.limit = 1, .cursor = cursor, .filter = filter}, {1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->next_id, cursor);
  EXPECT_FALSE(r->has_more);
}

TEST_F(PollTest, FilterCutRewindsToTheLastMatchedEventOnThePage) {
  // Shard 0: three matches; shard 1: two matches and a miss. Limit 2, None:
  // shard 0 fills the page, shard 1 (all cut) stays at its old position.
  adapter->shards[0] = {{"1-0", 1, R"({"m":1})"}, {"2-0", 2, R"({"m":0})"}, {"3-0", 3, R"({"m":1})"},
                        {"4-0", 4, R"({"m":1})"}};
  adapter->shards[1] = {{"1-0", 1, R"({"m":1})"}, {"2-0", 2, R"({"m":1})"}, {"3-0", 3, R"({"m":0})"}};
  const auto filter = *Filter::parse(R"({"path":"m","value":1})");
  auto r = poll({.limit = 2, .cursor = *cursor_of({{1, "0-5"}}).encode(), .filter = filter}, {0, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"0@1-0", "0@3-0"}));
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "3-0"}, {1, "0-5"}}));
  EXPECT_TRUE(r->has_more);

  // Without an old position the cut shard's entry is removed again.
  r = poll({.limit = 2, .filter = filter}, {0, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "3-0"}}));

  // Not cut: a shard moves to its read's next_id, past unmatched entries.
  r = poll({.limit = 10, .filter = filter}, {0, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->events.size(), 5u);
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "4-0"}, {1, "3-0"}}));
  EXPECT_FALSE(r->has_more);
}

TEST_F(PollTest, FailedShardKeepsItsPosition) {
  for (uint16_t s = 0; s < 3; ++s) adapter->shards[s] = events_of(s, 2, [](size_t i) { return i; });
  adapter->failing.emplace(1, AdapterError::connection("down"));
  auto r = poll({.limit = 10, .cursor = *cursor_of({{1, "1-0"}}).encode()}, {0, 1, 2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"0@1-0", "0@2-0", "2@1-0", "2@2-0"}));
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}, {1, "1-0"}, {2, "2-0"}}));
}

TEST_F(PollTest, ShardOfAnotherPositionKindIsRefused) {
  adapter->shards[0] = events_of(0, 2, [](size_t i) { return i; });
  adapter->shards[1] = events_of(1, 2, [](size_t i) { return i; });
  const std::string cursor = *cursor_of({{1, "abc"}}).encode();
  for (bool filtered : {false, true}) {
    PollRequest req{.limit = 10, .cursor = cursor};
    if (filtered) req.filter = *Filter::parse(R"({"$not":{"$and":[]}})");
    auto r = poll(req, {0, 1});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(page_of(*r), (std::vector<std::string>{"0@1-0", "0@2-0"})) << filtered;
    EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}, {1, "abc"}})) << filtered;
  }
}

TEST_F(PollTest, UnreadableEntriesDoNotStallAShard) {
  // Shard 0 starts with a run of entries longer than one read that yield no
  // event; shard 1 ends with unreadable entries after its events.
  for (int i = 1; i <= 5; ++i) adapter->shards[0].push_back({stream_id(i), 0, "", true});
  adapter->shards[0].push_back({stream_id(6), 6, "{}"});
  adapter->shards[1] = {{"1-0", 1, "{}"}, {"2-0", 0, "", true}, {"3-0", 0, "", true}};

  auto r = poll({.limit = 2}, {0, 1});  // reads 2 entries per shard
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"1@1-0"}));
  EXPECT_EQ(r->skipped, 3u);
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}, {1, "2-0"}}));
  EXPECT_TRUE(r->has_more);

  std::optional<std::string> cursor = r->next_id;
  std::vector<std::string> received = page_of(*r);
  uint64_t skipped = r->skipped;
  for (int round = 0; round < 10 && r->has_more; ++round) {
    r = poll({.limit = 2, .cursor = cursor}, {0, 1});
    ASSERT_TRUE(r.has_value());
    for (const auto& e : page_of(*r)) received.push_back(e);
    skipped += r->skipped;
    cursor = r->next_id;
  }
  EXPECT_FALSE(r->has_more);
  EXPECT_EQ(received, (std::vector<std::string>{"1@1-0", "0@6-0"}));
  EXPECT_EQ(skipped, 7u);
  EXPECT_EQ(positions_of(cursor), (std::map<uint16_t, std::string>{{0, "6-0"}, {1, "3-0"}}));
}

TEST_F(PollTest, CutShardMovesOnlyToItsLastEventOnThePage) {
  // The read goes past an unreadable entry, but the page cut leaves one of
  // its events behind: the position must not jump to next_id.
  adapter->shards[0] = {{"1-0", 1, "{}"}, {"2-0", 2, "{}"}, {"3-0", 3, "{}"}, {"4-0", 0, "", true}};
  auto r = poll({.limit = 2}, {0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"0@1-0", "0@2-0"}));
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}}));
  EXPECT_TRUE(r->has_more);
}

TEST_F(PollTest, NoopAdapterPollsAreEmpty) {
  auto noop = std::make_shared<NoopAdapter>();
  auto view = std::make_shared<const ConsumerView>(ConsumerView{{0, 1, 2}, noop});
  auto r = runtime->block_on(merge_poll(view, PollRequest{.limit = 100}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);
}

TEST(PollMerge, PureMergeOfScriptedResults) {
  // The merge alone, without a runtime: a failed read, a read with skipped
  // entries and no events, and an ordinary read.
  PollRequest req{.limit = 5};
  PollPlan plan{cursor_of({{0, "1-0"}, {2, "3-0"}}), {0, 1, 2}, 6};
  std::vector<Result<ShardPollResult, AdapterError>> reads;
  reads.push_back(Err(AdapterError::transient("t")));
  reads.push_back(ShardPollResult{{}, "9-0", true, 4});
  ShardPollResult ok;
  ok.events.push_back(StoredEvent{"4-0", 2, 1, Bytes::copy_from(std::string_view("{}")), std::nullopt});
  ok.next_id = "4-0";
  reads.push_back(std::move(ok));
  auto r = merge_shard_reads(req, plan, std::move(reads));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_of(*r), (std::vector<std::string>{"2@4-0"}));
  EXPECT_EQ(r->skipped, 4u);
  EXPECT_TRUE(r->has_more);
  EXPECT_EQ(positions_of(r->next_id), (std::map<uint16_t, std::string>{{0, "1-0"}, {1, "9-0"}, {2, "4-0"}}));
}

}  // namespace poll_test
}  // namespace zor::bus
