// Roads of the mesh blob store over real files: a 64 MiB stream stored
// erasure-coded with content-defined chunks and replicated with fixed
// chunks, checked against b3sum, damaged, read, repaired; and 1 GiB stored
// persistently with the open descriptors bounded by the handle cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "vaultmere/gf_oracle.h"
#include "vaultmere/mesh_support.h"

namespace zor::vaultmere {
namespace mesh_road_test {

using namespace testing;
namespace fs = std::filesystem;

std::string b3sum(const fs::path& file) {
  const std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Every data chunk of a tree, in content order.
std::vector<ChunkRef> data_chunks(MeshBlobAdapter& s, const Hash32& root) {
  std::vector<ChunkRef> out;
  std::vector<Hash32> todo{root};
  while (!todo.empty()) {
    auto n = node_at(s, todo.front());
    todo.erase(todo.begin());
    if (auto i = std::get_if<InternalNode>(&n.v)) {
      std::vector<Hash32> kids;
      for (const auto& c : i->children) kids.push_back(c.hash);
      todo.insert(todo.begin(), kids.begin(), kids.end());
    } else if (auto l = std::get_if<LeafNode>(&n.v)) {
      out.insert(out.end(), l->chunks.begin(), l->chunks.end());
    } else {
      for (const auto& st : std::get<ErasureLeafNode>(n.v).stripes)
        for (const auto& c : st.chunks)
          if (!c.role.is_parity()) out.push_back(c);
    }
  }
  return out;
}

void expect_b3sum_agrees(MeshBlobAdapter& s, const BlobRef& ref, const fs::path& scratch, const std::vector<uint8_t>& data) {
  uint64_t off = 0;
  for (const auto& c : data_chunks(s, ref.tree()->root_hash)) {
    auto bytes = run(s.read_chunk(c.hash));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(0, std::memcmp(bytes->data(), data.data() + off, bytes->size()));
    off += bytes->size();
    {
      std::ofstream f(scratch, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    EXPECT_EQ(b3sum(scratch), hash_hex(c.hash));
  }
  EXPECT_EQ(off, data.size());
}

void expect_ranges(const fs::path& dir, const BlobRef& ref, const std::vector<uint8_t>& data) {
  auto s = disk_store(dir);
  std::mt19937_64 rng(3);
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, data.size()}, {0, 1}, {data.size() - 1, data.size()}};
  for (int i = 0; i < 24; ++i) {
    uint64_t a = rng() % data.size(), b = rng() % (data.size() + 1);
    if (a > b) std::swap(a, b);
    ranges.emplace_back(a, b);
  }
  for (auto [a, b] : ranges) {
    auto r = run(s->fetch_range(ref, a, b));
    ASSERT_TRUE(r) << a << ".." << b << ": " << r.error().display();
    ASSERT_EQ(r->size(), b - a);
    ASSERT_EQ(0, std::memcmp(r->data(), data.data() + a, b - a)) << a << ".." << b;
  }
}

TEST(MeshBlobRoad, SixtyFourMebibytesErasureCodedAndReplicated) {
  zor::testing::TempDir dir;
  const auto data = random_bytes(64 << 20, 2026);
  BlobRef rs = BlobRef(SmallRef{}), fixed = BlobRef(SmallRef{});
  {
    auto s = disk_store(dir.path());
    auto a = run(s->store_stream_tree(items_of(data, 1 << 20), ChunkingStrategy::production_cdc(), Encoding::reed_solomon(10, 4)));
    ASSERT_TRUE(a) << a.error().display();
    rs = *a;
    auto b = run(s->store_stream_tree(items_of(data, 3 << 20), ChunkingStrategy::fixed(4194304), Encoding::replicated()));
    ASSERT_TRUE(b) << b.error().display();
    fixed = *b;
    EXPECT_EQ(fixed.tree()->depth, 1);
    EXPECT_EQ(data_chunks(*s, fixed.tree()->root_hash).size(), 16u);
    expect_b3sum_agrees(*s, rs, dir.path() / "scratch", data);
    expect_b3sum_agrees(*s, fixed, dir.path() / "scratch", data);
  }

  auto s = disk_store(dir.path());
  auto stripes = stripes_of(*s, rs.tree()->root_hash);
  ASSERT_GE(stripes.size(), 2u);
  const StripeBlock stripe = stripes[0];
  ASSERT_EQ(stripe.encoding, Encoding::reed_solomon(10, 4));
  // Parity as the test's own field code computes it (prefixes suffice:
  // the code works byte position by byte position).
  {
    constexpr size_t kPrefix = 2048;
    std::vector<std::vector<uint8_t>> prefixes;
    for (size_t i = 0; i < 10; ++i) {
      auto b = *run(s->read_chunk(stripe.chunks[i].hash));
      std::vector<uint8_t> p(kPrefix, 0);
      std::memcpy(p.data(), b.data(), std::min(kPrefix, b.size()));
      prefixes.push_back(std::move(p));
    }
    auto want = oracle_parity(prefixes, 4);
    for (size_t i = 0; i < 4; ++i) {
      auto got = *run(s->read_chunk(stripe.chunks[10 + i].hash));
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + kPrefix), want[i]) << "parity " << i;
    }
  }
  s.reset();

