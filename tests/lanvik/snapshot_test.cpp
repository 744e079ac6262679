// Snapshots, restores and checkpoints: golden bytes, the restore's start,
// and the checkpoint file's publication rules.
#include <gtest/gtest.h>

#include <fstream>

#include "lanvik/memories.h"
#include "lanvik/snapshot.h"
#include "lanvik/support.h"
#include "lanvik/tasks.h"
#include "lanvik/workflow.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace zor::lanvik {
namespace snapshot_test {

using Bytes8 = std::vector<uint8_t>;

class LanvikSnapshots : public ::testing::Test, public test::StoreFixture {
 protected:
  Result<TasksAdapter, LanvikError> restore(Bytes8 bytes, std::optional<uint64_t> last, bool persistent = false,
                                            uint64_t origin = 0xAB) {
    return run(TasksAdapter::open_from_snapshot(vopex, origin, std::move(bytes), last, persistent, handle()));
  }
};

TEST_F(LanvikSnapshots, EmptyStoresSnapshotToThreeBytes) {
  auto t = run(TasksAdapter::open(vopex, 1, false, handle()));
  auto m = run(MemoriesAdapter::open(vopex, 1, false, handle()));
  auto w = run(WorkflowAdapter::open(vopex, 1, false, handle()));
  EXPECT_EQ(*t->snapshot(), (Snapshot{{0x00, 0x01, 0x00}, std::nullopt}));
  EXPECT_EQ(*m->snapshot(), (Snapshot{{0x00, 0x01, 0x00}, std::nullopt}));
  // The workflow body is four empty collections.
  EXPECT_EQ(*w->snapshot(), (Snapshot{{0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, std::nullopt}));
}

TEST_F(LanvikSnapshots, TaskSnapshotGoldenBytesAndRoundTrip) {
  auto t = *run(TasksAdapter::open(vopex, 0xAB, false, handle()));
  const uint64_t s = *t.create(300, "hi", 5);
  ASSERT_TRUE(run(t.wait_for_seq(s)));
  auto snap = *t.snapshot();
  // counter 1; body: count 1, key 300, id 300, "hi", pending, 5, 5.
  const Bytes8 golden = {0x01, 0x0B, 0x01, 0xAC, 0x02, 0xAC, 0x02, 0x02, 'h', 'i', 0x00, 0x05, 0x05};
  EXPECT_EQ(snap.bytes, golden);
  EXPECT_EQ(snap.last_seq, 0u);
  // Restored elsewhere (a fresh manager) it shows the same task and takes
  // the next header seq from the envelope.
  vopex = vopex::Vopex();
  auto r = restore(snap.bytes, snap.last_seq);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->list_tasks({}), (std::vector<Task>{{300, "hi", TaskStatus::Pending, 5, 5}}));
  EXPECT_EQ(r->core()->next_origin_seq(), 1u);
  // last_seq 0: the fold starts at 1, and waits at or below 0 return at once.
  EXPECT_EQ(r->core()->start_seq(), 1u);
  EXPECT_TRUE(run(r->wait_for_seq(0)));
  EXPECT_TRUE(run(r->wait_for_token(WriteToken{0xAB, 0}, Duration{})));
}

TEST_F(LanvikSnapshots, RestoreFoldsOnlyAfterLastSeq) {
  auto t = *run(TasksAdapter::open(vopex, 0xAB, false, handle()));
  for (uint64_t i = 0; i < 42; ++i) (void)*t.create(i, "old", 1);
  const uint64_t s = *t.create(42, "new", 2);
  ASSERT_TRUE(run(t.wait_for_seq(s)));
  auto r = restore({0x00, 0x01, 0x00}, 41);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list_tasks({}), (std::vector<Task>{{42, "new", TaskStatus::Pending, 2, 2}}));
  auto from_start = restore({0x00, 0x01, 0x00}, std::nullopt);
  EXPECT_EQ(from_start->count(), 43u);
}

