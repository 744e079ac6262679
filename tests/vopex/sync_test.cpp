#include "vopex/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "rt/runtime.h"

namespace zor::vopex {
namespace sync_test {

// A channel log in memory: retained entries in seq order, each payload
// possibly evicted (index entry kept, bytes gone), with injectable failures.
class MemoryLog : public SyncLog {
 public:
  struct Entry {
    uint64_t seq;
    uint64_t len;
    std::optional<Bytes> payload;
  };

  uint64_t first_retained() const override {
    std::lock_guard l(mu);
    return entries.empty() ? 0 : entries.front().seq;
  }
  uint64_t next_seq() const override {
    std::lock_guard l(mu);
    return next;
  }
  std::vector<SyncEvent> read_retained(uint64_t since, const std::function<bool(uint64_t)>& take) const override {
    std::lock_guard l(mu);
    auto it = std::lower_bound(entries.begin(), entries.end(), since,
                               [](const Entry& e, uint64_t s) { return e.seq < s; });
    std::vector<SyncEvent> out;
    for (; it != entries.end() && it->seq < next && take(it->len); ++it) {
      if (it->payload) out.push_back({it->seq, *it->payload});
    }
    return out;
  }
  Result<void, SyncAppendError> append_batch_expecting(uint64_t expected, std::span<const Bytes> payloads) override {
    std::lock_guard l(mu);
    if (race_append_by) next += race_append_by;  // another writer got there first
    if (append_error) return Err(SyncAppendError{std::nullopt, *append_error});
    if (expected != next) return Err(SyncAppendError{next, "SeqMismatch { expected: .., actual: .. }"});
    for (const auto& p : payloads) entries.push_back({next++, p.size(), p});
    return {};
  }
  bool is_persistent() const override { return persistent; }
  Result<void, std::string> sync() override {
    ++syncs;
    if (sync_error) return Err(*sync_error);
    return {};
  }

  void append(uint64_t len, char fill = 'x') {
    std::lock_guard l(mu);
    entries.push_back({next++, len, Bytes::from_string(std::string(len, fill))});
  }

  mutable std::mutex mu;
  std::vector<Entry> entries;
  uint64_t next = 0;
  bool persistent = false;
  int syncs = 0;
  uint64_t race_append_by = 0;
  std::optional<std::string> append_error;
  std::optional<std::string> sync_error;
};

ChannelId id(uint8_t b) {
  ChannelId c;
  c.fill(b);
  return c;
}

SyncRequest request(uint64_t since, uint32_t max_bytes = 0, uint8_t mode = 0) {
  SyncRequest r;
  r.channel_id = id(1);
  r.since_seq = since;
  r.max_bytes = max_bytes;
  r.sync_mode = mode;
  r.token = 77;
  return r;
}

std::vector<uint64_t> seqs(const SyncResponse& r) {
  std::vector<uint64_t> out;
  for (const auto& e : r.events) out.push_back(e.seq);
  return out;
}

TEST(ServeSyncRequest, CutsByFramedBytesAndKeepsTheFirstEventAlways) {
  MemoryLog log;
  for (int i = 0; i < 5; ++i) log.append(88);  // 100 framed bytes each
  struct Case {
    const char* name;
    uint64_t since;
    uint32_t max_bytes;
    uint8_t mode;
    std::vector<uint64_t> want;
  } cases[] = {
      {"limit fits two", 1, 200, 0, {1, 2}},
      {"limit one below two", 1, 199, 0, {1}},
      {"first above the limit still ships", 2, 10, 0, {2}},
      {"zero means the hard ceiling", 0, 0, 0, {0, 1, 2, 3, 4}},
      {"above the ceiling means the ceiling", 3, UINT32_MAX, 0, {3, 4}},
      {"background keeps the request's smaller limit", 0, 300, 1, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    auto r = serve_sync_request(log, request(c.since, c.max_bytes, c.mode), id(1));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(seqs(*r), c.want) << c.name;
    EXPECT_EQ(r->start_seq, c.want.front()) << c.name;
    EXPECT_EQ(r->first_retained, 0u) << c.name;
    EXPECT_EQ(r->token, 77u) << c.name;
  }
  // Payloads are shared with the log, never copied.
  auto r = serve_sync_request(log, request(0), id(1));
  EXPECT_EQ(r->events[0].payload.data(), log.entries[0].payload->data());
}

TEST(ServeSyncRequest, ByteLimitsOfTheModes) {
  // 70 events of 1 MiB: mode 0 with max_bytes 0 gets 64 MiB worth, mode 1 gets 4 MiB worth.
  MemoryLog log;
  for (int i = 0; i < 70; ++i) log.append(1 << 20);
  auto all = serve_sync_request(log, request(0, 0, 0), id(1));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->events.size(), 63u);  // 64 x (1 MiB + 12) > 64 MiB
  auto bg = serve_sync_request(log, request(0, 0, 1), id(1));
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->events.size(), 3u);
  auto bg_big = serve_sync_request(log, request(0, 100 << 20, 1), id(1));
  EXPECT_EQ(bg_big->events.size(), 3u);
}

TEST(ServeSyncRequest, Refusals) {
  MemoryLog log;
  log.next = 10;
  log.entries.push_back({10, 5, std::nullopt});  // evicted payloads
  log.entries.push_back({11, 5, std::nullopt});
  log.next = 12;

  auto r = serve_sync_request(log, request(10), id(2));
  ASSERT_FALSE(r);
  std::string ones, twos;
  for (int i = 0; i < 32; ++i) ones += "01", twos += "02";
  EXPECT_EQ(r.error(), (SyncServeError{4, "channel mismatch: request ChannelId(" + ones + ") vs expected ChannelId(" +
                                              twos + ")",
                                       10}));

  r = serve_sync_request(log, request(3), id(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SyncServeError{2, "since_seq 3 below first retained event", 10}));

  // since_seq at or past next_seq: an empty answer, never a refusal.
  for (uint64_t since : {uint64_t{12}, uint64_t{1000}}) {
    auto e = serve_sync_request(log, request(since), id(1));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->events.empty());
    EXPECT_EQ(e->start_seq, since);
    EXPECT_EQ(e->first_retained, 10u);
  }
}

