// Sync serving and catch-up between two real files, skip-ahead and the
// under-capacity eviction.
#include <gtest/gtest.h>

#include "disk_support.h"
#include "vopex/manager.h"
#include "vopex/sync.h"
#include "vopex/sync_budget.h"

namespace zor::vopex {
namespace sync_file_test {

channel::ChannelName chan(std::string_view s) { return *channel::ChannelName::make(s); }

std::shared_ptr<VopexFile> heap_file(const Vopex& v, std::string_view name, VopexFileConfig c = {}) {
  return *v.open_file(chan(name), c);
}

std::vector<std::string> payloads(const VopexFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.read_range(0, UINT64_MAX)) out.push_back(e.payload.to_string());
  return out;
}

TEST(SyncBetweenFiles, ServeApplyGuardAndBudget) {
  Vopex v;
  auto leader = heap_file(v, "sync/leader");
  auto replica = heap_file(v, "sync/replica");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(leader->append(Bytes::from_string(std::string(100, 'a' + i)).span()));
  const ChannelId id = channel_id("sync/c");
  auto lead = file_sync_log(leader);
  auto rep = file_sync_log(replica);
  SyncBudget budget(500.0, 0);  // 500 bytes of foreground budget

  // The replica asks from its next_seq with a 300-byte limit: 2 events of
  // 112 framed bytes fit, the budget grants them; the loop ends when the
  // budget runs dry, then resumes after a refill.
  int refused = 0;
  uint64_t now = 0;
  while (replica->next_seq() < leader->next_seq()) {
    SyncRequest req;
    req.channel_id = id;
    req.since_seq = replica->next_seq();
    req.max_bytes = 300;
    auto resp = serve_sync_request(*lead, req, id);
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->events.size(), std::min<size_t>(2, 10 - req.since_seq));
    uint64_t size = 63;
    for (const auto& e : resp->events) size += 12 + e.payload.size();
    if (!budget.try_consume(size, 0, now, 0.3f)) {
      ++refused;
      now += 1'000'000'000;  // a second later the bucket is full again
      continue;
    }
    ApplyOutcome o = apply_sync_response(*rep, *resp, id);
    ASSERT_EQ(o.kind, ApplyOutcome::Kind::Applied);
    EXPECT_EQ(o.next_seq, replica->next_seq());
    // The same batch again is stale and appends nothing.
    EXPECT_EQ(apply_sync_response(*rep, *resp, id).kind, ApplyOutcome::Kind::Stale);
  }
  EXPECT_EQ(payloads(*replica), payloads(*leader));
  EXPECT_GT(refused, 0);

  // A batch from beyond the replica's end is a gap, flagged because the
  // leader's first retained event (0) lies below the replica's next_seq:
  // the leader can still serve the missing range.
  ASSERT_TRUE(leader->append(Bytes::from_string("k").span()));
  ASSERT_TRUE(leader->append(Bytes::from_string("l").span()));
  SyncRequest ahead;
  ahead.channel_id = id;
  ahead.since_seq = 11;
  auto resp = serve_sync_request(*lead, ahead, id);
  ASSERT_TRUE(resp);
  ApplyOutcome gap = apply_sync_response(*rep, *resp, id);
  EXPECT_EQ(gap.kind, ApplyOutcome::Kind::Gap);
  EXPECT_EQ(gap.seq, 11u);
  EXPECT_EQ(gap.next_seq, 10u);
  EXPECT_TRUE(gap.retained_below_next);
  EXPECT_EQ(replica->next_seq(), 10u);
}

TEST(SyncBetweenFiles, PersistentReplicaIsDurableAfterApply) {
  test::TempDir dir;
  VopexOptions o;
  o.persistent_dir = dir.path();
  Vopex heap, disk(o);
  auto leader = heap_file(heap, "p/leader");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(leader->append(Bytes::from_string("e" + std::to_string(i)).span()));
  VopexFileConfig pc;
  pc.persistent = true;
  const ChannelId id = channel_id("p/c");
  {
    auto replica = *disk.open_file(chan("p/replica"), pc);
    SyncRequest req;
    req.channel_id = id;
    auto resp = serve_sync_request(*file_sync_log(leader), req, id);
    ASSERT_TRUE(resp);
    EXPECT_EQ(apply_sync_response(*file_sync_log(replica), *resp, id).next_seq, 3u);
    ASSERT_TRUE(replica->close());
  }
  Vopex again(o);
  auto reopened = *again.open_file(chan("p/replica"), pc);
  EXPECT_EQ(payloads(*reopened), (std::vector<std::string>{"e0", "e1", "e2"}));
  // Persistent files never skip.
  auto r = skip_to(*reopened, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "channel error: skip_to not supported on persistent files in v1");
  EXPECT_EQ(reopened->next_seq(), 3u);
}

TEST(SkipTo, MovesAHeapFileForward) {
  Vopex v;
  auto f = heap_file(v, "skip/a");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(Bytes::from_string(std::string(10, 'a' + i)).span()));
  ASSERT_TRUE(skip_to(*f, 2));  // at or below next_seq: nothing
  EXPECT_EQ(f->next_seq(), 5u);
  ASSERT_TRUE(skip_to(*f, 3));
  EXPECT_EQ(f->next_seq(), 5u);

  ASSERT_TRUE(skip_to(*f, 8));  // beyond every retained event: all go
  EXPECT_EQ(f->next_seq(), 8u);
  EXPECT_EQ(f->len(), 0u);
  EXPECT_TRUE(f->read_range(0, 100).empty());
  auto seq = f->append(Bytes::from_string("next").span());
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 8u);
  EXPECT_EQ(payloads(*f), (std::vector<std::string>{"next"}));
  f->with_state([](FileState& s, uint64_t&) {
    EXPECT_EQ(s.entries.size(), s.timestamps.size());
    EXPECT_EQ(s.segment.len(), 4u);  // only the new payload's bytes are held
  });

  ASSERT_TRUE(f->close());
  auto closed = skip_to(*f, 100);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, VopexError::Kind::Closed);
}

TEST(EvictForCapacity, DropsWhatRetentionForbids) {
  Vopex v;
  VopexFileConfig c;
  c.retention_max_events = 100;
  auto f = heap_file(v, "evict/a", c);
  // Appends apply retention with an eighth of slack: 112 stay.
  for (int i = 0; i < 112; ++i) ASSERT_TRUE(f->append(Bytes::from_string(std::to_string(i)).span()));
  EXPECT_EQ(f->len(), 112u);
  evict_for_capacity(*f);
  EXPECT_EQ(f->len(), 100u);
  EXPECT_EQ(f->read_range(0, UINT64_MAX).front().seq, 12u);
  evict_for_capacity(*f);  // nothing more to drop
  EXPECT_EQ(f->len(), 100u);

  auto unlimited = heap_file(v, "evict/b");
  ASSERT_TRUE(unlimited->append(Bytes::from_string("x").span()));
  evict_for_capacity(*unlimited);
  EXPECT_EQ(unlimited->len(), 1u);
}

}  // namespace sync_file_test
}  // namespace zor::vopex
