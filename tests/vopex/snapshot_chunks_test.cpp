#include "vopex/snapshot_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zor::vopex {
namespace snapshot_chunks_test {

Bytes pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 7000);
  return Bytes::from_string(std::move(s));
}

TEST(ChunkSnapshot, SizesOfTheChunks) {
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  } cases[] = {
      {0, {0}}, {1, {1}}, {7000, {7000}}, {7001, {7000, 1}}, {14000, {7000, 7000}}, {20001, {7000, 7000, 6001}},
  };
  for (const auto& c : cases) {
    Bytes enc = pattern(c.n);
    auto chunks = chunk_snapshot(0xABCD, enc, 42);
    ASSERT_TRUE(chunks) << c.n;
    ASSERT_EQ(chunks->size(), c.sizes.size()) << c.n;
    for (size_t i = 0; i < chunks->size(); ++i) {
      const auto& ch = (*chunks)[i];
      EXPECT_EQ(ch.snapshot_bytes.size(), c.sizes[i]) << c.n;
      EXPECT_EQ(ch.chunk_index, i);
      EXPECT_EQ(ch.total_chunks, c.sizes.size());
      EXPECT_EQ(ch.daemon_origin, 0xABCDu);
      EXPECT_EQ(ch.seq_through, 42u);
      // Slices of the encoded buffer, not copies.
      if (c.n > 0) {
        EXPECT_EQ(ch.snapshot_bytes.data(), enc.data() + 7000 * i);
      }
    }
  }
}

TEST(ChunkSnapshot, TooManyChunksIsRefused) {
  static const uint8_t one = 0;
  const uint64_t n = kMaxChunkableSnapshot + 1;
  auto r = chunk_snapshot(1, Bytes::from_owner(std::shared_ptr<const void>(), &one, n), 0);
  ASSERT_FALSE(r);
  const auto* too = std::get_if<mesh::MigrationError::SnapshotTooLarge>(&r.error().v);
  ASSERT_NE(too, nullptr);
  EXPECT_EQ(too->size, n);
  EXPECT_EQ(too->max, 30064771065000ull);
}

TEST(ReassembleSnapshot, AnyOrderRoundTrip) {
  for (size_t n : {size_t{0}, size_t{6999}, size_t{7000}, size_t{7001}, size_t{35000}, size_t{50123}}) {
    Bytes enc = pattern(n);
    auto chunks = *chunk_snapshot(9, enc, 3);
    std::reverse(chunks.begin(), chunks.end());
    if (chunks.size() > 2) std::swap(chunks[0], chunks[1]);
    auto whole = reassemble_snapshot(chunks, 1 << 20);
    ASSERT_TRUE(whole) << n << " " << whole.error().display();
    EXPECT_EQ(whole->to_string(), enc.to_string()) << n;
  }
  // Order 2, 0, 1 with the incremental form: nothing until the last arrives.
  Bytes enc = pattern(20000);
  auto chunks = *chunk_snapshot(9, enc, 3);
  SnapshotReassembly r(1 << 20);
  EXPECT_EQ(r.add(chunks[2]).value(), std::nullopt);
  EXPECT_EQ(r.add(chunks[0]).value(), std::nullopt);
  auto done = r.add(chunks[1]);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->to_string(), enc.to_string());
  EXPECT_TRUE(r.complete());
}

TEST(ReassembleSnapshot, MalformedChunksAreRefusedWithTheirReason) {
  const auto good = *chunk_snapshot(9, pattern(20000), 3);  // 7000, 7000, 6000
  auto with = [&](size_t i, auto edit) {
    auto c = good[i];
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    std::vector<SnapshotReady> chunks;
    uint64_t limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"none", {}, 1 << 20, "no snapshot chunks"},
      {"zero total", {with(0, [](auto& c) { c.total_chunks = 0; })}, 1 << 20, "snapshot chunk 0 announces 0 chunks"},
      {"index past total", {with(0, [](auto& c) { c.chunk_index = 3; })}, 1 << 20,
       "snapshot chunk 3 is outside its 3 chunks"},
      {"foreign origin", {good[0], with(1, [](auto& c) { c.daemon_origin = 8; })}, 1 << 20,
       "snapshot chunk 1 disagrees with the first chunk on daemon_origin, seq_through or total_chunks"},
      {"other seq_through", {good[0], with(1, [](auto& c) { c.seq_through = 4; })}, 1 << 20,
       "snapshot chunk 1 disagrees with the first chunk on daemon_origin, seq_through or total_chunks"},
      {"other total", {good[0], with(1, [](auto& c) { c.total_chunks = 4; })}, 1 << 20,
       "snapshot chunk 1 disagrees with the first chunk on daemon_origin, seq_through or total_chunks"},
      {"short middle chunk", {with(1, [](auto& c) { c.snapshot_bytes = c.snapshot_bytes.slice(0, 6999); })}, 1 << 20,
       "snapshot chunk 1 of 3 holds 6999 bytes; expected 7000"},
      {"empty last chunk", {with(2, [](auto& c) { c.snapshot_bytes = Bytes(); })}, 1 << 20,
       "snapshot chunk 2 of 3 holds 0 bytes; expected 1 to 7000"},
      {"oversized only chunk", {SnapshotReady{1, 0, 0, 1, pattern(7001)}}, 1 << 20,
       "snapshot chunk 0 of 1 holds 7001 bytes; expected 0 to 7000"},
      {"duplicate", {good[1], good[1]}, 1 << 20, "snapshot chunk 1 received twice"},
      {"count beyond the limit", {with(0, [](auto& c) { c.total_chunks = 0xFFFFFFFF; })}, 1 << 30,
       "snapshot of 4294967295 chunks exceeds the limit of 1073741824 bytes"},
      {"last chunk beyond the limit", {good[2]}, 19999, "snapshot of 3 chunks exceeds the limit of 19999 bytes"},
      {"missing one", {good[0], good[2]}, 1 << 20, "snapshot incomplete: 2 of 3 chunks"},
      {"extra after complete", {good[0], good[1], good[2], good[1]}, 1 << 20,
       "snapshot chunk 1 arrived after the snapshot was complete"},
  };
  for (const auto& c : cases) {
    auto r = reassemble_snapshot(c.chunks, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // A refused chunk changes nothing: the good set still completes after it.
  SnapshotReassembly r(1 << 20);
  ASSERT_TRUE(r.add(good[0]));
  EXPECT_FALSE(r.add(with(1, [](auto& c) { c.daemon_origin = 1; })));
  EXPECT_FALSE(r.add(good[0]));
  ASSERT_TRUE(r.add(good[1]));
  auto last = r.add(good[2]);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->size(), 20000u);
}

}  // namespace snapshot_chunks_test
}  // namespace zor::vopex