TEST(ServeSyncRequest, EventAboveTheHardCeilingIsRefused) {
  MemoryLog log;
  log.append(100 << 20);
  log.append(1);
  auto r = serve_sync_request(log, request(0), id(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SyncServeError{2, "event at seq 0 exceeds hard ceiling (104857612 bytes > 67108864)", 0}));
}

SyncResponse response_of(std::vector<uint64_t> seqs, uint64_t start, uint64_t first_retained = 0) {
  SyncResponse r;
  r.channel_id = id(1);
  r.start_seq = start;
  r.first_retained = first_retained;
  for (uint64_t s : seqs) r.events.push_back({s, Bytes::from_string("p" + std::to_string(s))});
  return r;
}

using K = ApplyOutcome::Kind;

TEST(ApplySyncResponse, OutcomeTable) {
  struct Case {
    const char* name;
    uint64_t local_next;
    SyncResponse resp;
    ApplyOutcome::Kind kind;
    uint64_t seq = 0, next_seq = 0;
    bool flag = false;
  };
  SyncResponse foreign = response_of({5}, 5);
  foreign.channel_id = id(9);
  const Case cases[] = {
      {"foreign channel", 5, foreign, K::ChannelMismatch},
      {"empty below", 5, response_of({}, 4), K::Stale, 4},
      {"empty at", 5, response_of({}, 5), K::Applied, 0, 5},
      {"empty above", 5, response_of({}, 9), K::Applied, 0, 5},
      {"start differs", 5, response_of({5, 6}, 4), K::StartMismatch},
      {"hole", 5, response_of({5, 7}, 5), K::NonContiguous},
      {"wraps", 5, response_of({UINT64_MAX, 0}, UINT64_MAX), K::NonContiguous},
      {"stale", 5, response_of({3, 4, 5}, 3), K::Stale, 3},
      {"gap, first retained at our next", 5, response_of({8}, 8, 5), K::Gap, 8, 5, false},
      {"gap, first retained below our next", 5, response_of({8}, 8, 4), K::Gap, 8, 5, true},
      {"applies", 5, response_of({5, 6, 7}, 5), K::Applied, 0, 8},
  };
  for (const auto& c : cases) {
    MemoryLog log;
    log.next = c.local_next;
    ApplyOutcome o = apply_sync_response(log, c.resp, id(1));
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.seq, c.seq) << c.name;
    EXPECT_EQ(o.next_seq, c.next_seq) << c.name;
    EXPECT_EQ(o.retained_below_next, c.flag) << c.name;
    if (c.kind == K::ChannelMismatch) {
      EXPECT_EQ(o.got, id(9));
      EXPECT_EQ(o.expected, id(1));
    }
    const bool appended = c.kind == K::Applied && !c.resp.events.empty();
    EXPECT_EQ(log.entries.size(), appended ? c.resp.events.size() : 0u) << c.name;
  }
}

