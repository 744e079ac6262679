// Library-wide exports and the output helpers: version, string and byte
// hand-out and release, stream ids from labels, shard groups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi/out.h"
#include "capi/shard_group.h"
#include "zor/zor.h"

namespace library_test {

using namespace std::string_literals;

TEST(Library, VersionIsOneStaticText) {
  const char* a = zor_version();
  EXPECT_STREQ(a, "0.39.0");
  EXPECT_EQ(a, zor_version());
}

TEST(WriteStringOut, HandsOutExactCopyReleasedByFreeString) {
  char* s = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(zor::capi::write_string_out("héllo", &s, &len), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string(s, len + 1), "héllo\0"s);
  zor_free_string(s);
  zor_free_string(nullptr);
}

TEST(WriteStringOut, RefusalsLeaveOutParametersUntouched) {
  char sentinel = 'x';
  char* s = &sentinel;
  uint64_t len = 77;
  EXPECT_EQ(zor::capi::write_string_out("a\0b"s, &s, &len), -99);
  EXPECT_EQ(s, &sentinel);
  EXPECT_EQ(len, 77u);
  EXPECT_EQ(zor::capi::write_string_out("ok", &s, nullptr), -1);
  EXPECT_EQ(zor::capi::write_string_out("ok", nullptr, &len), -1);
  EXPECT_EQ(s, &sentinel);
  EXPECT_EQ(len, 77u);
}

TEST(WriteBytesOut, EmptyIsNullPairAndFreeBytesIgnoresIt) {
  uint8_t* p = reinterpret_cast<uint8_t*>(1);
  uint64_t len = 9;
  ASSERT_EQ(zor::capi::write_bytes_out({}, &p, &len), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(len, 0u);
  zor_free_bytes(p, 0);

  const uint8_t data[] = {0, 1, 2, 0};
  ASSERT_EQ(zor::capi::write_bytes_out(data, &p, &len), 0);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(std::memcmp(p, data, 4), 0);
  zor_transport_free_buffer(p, static_cast<int64_t>(len));
  // Non-positive lengths are ignored even with a pointer.
  zor_free_bytes(reinterpret_cast<uint8_t*>(&len), -1);
  zor_blob_free_buffer(reinterpret_cast<uint8_t*>(&len), 0);
}

TEST(StreamLabel, KnownValuesAndTopBits) {
  uint64_t id = 0;
  ASSERT_EQ(zor_stream_id_from_label("", &id), 0);
  EXPECT_EQ(id, 0x0002800538D394C2ull);
  // The low 48 bits of XXH3-64 of the label under the tag 2: "a" hashes to
  // 0xe6c632b61e964e1f and "orders/eu" to 0xb7dc5734b60a5de1
  // (tests/support/xxh3_reference.py).
  ASSERT_EQ(zor_stream_id_from_label("a", &id), 0);
  EXPECT_EQ(id, 0x000232b61e964e1full);
  ASSERT_EQ(zor_stream_id_from_label("orders/eu", &id), 0);
  EXPECT_EQ(id, 0x00025734b60a5de1ull);
  for (const char* label : {"a", "orders/eu", "x-stream-label-that-is-long-enough-to-use-another-path-of-the-hash-"
                                             "function-abcdefghijklmnopqrstuvwxyz0123456789"}) {
    uint64_t first = 0, second = 0;
    ASSERT_EQ(zor_stream_id_from_label(label, &first), 0);
    ASSERT_EQ(zor_stream_id_from_label(label, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first >> 48, 2u) << label;
  }
}

TEST(StreamLabel, RefusalsLeaveOutUntouched) {
  uint64_t id = 5;
  EXPECT_EQ(zor_stream_id_from_label(nullptr, &id), -1);
  EXPECT_EQ(zor_stream_id_from_label("a", nullptr), -1);
  EXPECT_EQ(zor_stream_id_from_label("\xC3\x28", &id), -2);
  EXPECT_EQ(id, 5u);
}

TEST(ShardGroup, CopiesTheCallersArray) {
  uint64_t shards[] = {7, 8, 9};
  ShardGroup* g = nullptr;
  ASSERT_EQ(zor_shard_group_new(shards, 3, 42, &g), 0);
  shards[0] = 100;
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->shards, (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_EQ(g->reduce, 42u);
  EXPECT_FALSE(g->parent.has_value());
  zor_shard_group_free(g);
  zor_shard_group_free(nullptr);
}

TEST(ShardGroup, NullArguments) {
  ShardGroup* g = nullptr;
  ASSERT_EQ(zor_shard_group_new(nullptr, 0, 1, &g), 0);
  EXPECT_TRUE(g->shards.empty());
  zor_shard_group_free(g);

  ShardGroup* untouched = reinterpret_cast<ShardGroup*>(0x80);
  EXPECT_EQ(zor_shard_group_new(nullptr, 3, 1, &untouched), -1);
  EXPECT_EQ(untouched, reinterpret_cast<ShardGroup*>(0x80));
  EXPECT_EQ(zor_shard_group_new(nullptr, 0, 1, nullptr), -1);
  // A count whose copy cannot exist is refused, not fatal.
  const uint64_t one = 1;
  EXPECT_EQ(zor_shard_group_new(&one, UINT64_MAX / 2, 1, &untouched), -1);
}

}  // namespace library_test
