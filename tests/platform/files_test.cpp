#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zor::platform {
namespace files_test {

namespace fs = std::filesystem;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r) << p << ": " << r.error().display();
  return r ? std::string(r->begin(), r->end()) : std::string();
}
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zor-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesLeavingNoTempFile) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("first version, longer")));
  EXPECT_EQ(read_text(target), "first version, longer");
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(target, as_bytes("second")));
  EXPECT_EQ(read_text(target), "second");  // no tail of the longer old content
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_file_atomic(target, {}));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNothingBehind) {
  auto missing = write_file_atomic(dir_ / "no-such-dir" / "f", as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // Renaming over a directory fails after the temp file was written.
  ASSERT_TRUE(fs::create_directory(dir_ / "occupied"));
  auto over_dir = write_file_atomic(dir_ / "occupied", as_bytes("x"));
  EXPECT_FALSE(over_dir);
  EXPECT_EQ(entries(), std::vector<std::string>{"occupied"});
}

TEST_F(FilesTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, as_bytes("keep me")));
  fs::create_symlink(victim, dir_ / "link");
  ASSERT_TRUE(write_file_atomic(dir_ / "link", as_bytes("new")));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_text(dir_ / "link"), "new");
  EXPECT_EQ(read_text(victim), "keep me");
}

