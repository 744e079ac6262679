#include <gtest/gtest.h>

#include "vaultmere/mesh_support.h"

namespace zor::vaultmere {
namespace mesh_store_test {

using namespace testing;

BlobRef small_of(const std::vector<uint8_t>& d) { return BlobRef(SmallRef{"mesh://s", hash_of(d), d.size()}); }

BlobRef manifest_for(const std::vector<uint8_t>& d, Encoding enc = {}) {
  ManifestRef m{"mesh://m", enc, {}, d.size()};
  for (size_t off = 0; off < d.size(); off += kBlobChunkSizeBytes) {
    const size_t n = std::min<size_t>(kBlobChunkSizeBytes, d.size() - off);
    m.chunks.push_back({hash_of(std::span<const uint8_t>(d.data() + off, n)), static_cast<uint32_t>(n)});
  }
  return BlobRef(std::move(m));
}

TEST(MeshBlobStore, SmallStoreTwiceAppendsOnceCountsTwice) {
  auto s = heap_store();
  auto d = random_bytes(200000, 1);
  ASSERT_TRUE(run(s->store(small_of(d), Bytes::copy_from(d))));
  ASSERT_TRUE(run(s->store(small_of(d), Bytes::copy_from(d))));
  EXPECT_EQ(vec(*run(s->fetch(small_of(d)))), d);
  EXPECT_EQ(s->metrics().get(MeshBlobMetrics::Stored), 2u);
  EXPECT_EQ(s->metrics().get(MeshBlobMetrics::BytesStored), 400000u);
  EXPECT_EQ(s->metrics().get(MeshBlobMetrics::Fetched), 1u);
  auto entry = s->catalog().get(hash_of(d));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size, 200000u);