TEST(ApplySyncResponse, ServeThenApplyBetweenTwoLogsAndTheGuard) {
  MemoryLog leader, replica;
  for (int i = 0; i < 6; ++i) leader.append(10 + i, static_cast<char>('a' + i));
  replica.persistent = true;
  auto first = serve_sync_request(leader, request(0, 22 + 23 + 24), id(1));
  ASSERT_TRUE(first);
  ASSERT_EQ(seqs(*first), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(apply_sync_response(replica, *first, id(1)).next_seq, 3u);
  EXPECT_EQ(replica.syncs, 1);  // a persistent replica flushes each applied batch
  // The same batch again is stale and changes nothing.
  ApplyOutcome again = apply_sync_response(replica, *first, id(1));
  EXPECT_EQ(again.kind, K::Stale);
  EXPECT_EQ(again.seq, 0u);
  auto rest = serve_sync_request(leader, request(replica.next_seq()), id(1));
  ApplyOutcome done = apply_sync_response(replica, *rest, id(1));
  EXPECT_EQ(done.kind, K::Applied);
  EXPECT_EQ(done.next_seq, 6u);
  ASSERT_EQ(replica.entries.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(replica.entries[i].payload->to_string(), leader.entries[i].payload->to_string());
  }

  // Another writer moves next_seq between the check and the guarded append.
  MemoryLog raced;
  raced.race_append_by = 2;
  ApplyOutcome g = apply_sync_response(raced, response_of({0, 1}, 0), id(1));
  EXPECT_EQ(g.kind, K::Gap);
  EXPECT_EQ(g.seq, 0u);
  EXPECT_EQ(g.next_seq, 2u);
  EXPECT_TRUE(g.retained_below_next);
}

TEST(ApplySyncResponse, StorageFailures) {
  MemoryLog log;
  log.append_error = "Io(\"disk full\")";
  ApplyOutcome o = apply_sync_response(log, response_of({0}, 0), id(1));
  EXPECT_EQ(o.kind, K::Storage);
  EXPECT_EQ(o.text, "Io(\"disk full\")");

  MemoryLog durable;
  durable.persistent = true;
  durable.sync_error = "Io(\"EIO\")";
  o = apply_sync_response(durable, response_of({0}, 0), id(1));
  EXPECT_EQ(o.kind, K::Storage);
  EXPECT_EQ(o.text, "durable-sync: Io(\"EIO\")");
}

TEST(ApplySyncResponse, AsyncRunsOnTheBlockingPool) {
  auto rt = rt::Runtime::create();
  auto log = std::make_shared<MemoryLog>();
  ApplyOutcome o = rt->block_on(apply_sync_response_async(log, response_of({0, 1}, 0), id(1)));
  EXPECT_EQ(o.kind, K::Applied);
  EXPECT_EQ(o.next_seq, 2u);
  EXPECT_EQ(log->entries.size(), 2u);

  // A failure escaping the apply becomes Storage with its text.
  struct Throwing : MemoryLog {
    uint64_t next_seq() const override { throw std::runtime_error("boom"); }
  };
  auto bad = std::make_shared<Throwing>();
  o = rt->block_on(apply_sync_response_async(bad, response_of({0}, 0), id(1)));
  EXPECT_EQ(o.kind, K::Storage);
  EXPECT_EQ(o.text, "apply_sync_response_async: blocking task failed: boom");
}

}  // namespace sync_test
}  // namespace zor::vopex
