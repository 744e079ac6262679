#include <gtest/gtest.h>

#include <fstream>

#include "vaultmere/dir/manifest.h"
#include "vaultmere/dir/staging.h"
#include "vaultmere/dir/store.h"
#include "vaultmere/mesh_support.h"

namespace zor::vaultmere {
namespace dir_test {

using namespace testing;
namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void write(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

TEST(DirManifest, GoldenFormsAndDecodeFailures) {
  EXPECT_EQ(DirManifest{}.encode(), bytes({0x01, 0x00}));
  DirManifest m{1, {DirEntry{"a", DirDir{0}}, DirEntry{"a/l", DirSymlink{"x"}}}};
  EXPECT_EQ(m.encode(), bytes({0x01, 0x02, 0x01, 0x61, 0x01, 0x00, 0x03, 0x61, 0x2F, 0x6C, 0x02, 0x01, 0x78}));
  EXPECT_EQ(*DirManifest::decode(m.encode()), m);
  DirManifest mode{1, {DirEntry{"f", DirFile{300, {}}}}};
  EXPECT_EQ(mode.encode(), bytes({0x01, 0x01, 0x01, 0x66, 0x00, 0xAC, 0x02, 0x00}));

  // A top-level file f stored as a Small: 121 bytes per entry.
  std::vector<uint8_t> content = {1, 2, 3};
  auto ref = *payload_blob_ref(content);
  DirManifest one{1, {DirEntry{"f", DirFile{0, ref.encode()}}}};
  EXPECT_EQ(one.encode().size(), 2u + 121);
  EXPECT_EQ(*file_blob_ref(one.entries[0]), ref);

  auto v2 = m.encode();
  v2[0] = 2;
  EXPECT_EQ(DirManifest::decode(v2).error().display(), "dir transfer: bad manifest: unsupported manifest version 2");
  v2.resize(v2.size() - 3);
  EXPECT_TRUE(DirManifest::decode(v2).error().display().starts_with("dir transfer: bad manifest: decode: "));
  EXPECT_TRUE(DirManifest::decode(bytes({0x01, 0x05, 0x01, 0x61, 0x01, 0x00})).error().display().starts_with(
      "dir transfer: bad manifest: decode: "))
      << "a count beyond the entries present";
  EXPECT_TRUE(DirManifest::decode(bytes({0x01, 0x01, 0x01, 0x61, 0x03})).error().display().starts_with(
      "dir transfer: bad manifest: decode: "));
  DirManifest nomagic{1, {DirEntry{"p", DirFile{0, {0x61, 0x62, 0x63}}}}};
  EXPECT_EQ(file_blob_ref(nomagic.entries[0]).error().display(), "dir transfer: bad manifest: entry p has no blob ref");

  EXPECT_EQ(DirTransferError::unsafe_path("a\"\n").display(), "dir transfer: unsafe manifest path \"a\\\"\\n\"");
  EXPECT_EQ(DirTransferError::from_blob(BlobError::cancelled()).display(), "dir transfer blob: blob fetch cancelled");
}

TEST(PayloadRef, SmallAndManifestBoundaries) {
  auto four = random_bytes(4194304, 1);
  auto a = *payload_blob_ref(four);
  ASSERT_TRUE(a.small());
  EXPECT_EQ(a.uri(), "mesh://" + hash_hex(hash_of(four)));
  four.push_back(7);
  auto b = *payload_blob_ref(four);
  ASSERT_TRUE(b.manifest());
  EXPECT_EQ(b.manifest()->chunks.size(), 2u);
  EXPECT_EQ(b.manifest()->chunks[1].size, 1u);
  EXPECT_EQ(b.uri(), "mesh://" + hash_hex(hash_of(four)));
  EXPECT_EQ(manifest_blob_ref("u", {}).error().display(), "blob ref decode failed: manifest must carry at least one chunk");
}

TEST(StoreDir, SmallTreesAndFailures) {
  zor::testing::TempDir dir;
  auto s = heap_store();
  fs::create_directory(dir.path() / "empty");
  auto empty = run(store_dir(s, dir.path() / "empty"));
  ASSERT_TRUE(empty) << empty.error().display();
  ASSERT_TRUE(empty->small());
  EXPECT_EQ(vec(*run(s->fetch(*empty))), bytes({0x01, 0x00}));

  const auto root = dir.path() / "t";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directory(root / "a-b");
  write(root / "z", {});
  write(root / ".hidden", bytes({1}));
  write(root / "sub" / "same1", bytes({5, 5}));
  write(root / "sub" / "same2", bytes({5, 5}));
  fs::permissions(root / "z", fs::perms::owner_all);
  fs::create_directory_symlink("sub", root / "link");
  auto ref = run(store_dir(s, root));
  ASSERT_TRUE(ref) << ref.error().display();
  auto m = *DirManifest::decode(vec(*run(s->fetch(*ref))));
  std::vector<std::string> paths;
  for (const auto& e : m.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "a-b", "link", "sub", "sub/deeper", "sub/same1", "sub/same2", "z"}));
  EXPECT_EQ(std::get<DirSymlink>(m.entries[2].kind).target, "sub");
  EXPECT_EQ(std::get<DirFile>(m.entries[5].kind), std::get<DirFile>(m.entries[6].kind));
  const auto z = *file_blob_ref(m.entries[7]);
  EXPECT_EQ(z.small()->size, 0u);
  EXPECT_EQ(z.small()->hash, hash_of({}));
  EXPECT_EQ(std::get<DirFile>(m.entries[7].kind).mode, 0u);

