// Road: a real tree (dotfiles, empty directories, symlinks, a 9 MiB file, a
// name that is not UTF-8) stored with store_dir, staged back from the
// manifest beside a destination, swapped in and compared with diff.
#include <gtest/gtest.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <fstream>

#include "vaultmere/dir/staging.h"
#include "vaultmere/dir/store.h"
#include "vaultmere/mesh_support.h"

namespace zor::vaultmere {
namespace dir_road_test {

using namespace testing;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// The receiving side, locally: every blob is read back from the store.
rt::Task<Result<void, DirTransferError>> stage_from_manifest(std::shared_ptr<MeshBlobAdapter> s, BlobRef manifest_ref,
                                                             fs::path dest) {
  auto bytes = co_await s->fetch(manifest_ref);
  if (!bytes) co_return Err(DirTransferError::from_blob(bytes.error()));
  auto m = DirManifest::decode(bytes->span());
  if (!m) co_return Err(m.error());
  auto created = co_await DirStaging::create(dest);
  if (!created) co_return Err(created.error());
  auto st = *created;
  std::set<fs::path> dirs;
  std::vector<std::pair<std::string, fs::path>> links;
  std::vector<std::pair<fs::path, BlobRef>> files;
  for (const auto& e : m->entries) {
    auto path = st->claim(e.path);
    if (!path) {
      co_await st->abandon();
      co_return Err(path.error());
    }
    if (std::holds_alternative<DirDir>(e.kind)) dirs.insert(*path);
    if (auto l = std::get_if<DirSymlink>(&e.kind)) links.emplace_back(l->target, *path);
    if (std::holds_alternative<DirFile>(e.kind)) files.emplace_back(*path, *file_blob_ref(e));
  }
  auto made = co_await st->make_dirs(dirs);
  if (!made) co_return Err(made.error());
  for (auto& [path, ref] : files) {
    auto content = co_await s->fetch(ref);
    if (!content) co_return Err(DirTransferError::from_blob(content.error()));
    st->write_file(path, *content);
  }
  (void)co_await st->make_links(links);
  co_return co_await st->swap_in();
}

TEST(DirRoad, StoreStageSwapAndDiff) {
  zor::testing::TempDir dir;
  const auto src = dir.path() / "src";
  fs::create_directories(src / "docs" / "empty");
  fs::create_directories(src / ".config" / "deep" / "er");
  write(src / ".bashrc", {'e', 'c', 'h', 'o'});
  write(src / ".config" / "deep" / "er" / "x", random_bytes(1000, 1));
  write(src / "docs" / "big.bin", random_bytes(9 << 20, 2));
  write(src / "docs" / "mid.bin", random_bytes(300000, 3));
  write(src / "zero", {});
  fs::create_symlink("docs/big.bin", src / "to-big");
  fs::create_symlink("../nowhere", src / "docs" / "dangling");
  fs::create_directory_symlink("docs", src / "docs-link");
  const std::string not_utf8 = "caf\xE9";
  write(src / not_utf8, {'x'});

  zor::testing::TempDir store_dir_path;
  auto s = disk_store(store_dir_path.path());
  auto ref = run(store_dir(s, src));
  ASSERT_TRUE(ref) << ref.error().display();
  {
    // The 9 MiB file went chunk by chunk, to the reference a whole read gives.
    auto m = *DirManifest::decode(vec(*run(s->fetch(*ref))));
    auto big = std::find_if(m.entries.begin(), m.entries.end(), [](const DirEntry& e) { return e.path == "docs/big.bin"; });
    ASSERT_NE(big, m.entries.end());
    EXPECT_EQ(*file_blob_ref(*big), *payload_blob_ref(random_bytes(9 << 20, 2)));
  }
  // A second store of the same tree gives the same reference.
  EXPECT_EQ(*run(store_dir(s, src)), *ref);

  const auto dest = dir.path() / "out";
  fs::create_directories(dest / "old-content");
  auto staged = run(stage_from_manifest(s, *ref, dest));
  ASSERT_TRUE(staged) << staged.error().display();

  // The only difference: the name that is not UTF-8 arrives with U+FFFD.
  const std::string cmd = "diff -r --no-dereference '" + src.string() + "' '" + dest.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out, "Only in " + src.string() + ": " + not_utf8 + "\nOnly in " + dest.string() + ": caf\xEF\xBF\xBD\n");
  std::ifstream renamed(dest / "caf\xEF\xBF\xBD");
  EXPECT_EQ(renamed.get(), 'x');
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".out.")) << "a staging or backup directory was left: " << e.path();
}

}  // namespace dir_road_test
}  // namespace zor::vaultmere