TEST_F(LanvikSnapshots, RestoreRefusals) {
  struct Case {
    Bytes8 bytes;
    std::optional<uint64_t> last;
    const char* text;
  } cases[] = {
      {{0x00, 0x01, 0x00}, UINT64_MAX, "vopex: decode failed: snapshot last_seq at u64::MAX; cannot resume"},
      {{}, std::nullopt, "vopex: decode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data"},
      {{0x00, 0x05, 0x00}, std::nullopt,
       "vopex: decode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data"},
      // One task whose status index is 2.
      {{0x00, 0x07, 0x01, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00}, std::nullopt,
       "vopex: decode failed: deserialize snapshot: The record refuses the value 2"},
      // A body cut inside a title.
      {{0x00, 0x05, 0x01, 0x01, 0x01, 0x05, 'a'}, std::nullopt,
       "vopex: decode failed: deserialize snapshot: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    auto r = restore(c.bytes, c.last);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // A pinned byte of 2 in a memory record.
  const Bytes8 bad_pin = {0x00, 0x09, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  auto m = run(MemoriesAdapter::open_from_snapshot(vopex, 1, bad_pin, std::nullopt, false, handle()));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "vopex: decode failed: deserialize snapshot: Found a bool that wasn't 0 or 1");
  // The workflow store checks the bound after decoding, as an encode failure.
  auto w = run(WorkflowAdapter::open_from_snapshot(vopex, 1, {0x00, 0x04, 0, 0, 0, 0}, UINT64_MAX, false, handle()));
  EXPECT_EQ(w.error().display(), "vopex: encode failed: snapshot last_seq at u64::MAX; cannot resume");
  auto wt = run(WorkflowAdapter::open_from_snapshot(vopex, 1, {0x00, 0x04, 0}, UINT64_MAX, false, handle()));
  EXPECT_EQ(wt.error().display(),
            "vopex: decode failed: workflow snapshot unwrap: Hit the end of buffer, expected more data");
}

class LanvikCheckpoints : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  vopex::Vopex vopex{vopex::VopexOptions{dir.path(), runtime->executor(), {}}};
  std::filesystem::path file() const { return dir.path() / "lanvik" / "tasks" / "lanvik.snapshot"; }
  Bytes8 read() const { return *platform::read_file(file()); }
  rt::Handle handle() const { return runtime->handle(); }
  // A timed operation runs as its task.
  template <class T>
  auto run(rt::Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(rt::Task<T> t) {
    return runtime->block_on(std::move(t));
  }
};

TEST_F(LanvikCheckpoints, PersistentRestorePublishesGoldenBytesAndOpenReplaysOverThem) {
  const Bytes8 snap = {0x07, 0x09, 0x01, 0x05, 0x05, 0x02, 'c', 'p', 0x00, 0x01, 0x01};  // task 5 "cp"
  {
    auto t = run(TasksAdapter::open_from_snapshot(vopex, 0xAB, snap, 99, true, handle()));
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->core()->start_seq(), 0u);  // published: the whole channel folds
    EXPECT_EQ(t->core()->next_origin_seq(), 7u);
    (void)*t->create(6, "logged", 3);
    t->close();
  }
  Bytes8 golden = {0x01, 0xAB, 0x01, 0x0B};
  golden.insert(golden.end(), snap.begin(), snap.end());
  golden.push_back(0x00);
  EXPECT_EQ(read(), golden);
  auto again = run(TasksAdapter::open(vopex, 0xAB, true, handle()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->count(), 2u);
  EXPECT_EQ(again->core()->next_origin_seq(), 8u);  // the logged write carried 7
  again->close();
  // Another origin: refused, and the file is left as it was.
  auto other = run(TasksAdapter::open(vopex, 0xCD, true, handle()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "vopex: decode failed: Lanvik checkpoint version or origin mismatch");
  auto other_restore = run(TasksAdapter::open_from_snapshot(vopex, 0xCD, {0, 1, 0}, std::nullopt, true, handle()));
  ASSERT_FALSE(other_restore);
  EXPECT_EQ(other_restore.error().display(), "vopex: decode failed: Lanvik checkpoint version or origin mismatch");
  EXPECT_EQ(read(), golden);
}

TEST_F(LanvikCheckpoints, DamagedCheckpointsRefuseTheOpen) {
  std::filesystem::create_directories(file().parent_path());
  struct Case {
    Bytes8 bytes;
    const char* text;
  } cases[] = {
      {{}, "vopex: decode failed: Lanvik checkpoint: Hit the end of buffer, expected more data"},
      {{0x01, 0xAB, 0x01, 0x03, 0x00, 0x01, 0x00, 0x02},
       "vopex: decode failed: Lanvik checkpoint: Found an Option discriminant that wasn't 0 or 1"},
      {{0x02, 0xAB, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00}, "vopex: decode failed: Lanvik checkpoint version or origin mismatch"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::write_file_atomic(file(), c.bytes));
    auto t = run(TasksAdapter::open(vopex, 0xAB, true, handle()));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display(), c.text);
  }
  std::filesystem::remove(file());
  auto fresh = run(TasksAdapter::open(vopex, 0xAB, true, handle()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->count(), 0u);
}

TEST_F(LanvikCheckpoints, PersistentNeedsAPersistentManagerAndWorkflowsKeepNoCheckpoint) {
  vopex::Vopex heap;
  auto t = run(TasksAdapter::open(heap, 0xAB, true, handle()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, LanvikError::Kind::Vopex);
  auto w = run(WorkflowAdapter::open_from_snapshot(vopex, 1, {0x00, 0x04, 0, 0, 0, 0}, 3, true, handle()));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->core()->start_seq(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lanvik" / "workflow" / "lanvik.snapshot"));
}

}  // namespace snapshot_test
}  // namespace zor::lanvik