  for (size_t p : {0, 4, 9, 12}) ASSERT_TRUE(fs::remove_all(chunk_dir(dir.path(), stripe.chunks[p].hash)));
  expect_ranges(dir.path(), rs, data);
  {
    auto r = disk_store(dir.path());
    auto rep = run(r->repair_blob(rs));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->stripes_repaired, 1u);
    EXPECT_EQ(rep->chunks_restored, 3u);
  }
  {
    auto r = disk_store(dir.path());
    for (size_t p : {0, 4, 9}) EXPECT_TRUE(run(r->read_chunk(stripe.chunks[p].hash))) << "direct read after repair";
  }
  for (size_t p : {1, 2, 3, 5, 6}) ASSERT_TRUE(fs::remove_all(chunk_dir(dir.path(), stripe.chunks[p].hash)));
  auto r = disk_store(dir.path());
  EXPECT_EQ(run(r->fetch_range(rs, 0, stripe.data_bytes())).error().display(),
            "blob backend error: erasure: stripe unrecoverable \xE2\x80\x94 8 chunks survive, need 10 (k); lost 6 of 14")
      << "parity 12 was never rebuilt: six shards are gone";
  EXPECT_EQ(run(r->repair_blob(rs))->stripes_unrecoverable, 1u);
}

// Content made on the fly, so 1 GiB never sits in memory at once.
class GeneratedStream final : public PieceStream {
 public:
  GeneratedStream(size_t items, size_t item_bytes) : left_(items), item_(item_bytes) {}
  rt::Task<std::optional<Result<Bytes, BlobError>>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return Bytes::from_vector(random_bytes(item_, left_ + 77));
  }

 private:
  size_t left_, item_;
};

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(MeshBlobRoad, OneGibibyteKeepsDescriptorsBoundedByTheCache) {
  zor::testing::TempDir dir;
  auto s = disk_store(dir.path());
  const size_t before = open_descriptors();
  auto ref = run(s->store_stream_tree(std::make_unique<GeneratedStream>(256, 4 << 20), ChunkingStrategy::fixed(4194304),
                                      Encoding::replicated()));
  ASSERT_TRUE(ref) << ref.error().display();
  EXPECT_EQ(ref->tree()->total_size, uint64_t{1} << 30);
  const size_t after = open_descriptors();
  EXPECT_LE(s->cached_handles(), kChunkHandleCacheCapacity);
  // Three data files per open chunk file, for the cached ones only.
  EXPECT_LE(after, before + 3 * kChunkHandleCacheCapacity + 8) << "before " << before << ", after " << after;
}

}  // namespace mesh_road_test
}  // namespace zor::vaultmere