// Only names made as temp_sibling_path() makes them for the target count as
// its temporaries, and only regular files among them are removed as stale.
// Syncs issued together report the first failure in the order given,
// whichever thread ran it, and every one has finished when the call returns.
TEST_F(FilesTest, SyncsIssuedTogetherReportTheFirstFailureInOrder) {
  std::vector<File> files;
  for (const char* name : {"a", "b", "c"}) {
    auto f = create_new_file(dir_ / name, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(as_bytes("data")));
    files.push_back(std::move(*f));
  }
  const int a = files[0].fd(), b = files[1].fd(), c = files[2].fd();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int pipe_end = pipe_fds[0];  // fdatasync refuses a pipe: EINVAL
  struct Case {
    std::vector<int> fds;
    int err;
  };
  const Case cases[] = {
      {{}, 0},
      {{a}, 0},
      {{a, b, c}, 0},
      {{a, -1, c}, EBADF},
      {{a, b, -1}, EBADF},
      {{pipe_end, -1, a}, EINVAL},
      {{a, b, pipe_end, -1}, EINVAL},
  };
  for (int round = 0; round < 50; ++round)
    for (const auto& c : cases) EXPECT_EQ(fdatasync_together(c.fds), c.err) << c.fds.size() << " fds";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(FilesTest, StaleTemporariesOfATargetAreFoundByTheirNameAndRemoved) {
  const fs::path target = dir_ / "snap";
  struct Case {
    const char* name;
    bool temp;
  };
  const Case cases[] = {
      {"snap.tmp.12.0.0123456789abcdef", true},
      {"snap.tmp.99999.7.ffffffffffffffff", true},
      {"snap.tmp.12.0.0123456789ABCDEF", false},   // upper-case digits
      {"snap.tmp.12.0123456789abcdef", false},     // no sequence
      {"snap.tmp.12.0.0123456789abcde", false},    // 15 digits
      {"snap.tmp.x.0.0123456789abcdef", false},    // no process id
      {"snapshot.tmp.12.0.0123456789abcdef", false},  // another target
      {"snap", false},
      {"snap.tmp.", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(write_file_atomic(dir_ / c.name, as_bytes("x")));
  ASSERT_TRUE(fs::create_directory(dir_ / "snap.tmp.5.1.00000000000000aa"));  // a directory: found, never removed
  const fs::path made = temp_sibling_path(target);
  ASSERT_TRUE(write_file_atomic(made, as_bytes("x")));

  std::vector<std::string> found;
  for (const auto& p : temp_siblings(target)) found.push_back(p.filename().string());
  std::vector<std::string> want = {"snap.tmp.12.0.0123456789abcdef", "snap.tmp.5.1.00000000000000aa",
                                   "snap.tmp.99999.7.ffffffffffffffff", made.filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  EXPECT_EQ(remove_stale_temp_files(target), 3u);
  std::vector<std::string> left = {"snap.tmp.5.1.00000000000000aa"};
  for (const auto& c : cases)
    if (!c.temp) left.push_back(c.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(), left);
}

TEST_F(FilesTest, ReplaceTellsWhetherItPublishedAndNamesTempFilesBesideTheTarget) {
  const fs::path target = dir_ / "snap";
  const fs::path temp = temp_sibling_path(target);
  // "<target>.tmp.<pid>.<sequence>.<16 hex digits>"
  const std::string prefix = target.string() + ".tmp." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(temp.string().rfind(prefix, 0), 0u) << temp;
  const std::string rest = temp.string().substr(prefix.size());
  const size_t dot = rest.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(rest.size() - dot - 1, 16u);
  EXPECT_NE(temp_sibling_path(target), temp);

  ASSERT_TRUE(replace_file_atomic(target, as_bytes("v1")));
  EXPECT_EQ(read_text(target), "v1");
  ASSERT_TRUE(fs::create_directory(dir_ / "occupied"));
  auto over_dir = replace_file_atomic(dir_ / "occupied", as_bytes("x"));
  ASSERT_FALSE(over_dir);
  EXPECT_FALSE(over_dir.error().published);
  EXPECT_EQ(entries(), (std::vector<std::string>{"occupied", "snap"}));
}

TEST_F(FilesTest, WriteFileAtomicallyMakesMissingParentsAndReportsFailuresAsText) {
  const fs::path target = dir_ / "a" / "b" / "lanvik.snapshot";
  auto first = write_file_atomically(target, as_bytes("one"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, AtomicWrite::Published);
  ASSERT_TRUE(write_file_atomically(target, as_bytes("two")));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(fs::directory_iterator(dir_ / "a" / "b")->path().filename(), "lanvik.snapshot");
  ASSERT_TRUE(fs::create_directory(dir_ / "occupied"));
  auto over_dir = write_file_atomically(dir_ / "occupied", as_bytes("x"));
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error(), "Is a directory (os error 21)");
  // A parent that is a file cannot be made.
  auto under_file = write_file_atomically(target / "x", as_bytes("x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "occupied"}));
}

TEST_F(FilesTest, OpenRegularNoFollowRefusesEverythingElse) {
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", as_bytes("abc")));
  fs::create_symlink(dir_ / "plain", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(fs::create_directory(dir_ / "sub"));
  struct Case {
    const char* name;
    const char* message;  // nullptr: opens
  };
  const Case cases[] = {
      {"plain", nullptr},
      {"link", "refusing symlink: inodes must be regular files"},
      {"fifo", "refusing non-regular file: inodes must be regular files"},  // and does not wait for a writer
      {"sub", "refusing non-regular file: inodes must be regular files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = open_regular_nofollow(dir_ / c.name, OpenAccess::Read);
    if (c.message == nullptr) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->read_to_end(2).value(), (std::vector<uint8_t>{'a', 'b'}));  // bounded
      EXPECT_EQ(f->read_to_end(100).value(), (std::vector<uint8_t>{'c'}));
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(f.error().display(), c.message);
  }
  EXPECT_EQ(open_regular_nofollow(dir_ / "absent", OpenAccess::Read).error().kind, IoError::Kind::NotFound);
}

TEST_F(FilesTest, ExclusiveLockBelongsToTheOpenFileDescription) {
  ASSERT_TRUE(write_file_atomic(dir_ / "lock", {}));
  auto a = open_regular_nofollow(dir_ / "lock", OpenAccess::ReadWrite);
  auto b = open_regular_nofollow(dir_ / "lock", OpenAccess::ReadWrite);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->try_lock_exclusive().value());
  EXPECT_TRUE(a->try_lock_exclusive().value());  // the holder may take it again
  EXPECT_FALSE(b->try_lock_exclusive().value());  // a second handle in the same process is refused
  ASSERT_TRUE(a->close());
  EXPECT_TRUE(b->try_lock_exclusive().value());  // closing released it
}

TEST_F(FilesTest, ReadFile) {
  auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);

  // Larger than one read chunk, every byte value.
  std::vector<uint8_t> big(200'003);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(write_file_atomic(dir_ / "big", big));
  EXPECT_EQ(read_file(dir_ / "big").value(), big);

  EXPECT_EQ(read_file(dir_).error().display(), "Is a directory (os error 21)");
}

TEST_F(FilesTest, CreateNewFileIsExclusiveAndNoFollow) {
  const fs::path p = dir_ / "new";
  {
    auto f = create_new_file(p, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(as_bytes("abc")));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->is_open());
  }
  EXPECT_EQ(read_text(p), "abc");
  EXPECT_EQ(create_new_file(p).error().kind, IoError::Kind::AlreadyExists);

  // A dangling symlink is not followed to create its target.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "dangling");
  auto through_link = create_new_file(dir_ / "dangling");
  ASSERT_FALSE(through_link);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  remove_file_ignoring_errors(p);
  EXPECT_FALSE(fs::exists(p));
  remove_file_ignoring_errors(p);  // already gone: no error to report

  EXPECT_TRUE(fsync_dir(dir_));
  EXPECT_EQ(fsync_dir(dir_ / "absent").error().kind, IoError::Kind::NotFound);
}

TEST_F(FilesTest, FileOwnsItsDescriptor) {
  auto f = create_new_file(dir_ / "owned");
  ASSERT_TRUE(f);
  const int fd = f->fd();
  File moved = std::move(*f);
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(moved.fd(), fd);
  { File sink = std::move(moved); }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the destructor
}

TEST_F(FilesTest, EnsureDirOwnerOnly) {
  const fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir_owner_only(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  ASSERT_TRUE(ensure_dir_owner_only(nested));  // idempotent

  const fs::path loose = dir_ / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0757), 0);
  ASSERT_TRUE(ensure_dir_owner_only(loose.string() + "/"));
  EXPECT_EQ(mode_of(loose), 0700u);

  // A symlink to a directory is refused and its target left alone.
  const fs::path target = dir_ / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_symlink(target, dir_ / "link");
  auto link = ensure_dir_owner_only(dir_ / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_code, ELOOP);
  EXPECT_EQ(mode_of(target), 0755u);

  ASSERT_TRUE(write_file_atomic(dir_ / "plain", as_bytes("x")));
  EXPECT_EQ(ensure_dir_owner_only(dir_ / "plain").error().os_code, ENOTDIR);
}

TEST_F(FilesTest, EnsureDirOwnerOnlyRefusesAnotherUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const fs::path theirs = dir_ / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  auto r = ensure_dir_owner_only(theirs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::PermissionDenied);
}

}  // namespace files_test
}  // namespace zor::platform
