#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"
#include "vaultmere/blob/fs_adapter.h"
#include "vaultmere/blob/registry.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace fs_adapter_test {

using namespace testing;
namespace fs = std::filesystem;

BlobRef small_of(const std::vector<uint8_t>& d, std::string uri = "file:x") {
  return BlobRef(SmallRef{std::move(uri), hash_of(d), d.size()});
}

size_t files_under(const fs::path& p) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file();
  return n;
}

TEST(FileSystemAdapter, LayoutStoreFetchAndTwice) {
  zor::testing::TempDir dir;
  const auto root = dir.path() / "not" / "yet";
  auto a = FileSystemAdapter::create("fs", root);
  Hash32 h{};
  h[0] = 0xAB;
  EXPECT_EQ(a->blob_path(h), root / "ab" / ("ab" + std::string(62, '0')));
  auto d = random_bytes(600000, 1);
  ASSERT_TRUE(run(a->store(small_of(d), Bytes::copy_from(d))));
  ASSERT_TRUE(run(a->store(small_of(d), Bytes::copy_from(d))));
  EXPECT_EQ(files_under(root), 1u) << "one blob file, no temporary left";
  EXPECT_TRUE(*run(a->exists(small_of(d))));
  EXPECT_EQ(vec_of(*run(a->fetch(small_of(d)))), d);
  EXPECT_EQ(vec_of(*run(a->fetch_range(small_of(d), 10, 20))), std::vector<uint8_t>(d.begin() + 10, d.begin() + 20));

  auto stream = run(a->fetch_stream(small_of(d)));
  ASSERT_TRUE(stream);
  std::vector<size_t> pieces;
  while (auto p = run((*stream)->next())) pieces.push_back((*p)->size());
  EXPECT_EQ(pieces, (std::vector<size_t>{262144, 262144, 75712}));

  auto st = *run(a->stat(BlobRef(SmallRef{"file:x", hash_of(d), 4})));
  EXPECT_EQ(st.size, 600000u);
  EXPECT_TRUE(st.modified_at_ms);
  EXPECT_EQ(run(a->stat(BlobRef(SmallRef{"file:x", hash_of(d), 700000})))->size, 700000u);
  ASSERT_TRUE(run(a->remove(small_of(d))));
  ASSERT_TRUE(run(a->remove(small_of(d)))) << "removing an absent blob succeeds";
  EXPECT_FALSE(*run(a->exists(small_of(d))));
}

TEST(FileSystemAdapter, RefusalsAndMisses) {
  zor::testing::TempDir dir;
  const auto root = dir.path() / "r";
  auto a = FileSystemAdapter::create("fs", root);
  std::vector<uint8_t> d = {1, 2, 3};
  auto mismatch = run(a->store(BlobRef(SmallRef{"file:x", Hash32{}, 3}), Bytes::copy_from(d)));
  EXPECT_EQ(mismatch.error(), BlobError::hash_mismatch(Hash32{}, hash_of(d)));
  EXPECT_FALSE(fs::exists(root)) << "a refused store touches no disk";

  const std::string long_uri(300, 'a');
  auto nf = run(a->fetch(small_of(d, long_uri)));
  EXPECT_EQ(nf.error(), BlobError::not_found(std::string(256, 'a') + "\xE2\x80\xA6"));
  EXPECT_EQ(display_uri("a\nb\x7F" "c\xC2\x85"), "a\\x0Ab\\x7Fc\\x85");
  auto piece = run((*run(a->fetch_stream(small_of(d))))->next());
  EXPECT_EQ(piece->error().kind, BlobError::Kind::NotFound);

  ASSERT_TRUE(run(a->store(small_of(d), Bytes::copy_from(d))));
  EXPECT_EQ(run(a->fetch_range(small_of(d), 5, 3)).error().display(), "blob backend error: range.start (5) > range.end (3)");
  BlobRef manifest(ManifestRef{"file:m", Encoding::replicated(), {{Hash32{}, 1}}, 1});
  EXPECT_TRUE(run(a->fetch_range(manifest, 4, 4))->empty());
  EXPECT_EQ(run(a->fetch(manifest)).error().display(),
            "blob backend error: FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above");
  // A range past the end fails without reserving what it asks for.
  EXPECT_EQ(run(a->fetch_range(small_of(d), 0, uint64_t{1} << 40)).error().kind, BlobError::Kind::Backend);
  EXPECT_EQ(run(a->fetch_range(small_of(d), 1, 4)).error().display(), "blob backend error: failed to fill whole buffer");
  fs::create_directories(a->blob_path(hash_of({9})));
  EXPECT_FALSE(*run(a->exists(small_of({9})))) << "a directory is not a blob";
  // A FIFO in a blob's place, with no writer ever: every read returns
  // rather than waiting for one, and none gives the blob.
  const std::vector<uint8_t> f = {7, 7, 7};
  fs::create_directories(a->blob_path(hash_of(f)).parent_path());
  ASSERT_EQ(::mkfifo(a->blob_path(hash_of(f)).c_str(), 0600), 0);
  auto from_fifo = run(a->fetch(small_of(f)));
  EXPECT_TRUE(!from_fifo || from_fifo->empty());
  auto range_of_fifo = run(a->fetch_range(small_of(f), 0, 3));
  EXPECT_FALSE(range_of_fifo);
  auto fifo_stream = run(a->fetch_stream(small_of(f)));
  ASSERT_TRUE(fifo_stream);
  auto fifo_piece = run((*fifo_stream)->next());
  EXPECT_TRUE(!fifo_piece || !*fifo_piece);
}