  auto wrong = small_of(d);
  auto other = random_bytes(200000, 2);
  auto mismatch = run(s->store(wrong, Bytes::copy_from(other)));
  EXPECT_EQ(mismatch.error(), BlobError::hash_mismatch(hash_of(d), hash_of(other)));
  EXPECT_EQ(run(s->store(small_of(d), Bytes::copy_from(std::span<const uint8_t>(other.data(), 5)))).error().display(),
            "blob backend error: mesh blob: Small size mismatch: declared 200000, actual 5");
}

TEST(MeshBlobStore, ManifestStoreAndChecks) {
  auto s = heap_store();
  auto exact = random_bytes(4194304, 3);
  EXPECT_EQ(run(s->store(manifest_for(exact), Bytes::copy_from(exact))).error().display(),
            "blob backend error: mesh blob: Manifest with payload \xE2\x89\xA4 chunk threshold; caller should have produced "
            "BlobRef::Small");
  auto d = random_bytes(4194305, 4);
  auto rs = manifest_for(d, Encoding::reed_solomon(4, 2));
  EXPECT_EQ(run(s->store(rs, Bytes::copy_from(d))).error().display(),
            "blob backend error: mesh blob: encoding ReedSolomon { k: 4, m: 2 } is reserved for v0.3 and not supported "
            "by the v0.2 store path");
  auto bad = manifest_for(d);
  auto m = *bad.manifest();
  m.chunks[1].hash[0] ^= 1;
  EXPECT_EQ(run(s->store(BlobRef(m), Bytes::copy_from(d))).error().display(),
            "blob backend error: mesh blob: chunk 1 hash mismatch");
  EXPECT_FALSE(*run(s->chunk_exists(m.chunks[0].hash))) << "nothing appended before every chunk checked";

  auto good = manifest_for(d);
  ASSERT_TRUE(run(s->store(good, Bytes::copy_from(d))));
  EXPECT_EQ(good.manifest()->chunks.size(), 2u);
  EXPECT_EQ(vec(*run(s->fetch(good))), d);
  EXPECT_TRUE(*run(s->exists(good)));
  auto range = run(s->fetch_range(good, 4194300, 4194305));
  EXPECT_EQ(vec(*range), std::vector<uint8_t>(d.begin() + 4194300, d.end()));
  auto too_big = good;
  const_cast<ManifestRef*>(too_big.manifest())->total_size = 268435457;
  EXPECT_EQ(run(s->fetch(too_big)).error().display(),
            "blob backend error: mesh blob: Manifest total_size 268435457 exceeds bulk-fetch cap 268435456; use "
            "fetch_range or per-chunk fetch_chunk for large payloads");
}

TEST(MeshBlobStore, ReadsNeverCreateChunkFiles) {
  zor::testing::TempDir dir;
  auto s = disk_store(dir.path());
  Hash32 random{};
  random.fill(0x5A);
  auto r = run(s->read_chunk(random));
  EXPECT_EQ(r.error(), BlobError::not_found("mesh://" + std::string(32, '5').replace(0, 32, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a") +
                                            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"));
  EXPECT_FALSE(*run(s->chunk_exists(random)));
  EXPECT_FALSE(*run(s->exists(small_of({1, 2, 3}))));
  EXPECT_FALSE(std::filesystem::exists(chunk_dir(dir.path(), random))) << "a read left a chunk directory behind";
  EXPECT_EQ(s->cached_handles(), 0u);

  auto heap = heap_store();
  EXPECT_EQ(run(heap->read_chunk(random)).error().kind, BlobError::Kind::NotFound);
  EXPECT_EQ(heap->cached_handles(), 0u);
}

TEST(MeshBlobStore, PersistentChunksSurviveARestart) {
  zor::testing::TempDir dir;
  auto d = random_bytes(300000, 5);
  {
    auto s = disk_store(dir.path());
    ASSERT_TRUE(run(s->store(small_of(d), Bytes::copy_from(d))));
  }
  auto again = disk_store(dir.path());
  EXPECT_EQ(vec(*run(again->fetch(small_of(d)))), d);
  // A persistent store over a manager without a directory cannot open chunks.
  auto no_dir = MeshBlobAdapter::create(vopex::Vopex(), "x", MeshBlobOptions{.persistent = true});
  EXPECT_TRUE(run(no_dir->store(small_of(d), Bytes::copy_from(d)))
                  .error()
                  .display()
                  .starts_with("blob backend error: mesh blob: open chunk file: "));
}

TEST(MeshBlobStore, FixedTreeShapesAndStreams) {
  auto s = heap_store();
  auto four = random_bytes(4194304, 6);
  auto ref = run(s->store_stream_tree(one_item(four), ChunkingStrategy::fixed(4194304), Encoding::replicated()));
  ASSERT_TRUE(ref) << ref.error().display();
  EXPECT_EQ(ref->tree()->depth, 1);
  EXPECT_EQ(ref->uri(), "mesh://" + hash_hex(ref->tree()->root_hash));
  auto d = random_bytes(9 << 20, 7);
  auto a = run(s->store_stream_tree(one_item(d), ChunkingStrategy::fixed(4194304), Encoding::replicated()));
  auto b = run(s->store_stream_tree(items_of(d, 65537), ChunkingStrategy::fixed(4194304), Encoding::replicated()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(vec(*run(s->fetch_range(*a, 0, d.size()))), d);
  EXPECT_EQ(vec(*run(s->fetch_range(*a, 4194300, 8388620))), std::vector<uint8_t>(d.begin() + 4194300, d.begin() + 8388620));
  EXPECT_EQ(run(s->store_stream_tree(one_item({}), ChunkingStrategy::fixed(4194304), Encoding::replicated())).error().display(),
            "blob backend error: store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads");
  EXPECT_EQ(run(s->store_stream_tree(one_item({}), ChunkingStrategy::fixed(1000), Encoding::reed_solomon(4, 2))).error().display(),
            "blob backend error: store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads");
  EXPECT_TRUE(run(s->store_stream_tree(one_item(d), ChunkingStrategy::fixed(4194303), Encoding::replicated()))
                  .error()
                  .display()
                  .starts_with("blob backend error: store_stream_tree: ChunkingStrategy::Fixed { size: 4194303 }"));
  EXPECT_EQ(run(s->fetch(*a)).error().display(),
            "blob backend error: mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs");
  // The same content as a tree of other depth is refused by the walk.
  const auto& t = *a->tree();
  auto deeper = *BlobRef::tree_from_parts(t.uri, t.root_hash, t.total_size, 2, t.encoding);
  EXPECT_TRUE(run(s->fetch_range(deeper, 0, 10)).error().display().starts_with("blob ref decode failed: tree walk: Leaf at residual_depth=2"));
  auto larger = *BlobRef::tree_from_parts(t.uri, t.root_hash, t.total_size + 1, 1, t.encoding);
  EXPECT_EQ(run(s->fetch_range(larger, 0, 10)).error().display(),
            "blob ref decode failed: tree walk: node covers 9437184 bytes but parent advertised 9437185");
}

TEST(MeshBlobStore, RangeChecks) {
  auto s = heap_store();
  std::vector<uint8_t> d = {1, 2, 3};
  ASSERT_TRUE(run(s->store(small_of(d), Bytes::copy_from(d))));
  EXPECT_TRUE(run(s->fetch_range(small_of(d), 5, 5))->empty());
  EXPECT_EQ(run(s->fetch_range(small_of(d), 6, 5)).error().display(), "blob backend error: mesh blob: range.start (6) > range.end (5)");
  EXPECT_EQ(run(s->fetch_range(small_of(d), 0, 1073741825)).error().display(),
            "blob backend error: mesh blob: range length 1073741825 exceeds per-call cap 1073741824 (page through smaller "
            "slices for streaming reads)");
  EXPECT_EQ(vec(*run(s->fetch_range(small_of(d), 1, 3))), (std::vector<uint8_t>{2, 3}));
  // A reference claiming more than the content has never reads past it.
  BlobRef liar(SmallRef{"u", hash_of(d), 10});
  EXPECT_EQ(run(s->fetch_range(liar, 0, 8)).error().kind, BlobError::Kind::ChunkTooShort);
}

struct RsFixture {
  zor::testing::TempDir dir;
  std::vector<uint8_t> data = random_bytes(4 * 1000 + 1500, 9);  // one RS(4,2) stripe of 1000-byte chunks, then a leftover
  BlobRef ref = BlobRef(SmallRef{});
  StripeBlock stripe;

  RsFixture() {
    auto s = disk_store(dir.path());
    ref = *run(s->store_stream_tree(one_item(data), ChunkingStrategy::fixed(1000), Encoding::reed_solomon(4, 2)));
    auto stripes = stripes_of(*s, ref.tree()->root_hash);
    EXPECT_EQ(stripes.size(), 2u);
    stripe = stripes.at(0);
    EXPECT_EQ(stripes.at(1).encoding, Encoding::replicated());
    EXPECT_EQ(s->stripes_indexed(), 1u);
  }
  void remove(std::initializer_list<size_t> positions) {
    for (size_t p : positions) ASSERT_TRUE(std::filesystem::remove_all(chunk_dir(dir.path(), stripe.chunks[p].hash)));
  }
  // Every range with both ends on a 250-byte grid, on a cold store.
  void expect_all_ranges() {
    auto s = disk_store(dir.path());
    for (size_t a = 0; a <= data.size(); a += 250)
      for (size_t b = a; b <= data.size(); b += 250) {
        auto r = run(s->fetch_range(ref, a, b));
        ASSERT_TRUE(r) << a << ".." << b << ": " << r.error().display();
        ASSERT_EQ(vec(*r), std::vector<uint8_t>(data.begin() + a, data.begin() + b));
      }
  }
};

TEST(MeshBlobStore, ErasureStripeServesAndRepairs) {
  RsFixture f;
  {
    auto s = disk_store(f.dir.path());
    EXPECT_EQ(*run(s->repair_blob(f.ref)), (RepairReport{2, 1, 0, 0, 0, 1, 0}));
  }
  f.remove({1});
  f.expect_all_ranges();
  {
    auto s = disk_store(f.dir.path());
    EXPECT_EQ(*run(s->repair_blob(f.ref)), (RepairReport{2, 0, 1, 1, 0, 1, 0}));
    EXPECT_TRUE(run(s->read_chunk(f.stripe.chunks[1].hash))) << "the rebuilt chunk reads directly";
  }
  f.remove({5});
  {
    auto s = disk_store(f.dir.path());
    EXPECT_EQ(run(s->repair_blob(f.ref))->stripes_already_healthy, 1u) << "a lost parity chunk is not rebuilt";
  }
  f.remove({0, 2, 3});
  auto s = disk_store(f.dir.path());
  EXPECT_EQ(run(s->fetch_range(f.ref, 0, 4000)).error().display(),
            "blob backend error: erasure: stripe unrecoverable \xE2\x80\x94 2 chunks survive, need 4 (k); lost 4 of 6")
      << "parity 5 and data 0, 2, 3 are gone";
  EXPECT_EQ(vec(*run(s->fetch_range(f.ref, 1000, 2000))), std::vector<uint8_t>(f.data.begin() + 1000, f.data.begin() + 2000))
      << "a range on surviving data chunks reads directly";
  EXPECT_EQ(run(s->repair_blob(f.ref))->stripes_unrecoverable, 1u);
}

TEST(MeshBlobStore, RepairRefusesTreesDeeperThanTheirReference) {
  // A node whose children all name one subtree: without a depth bound a few
  // such levels make the walk exponential.
  auto s = heap_store();
  std::vector<uint8_t> chunk = {7};
  ASSERT_TRUE(run(s->append_chunk(hash_of(chunk), Bytes::copy_from(chunk))));
  const TreeNode leaf{LeafNode{{ChunkRef{hash_of(chunk), 1, ChunkRole::data()}}}};
  auto enc = *leaf.encode();
  Hash32 h = hash_of(enc);
  ASSERT_TRUE(run(s->append_chunk(h, Bytes::copy_from(enc))));
  uint64_t size = 1;
  for (int level = 0; level < 6; ++level) {
    const TreeNode n{InternalNode{std::vector<ChildRef>(128, ChildRef{h, size})}};
    auto e = *n.encode();
    h = hash_of(e);
    size *= 128;
    ASSERT_TRUE(run(s->append_chunk(h, Bytes::copy_from(e))));
  }
  auto ref = *BlobRef::tree_from_parts("u", h, size, 4, Encoding::replicated());
  auto r = run(s->repair_blob(ref));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("blob ref decode failed: repair: internal node at residual_depth=1"));
}

TEST(MeshBlobStore, NodeCacheCounts) {
  auto d = random_bytes(300 * 1000, 11);
  auto none = heap_store({.tree_node_cache_bytes = 0});
  auto ref = *run(none->store_stream_tree(one_item(d), ChunkingStrategy::fixed(1000), Encoding::reed_solomon(4, 2)));
  ASSERT_TRUE(run(none->fetch_range(ref, 0, 10)));
  ASSERT_TRUE(run(none->fetch_range(ref, 0, 10)));
  auto st = *none->tree_node_cache_stats();
  EXPECT_EQ(st.hits, 0u);
  EXPECT_EQ(st.misses, 4u) << "root and one erasure leaf, twice";
  auto cached = heap_store({.tree_node_cache_bytes = 1 << 20});
  ref = *run(cached->store_stream_tree(one_item(d), ChunkingStrategy::fixed(1000), Encoding::reed_solomon(4, 2)));
  ASSERT_TRUE(run(cached->fetch_range(ref, 0, 10)));
  ASSERT_TRUE(run(cached->fetch_range(ref, 0, 10)));
  EXPECT_EQ(cached->tree_node_cache_stats()->hits, 2u);
  EXPECT_FALSE(heap_store()->tree_node_cache_stats());
}

TEST(MeshBlobStore, MetricsPageAndOverflowSettings) {
  auto s = MeshBlobAdapter::create(vopex::Vopex(), "mesh\"app\r", {});
  s->metrics().add(MeshBlobMetrics::Fetched, 7);
  s->metrics().add(MeshBlobMetrics::DiskRatioMilli, 500);
  s->metrics().add(MeshBlobMetrics::Active, 3);
  s->catalog().record(Hash32{}, 10, 1);
  const auto page = s->prometheus_text();
  EXPECT_NE(page.find("# HELP vaultmere_blobs_fetched_total Successful blob fetches.\n# TYPE vaultmere_blobs_fetched_total "
                      "counter\nvaultmere_blobs_fetched_total{adapter=\"mesh\\\"app\r\"} 7\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("vaultmere_blob_overflow_disk_ratio{adapter=\"mesh\\\"app\r\"} 0.500\n"), std::string::npos);
  EXPECT_NE(page.find("vaultmere_blob_overflow_active{adapter=\"mesh\\\"app\r\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("vaultmere_blob_gc_pending{adapter=\"mesh\\\"app\r\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("vaultmere_blob_overflow_rejected_total{adapter=\"mesh\\\"app\r\",reason=\"insufficient_disk\"} 0\n"),
            std::string::npos);
  size_t families = 0;
  for (size_t p = 0; (p = page.find("# TYPE ", p)) != std::string::npos; ++p) ++families;
  EXPECT_EQ(families, 16u);

  EXPECT_EQ(s->overflow_config(), OverflowConfig{});
  OverflowConfig c{true, 0.9, 0.5, 3, OverflowScope::Zone, 100};
  s->set_overflow_config(c);
  EXPECT_EQ(s->overflow_config(), c);
  s->set_overflow_enabled(false);
  EXPECT_FALSE(s->overflow_enabled());
  EXPECT_FALSE(s->overflow_active());
}

TEST(ChunkCatalog, RecordsAndReferences) {
  ChunkCatalog c;
  Hash32 a{}, b{};
  b[0] = 1;
  c.record(a, 10, 100);
  c.record(a, 20, 200);
  auto e = *c.get(a);
  EXPECT_EQ(e.size, 10u);
  EXPECT_EQ(e.created_ms, 100u);
  EXPECT_EQ(e.last_ms, 200u);
  c.add_reference(b, 5);
  c.record(b, 7, 6);
  EXPECT_EQ(c.get(b)->size, 7u);
  EXPECT_EQ(c.get(b)->refcount, 1u);
  EXPECT_EQ(c.unreferenced_count(), 1u);
  Hash32 never{};
  never[0] = 2;
  c.release_reference(never, 9);
  EXPECT_FALSE(c.get(never));
  c.release_reference(a, 300);
  EXPECT_EQ(c.get(a)->refcount, 0u);
  EXPECT_EQ(c.get(a)->last_ms, 300u);
}

}  // namespace mesh_store_test
}  // namespace zor::vaultmere