  EXPECT_EQ(run(store_dir(s, dir.path() / "missing")).error().kind, DirTransferError::Kind::Io);
  EXPECT_EQ(run(store_dir(s, root / "z")).error().kind, DirTransferError::Kind::Io);
  // An unreadable file fails the call; no manifest is written.
  if (::geteuid() != 0) {
    fs::permissions(root / "z", fs::perms::none);
    EXPECT_EQ(run(store_dir(s, root)).error().kind, DirTransferError::Kind::Io);
  }
}

TEST(DirStaging, NamesJobsAndSwap) {
  const auto a = unique_suffix(), b = unique_suffix();
  EXPECT_NE(a, b);
  EXPECT_EQ(staging_name("d", 0xab), ".d.fetch_00000000000000ab");
  EXPECT_EQ(backup_name("d", 0xab), ".d.replaced_00000000000000ab");

  zor::testing::TempDir dir;
  std::set<fs::path> dirs = {dir.path() / "r" / "x", dir.path() / "r" / "y" / "z"};
  EXPECT_EQ(*create_dir_skeleton(dir.path() / "r", dirs), 2u);
  EXPECT_EQ(*create_dir_skeleton(dir.path() / "r", dirs), 0u);
  EXPECT_EQ(create_symlinks({{"t", dir.path() / "nope" / "l"}}), 0u);
  {
    auto f = *open_file_for_write(dir.path() / "streamed");
    f = *append_to_file(std::move(f), bytes({'a', 'b'}));
    f = *append_to_file(std::move(f), bytes({'c'}));
    close_file(std::move(f));
    std::ifstream in(dir.path() / "streamed");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "abc");
    fs::create_symlink(dir.path() / "streamed", dir.path() / "planted");
    EXPECT_EQ(open_file_for_write(dir.path() / "planted").error().kind, DirTransferError::Kind::Io)
        << "a link at a file's place is not written through";
  }

  for (const char* bad : {"", "/etc/passwd", "./a", "a/../b", "..", "a/.."})
    EXPECT_EQ(join_manifest_path(dir.path(), bad).error().kind, DirTransferError::Kind::UnsafePath) << bad;
  EXPECT_EQ(*join_manifest_path(dir.path(), "a/b"), dir.path() / "a" / "b");

  // Into a destination that does not exist, then over an existing one.
  const auto dest = dir.path() / "dest";
  for (int round = 0; round < 2; ++round) {
    auto st = *run(DirStaging::create(dest));
    EXPECT_TRUE(st->root().filename().string().starts_with(".dest.fetch_"));
    auto f = *st->claim("f.txt");
    EXPECT_EQ(st->claim("f.txt").error().display(), "dir transfer: bad manifest: duplicate manifest path f.txt");
    st->write_file(f, Bytes::copy_from(std::string_view(round == 0 ? "one" : "two")));
    ASSERT_TRUE(run(st->swap_in()));
  }
  std::ifstream in(dest / "f.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "two");
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".dest.")) << e.path();

  // Abandoning awaits the file tasks, then removes the staging tree.
  auto st = *run(DirStaging::create(dest));
  for (int i = 0; i < 32; ++i) st->write_file(*st->claim("f" + std::to_string(i)), Bytes::from_vector(random_bytes(100000, i)));
  const auto root = st->root();
  run(st->abandon());
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace dir_test
}  // namespace zor::vaultmere
