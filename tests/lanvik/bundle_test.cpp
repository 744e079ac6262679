// The ZorDb bundle: its bytes and how restores treat its entries.
#include <gtest/gtest.h>

#include "lanvik/bundle.h"
#include "lanvik/support.h"

namespace zor::lanvik {
namespace bundle_test {

class LanvikBundle : public ::testing::Test, public test::StoreFixture {
 protected:
  Result<ZorDb, ZorDbError> open(ZorDbOptions o) { return run(ZorDb::open(vopex, o, handle(), handle())); }
  Result<ZorDb, ZorDbError> restore(std::vector<uint8_t> b, ZorDbOptions o) {
    return run(ZorDb::open_from_snapshot(vopex::Vopex(), std::move(b), o, handle(), handle()));
  }
};

TEST_F(LanvikBundle, OnlyTasksBundlesAsOneEntryThenAbsent) {
  auto db = open({7, false, true, false});
  ASSERT_TRUE(db);
  auto tasks = *db->require_tasks();
  ASSERT_TRUE(run(tasks.wait_for_seq(*tasks.create(1, "a", 1))));
  EXPECT_EQ(db->require_memories().error().display(), "model 'memories' was not included in this ZorDb");
  auto bytes = *db->snapshot();
  auto snap = *tasks.snapshot();
  std::vector<uint8_t> want = {0x01, static_cast<uint8_t>(snap.bytes.size())};
  want.insert(want.end(), snap.bytes.begin(), snap.bytes.end());
  want.insert(want.end(), {0x01, 0x00, 0x00});  // last_seq Some(0), memories absent
  EXPECT_EQ(bytes, want);

  auto both = restore(bytes, {7, false, true, true});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->tasks()->count(), 1u);
  EXPECT_EQ(both->memories()->count(), 0u);
  auto mem_only = restore(bytes, {7, false, false, true});
  ASSERT_TRUE(mem_only);
  EXPECT_FALSE(mem_only->tasks());
  both->close();
  both->close();
  EXPECT_EQ(both->tasks()->create(1, "x", 1).error().display(), "adapter closed");
}

TEST_F(LanvikBundle, DecodeFaults) {
  auto empty = restore({0x00, 0x00}, {7, false, true, true});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tasks()->count(), 0u);
  auto bad = restore({0x02}, {7, false, true, true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "snapshot: decode bundle: Found an Option discriminant that wasn't 0 or 1");
  auto cut = restore({0x01, 0x05, 0x00}, {7, false, true, true});
  EXPECT_EQ(cut.error().display(), "snapshot: decode bundle: Hit the end of buffer, expected more data");
  auto store_fault = restore({0x01, 0x00, 0x00, 0x00}, {7, false, true, true});
  EXPECT_EQ(store_fault.error().display(),
            "lanvik: vopex: decode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data");
}

}  // namespace bundle_test
}  // namespace zor::lanvik