TEST(FileSystemAdapter, ExistingFileThatCannotBeReplaced) {
  zor::testing::TempDir dir;
  auto a = FileSystemAdapter::create("fs", dir.path());
  std::vector<uint8_t> d = {4, 5, 6};
  const auto path = a->blob_path(hash_of(d));
  // A directory in the blob file's place makes the rename fail: the store
  // compares what is there, and leaves no temporary behind.
  fs::create_directories(path / "inner");
  auto r = run(a->store(small_of(d), Bytes::copy_from(d)));
  ASSERT_FALSE(r);
  EXPECT_EQ(files_under(dir.path()), 0u);
}

// Blob files are opened below the root in one walk of their name; anything
// that walk cannot settle (a link holding an absolute path, a root made
// again after the first read) still reads as the full check says, and
// reads above the size read in place go through the pool.
TEST(FileSystemAdapter, ReadsThroughLinksLargeFilesAndAReplacedRoot) {
  zor::testing::TempDir dir;
  const auto root = dir.path() / "r";
  auto a = FileSystemAdapter::create("fs", root);
  auto big = random_bytes(kFsInlineReadBytes + 1, 7);
  ASSERT_TRUE(run(a->store(small_of(big), Bytes::copy_from(big))));
  EXPECT_EQ(vec_of(*run(a->fetch(small_of(big)))), big);
  EXPECT_EQ(vec_of(*run(a->fetch_range(small_of(big), 1, kFsInlineReadBytes + 1))),
            std::vector<uint8_t>(big.begin() + 1, big.end()));
  EXPECT_EQ(vec_of(*run(a->fetch_range(small_of(big), 0, kFsInlineReadBytes + 1))), big);
  EXPECT_EQ(run(a->fetch_range(small_of(big), 5, kFsInlineReadBytes + 2)).error().display(),
            "blob backend error: failed to fill whole buffer");

  // Links that stay inside the root: relative and absolute.
  const std::vector<uint8_t> rel = {1, 1}, abs = {2, 2};
  fs::create_directories(root / "kept");
  std::ofstream(root / "kept" / "rel", std::ios::binary).write("\x01\x01", 2);
  std::ofstream(root / "kept" / "abs", std::ios::binary).write("\x02\x02", 2);
  for (const auto* d : {&rel, &abs}) fs::create_directories(a->blob_path(hash_of(*d)).parent_path());
  fs::create_symlink("../kept/rel", a->blob_path(hash_of(rel)));
  fs::create_symlink(fs::canonical(root / "kept" / "abs"), a->blob_path(hash_of(abs)));
  EXPECT_EQ(vec_of(*run(a->fetch(small_of(rel)))), rel);
  EXPECT_EQ(vec_of(*run(a->fetch(small_of(abs)))), abs);
  EXPECT_EQ(vec_of(*run(a->fetch_range(small_of(abs), 1, 2))), std::vector<uint8_t>{2});

  // The root removed and made again: the new files are read, the old gone.
  fs::remove_all(root);
  auto small = random_bytes(5000, 8);
  EXPECT_EQ(run(a->fetch(small_of(big))).error().kind, BlobError::Kind::NotFound);
  ASSERT_TRUE(run(a->store(small_of(small), Bytes::copy_from(small))));
  EXPECT_EQ(vec_of(*run(a->fetch(small_of(small)))), small);
  EXPECT_EQ(vec_of(*run(a->fetch_range(small_of(small), 10, 20))),
            std::vector<uint8_t>(small.begin() + 10, small.begin() + 20));
  EXPECT_EQ(run(a->fetch(small_of(big))).error().kind, BlobError::Kind::NotFound);
}

TEST(FileSystemAdapterRoad, PublishResolveAndEscapes) {
  zor::testing::TempDir dir;
  auto a = FileSystemAdapter::create("fs-road", dir.path() / "store");
  auto d = random_bytes(1 << 20, 5);
  auto enc = run(publish(a, "file:/photos/a \"b\"\n\\c.jpg", Bytes::copy_from(d)));
  ASSERT_TRUE(enc) << enc.error().display();
  auto back = run(resolve_payload(a, *enc));
  ASSERT_TRUE(back);
  EXPECT_EQ(vec_of(*back), d);
  EXPECT_EQ(run(publish(a, "mesh://x", Bytes::copy_from(d))).error(), BlobError::scheme_not_supported("mesh://x"));
  // A bit flipped on disk is caught by resolve.
  const auto path = a->blob_path(hash_of(d));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put(static_cast<char>(d[100] ^ 1));
  }
  EXPECT_EQ(run(resolve_payload(a, *enc)).error().kind, BlobError::Kind::HashMismatch);

  // A shard directory that is a link out of the root: refused both ways.
  zor::testing::TempDir outside;
  std::vector<uint8_t> e = {42};
  const auto shard = a->blob_path(hash_of(e)).parent_path();
  fs::create_directory_symlink(outside.path(), shard);
  auto stored = run(a->store(small_of(e), Bytes::copy_from(e)));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().display().starts_with("blob backend error: fs adapter: shard dir escapes root (parent="));
  std::ofstream(outside.path() / hash_hex(hash_of(e))) << '*';
  EXPECT_EQ(run(a->fetch(small_of(e))).error().display(),
            "blob backend error: fs adapter: resolved blob path escapes adapter root");
  EXPECT_EQ(run(a->exists(small_of(e))).error().display(),
            "blob backend error: fs adapter: resolved blob path escapes adapter root");
}

}  // namespace fs_adapter_test
}  // namespace zor::vaultmere
