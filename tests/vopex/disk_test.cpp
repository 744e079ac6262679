#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>

#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rt/runtime.h"
#include "support/wait.h"
#include "vopex/disk_segment.h"
#include "vopex/manager.h"
#include "vopex/disk_support.h"

namespace zor::vopex {
namespace disk_test {

using test::read_bytes;
using test::snapshot;
using test::TempDir;
using test::write_bytes;
using test::write_raw_log;
namespace fs = std::filesystem;

channel::ChannelName chan(std::string_view s) { return *channel::ChannelName::make(s); }
std::span<const uint8_t> sp(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

VopexFileConfig persistent() {
  VopexFileConfig c;
  c.persistent = true;
  return c;
}

Vopex manager(const fs::path& dir) {
  VopexOptions o;
  o.persistent_dir = dir;
  return Vopex(o);
}

struct Retained {
  std::vector<uint64_t> seqs;
  std::vector<std::string> payloads;
  std::vector<uint64_t> timestamps;
  uint64_t next_seq = 0;
};
Retained retained(VopexFile& f) {
  Retained r;
  for (auto& e : f.read_range(0, UINT64_MAX)) {
    r.seqs.push_back(e.seq);
    r.payloads.push_back(e.payload.to_string());
  }
  r.timestamps = f.with_state([](FileState& s, uint64_t&) { return s.timestamps; });
  r.next_seq = f.next_seq();
  return r;
}

// --- child processes -------------------------------------------------------

// A child process runs one routine and exits: 10 = refused with Io,
// 11 = opened, 12 = another failure.
int child_lock(const char* dir) {
  auto v = manager(dir);
  auto f = v.open_file(chan("a/b/c"), persistent());
  if (f) return 11;
  return f.error().kind == VopexError::Kind::Io ? 10 : 12;
}

// Inside a 1 MiB tmpfs: fill it, then check the failed append left no
// trace and gave its sequence back. Prints ENOSPC-RAN first, ENOSPC-PASS
// when every check held.
int child_enospc(const char* dir) {
  std::printf("ENOSPC-RAN\n");
  std::fflush(stdout);
  std::string big(64 * 1024, 'x');
  uint64_t acked = 0;
  std::optional<VopexError> err;
  {
    auto v = manager(dir);
    auto f = *v.open_file(chan("full/disk"), persistent());
    for (int i = 0; i < 64; ++i) {
      auto r = f->append(sp(big));
      if (!r) {
        err = r.error();
        break;
      }
      acked = *r + 1;
    }
    if (!err || err->kind != VopexError::Kind::Io) return std::fprintf(stderr, "no Io error\n"), 1;
    if (f->next_seq() != acked) return std::fprintf(stderr, "next_seq moved\n"), 1;
    auto d = f->disk();
    if (d->dat_len() != acked * big.size() || d->idx_len() != acked * 20 || d->ts_len() != acked * 8)
      return std::fprintf(stderr, "lengths not cut back\n"), 1;
    // A batch that does not fit fails the same way.
    std::vector<Bytes> two{Bytes::copy_from(std::string_view(big)), Bytes::copy_from(std::string_view(big))};
    auto b = f->append_batch(two);
    if (b || b.error().kind != VopexError::Kind::Io || f->next_seq() != acked || d->dat_len() != acked * big.size())
      return std::fprintf(stderr, "batch not refused and cut back\n"), 1;
    auto small = f->append(sp("s"));
    if (small && *small != acked) return std::fprintf(stderr, "sequence not reused\n"), 1;
    if (small) {
      // The failed payload left memory too: the new one sits where "dat" has it.
      auto evs = f->read_range(acked, acked + 1);
      if (evs.size() != 1 || evs[0].payload_offset != acked * big.size() || evs[0].payload.view() != "s")
        return std::fprintf(stderr, "the failed payload stayed in memory\n"), 1;
      ++acked;
    }
  }
  auto v = manager(dir);
  auto f = *v.open_file(chan("full/disk"), persistent());
  if (f->next_seq() != acked || f->len() != acked) return std::fprintf(stderr, "reopen lost events\n"), 1;
  std::printf("ENOSPC-PASS %llu\n", static_cast<unsigned long long>(acked));
  return 0;
}

int dispatch_child = [] {
  const char* mode = std::getenv("VOPEX_TEST_CHILD");
  if (!mode) return 0;
  const char* dir = std::getenv("VOPEX_DIR");
  std::string m(mode);
  if (m == "lock") ::_exit(child_lock(dir));
  if (m == "enospc") {
    int rc = child_enospc(dir);
    std::fflush(stdout);
    ::_exit(rc);
  }
  return 0;
}();

int run_child(const char* mode, const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VOPEX_TEST_CHILD", mode, 1);
    ::setenv("VOPEX_DIR", dir.c_str(), 1);
    ::execl("/proc/self/exe", "test_vopex", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- tests -----------------------------------------------------------------

TEST(VopexDisk, FirstOpenCreatesTheLayout) {
  TempDir t;
  auto v = manager(t.path());
  auto f = *v.open_file(chan("a/b/c"), persistent());
  fs::path dir = t.path() / "a" / "b" / "c";
  EXPECT_EQ(read_bytes(dir / "manifest").size(), 16u);
  EXPECT_EQ(decode_manifest(read_bytes(dir / "manifest")), 1u);
  for (const char* n : {"idx", "dat", "ts"}) EXPECT_EQ(fs::file_size(dir / "v0000000001" / n), 0u);
  EXPECT_EQ(f->next_seq(), 0u);
}

TEST(VopexDisk, AppendsSurviveReopenAndCleanReopenChangesNothing) {
  TempDir t;
  {
    auto v = manager(t.path());
    auto f = *v.open_file(chan("a/b"), persistent());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(f->append(sp("event-" + std::to_string(i))));
    std::vector<Bytes> b = {Bytes::copy_from(std::string_view("b7")), Bytes::copy_from(std::string_view("")),
                            Bytes::copy_from(std::string_view("b9"))};
    ASSERT_EQ(*f->append_batch(b), 7u);
    ASSERT_TRUE(f->close());
  }
  fs::path g = t.path() / "a" / "b" / "v0000000001";
  EXPECT_EQ(fs::file_size(g / "idx"), 200u);
  EXPECT_EQ(fs::file_size(g / "ts"), 80u);
  auto before = snapshot(t.path());
  auto v = manager(t.path());
  auto f = *v.open_file(chan("a/b"), persistent());
  auto r = retained(*f);
  EXPECT_EQ(r.next_seq, 10u);
  ASSERT_EQ(r.payloads.size(), 10u);
  EXPECT_EQ(r.payloads[3], "event-3");
  EXPECT_EQ(r.payloads[9], "b9");
  EXPECT_EQ(snapshot(t.path()), before);
}

// Batches on both sides of one gathered write's reach (64 payloads), of
// payloads the segment copies (small, empty) and ones it keeps as handed
// over (>= 512 bytes): "dat" holds every payload back to back, in order,
// and a reopen reads each one back.
TEST(VopexDisk, BatchesOfMixedPayloadsLandInOrder) {
  TempDir t;
  std::vector<std::string> all;
  {
    auto v = manager(t.path());
    auto f = *v.open_file(chan("a/m"), persistent());
    for (size_t n : {1u, 63u, 64u, 65u, 200u}) {
      std::vector<Bytes> b;
      for (size_t i = 0; i < n; ++i) {
        const size_t k = all.size();
        const size_t len = k % 5 == 0 ? 0 : k % 3 == 0 ? 700 + k : 1 + k % 40;
        std::string p(len, '\0');
        for (size_t j = 0; j < len; ++j) p[j] = static_cast<char>('a' + (k * 7 + j) % 26);
        all.push_back(p);
        b.push_back(Bytes::copy_from(std::string_view(p)));
      }
      ASSERT_EQ(*f->append_batch(b), all.size() - n);
    }
    ASSERT_TRUE(f->close());
  }
  std::string joined;
  for (const auto& p : all) joined += p;
  auto dat = read_bytes(t.path() / "a" / "m" / "v0000000001" / "dat");
  EXPECT_EQ(std::string(dat.begin(), dat.end()), joined);
  auto v = manager(t.path());
  auto f = *v.open_file(chan("a/m"), persistent());
  EXPECT_EQ(retained(*f).payloads, all);
}

// Writers that append and sync at the same time share syncs: every sync
// returns success, none waits for ever, and a reopen finds every event.
TEST(VopexDisk, ConcurrentSyncsShareTheirWorkAndLoseNothing) {
  TempDir t;
  constexpr int kThreads = 4, kEach = 40;
  {
    auto v = manager(t.path());
    auto f = *v.open_file(chan("a/g"), persistent());
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          if (!f->append(sp("w" + std::to_string(w) + "-" + std::to_string(i)))) ++failed;
          if (!f->sync()) ++failed;
        }
      });
    }
    for (auto& th : writers) th.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(f->close());
  }
  auto v = manager(t.path());
  auto f = *v.open_file(chan("a/g"), persistent());
  auto r = retained(*f);
  EXPECT_EQ(r.next_seq, uint64_t{kThreads * kEach});
  std::sort(r.payloads.begin(), r.payloads.end());
  std::vector<std::string> want;
  for (int w = 0; w < kThreads; ++w)
    for (int i = 0; i < kEach; ++i) want.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r.payloads, want);
}

struct DamageCase {
  const char* name;
  std::vector<uint64_t> seqs;                           // as written
  std::function<void(const fs::path& gen_dir)> damage;  // applied to v0000000001
  std::vector<uint64_t> kept;
  bool same_timestamps = false;  // "ts" unusable: every entry stamped at the open
};

TEST(VopexDisk, DamagedFilesTable) {
  const std::vector<std::string> payloads = {"p0-aaaa", "p1-bbbb", "p2-cccc", "p3-dddd", "p4-eeee"};
  const std::vector<uint64_t> seqs = {0, 1, 2, 3, 4};
  auto truncate = [](const fs::path& p, uintmax_t n) { fs::resize_file(p, n); };
  const DamageCase cases[] = {
      {"intact", seqs, [](const fs::path&) {}, {0, 1, 2, 3, 4}},
      {"index cut at 45 bytes", seqs, [&](const fs::path& g) { truncate(g / "idx", 45); }, {0, 1}},
      {"data file +100 bytes", seqs,
       [](const fs::path& g) {
         auto d = read_bytes(g / "dat");
         d.resize(d.size() + 100, 0x5A);
         write_bytes(g / "dat", d);
       },
       {0, 1, 2, 3, 4}},
      {"bad middle record", seqs,
       [](const fs::path& g) {
         auto d = read_bytes(g / "dat");
         d[2 * 7 + 3] ^= 0xFF;
         write_bytes(g / "dat", d);
       },
       {0, 1, 3, 4}},
      {"sequences 1, 2, 3, 2, 5", {1, 2, 3, 2, 5}, [](const fs::path&) {}, {1, 2, 3}},
      {"last payload torn", seqs, [&](const fs::path& g) { truncate(g / "dat", 5 * 7 - 1); }, {0, 1, 2, 3}},
      {"timestamps short", seqs, [&](const fs::path& g) { truncate(g / "ts", 12); }, {0, 1, 2, 3, 4}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path dir = t.path() / "d" / "m";
    write_raw_log(dir, 1, c.seqs, payloads);
    c.damage(dir / "v0000000001");
    Retained first;
    {
      auto v = manager(t.path());
      auto f = v.open_file(chan("d/m"), persistent());
      ASSERT_TRUE(f) << f.error().display();
      first = retained(**f);
    }
    EXPECT_EQ(first.seqs, c.kept);
    for (size_t i = 0; i < first.seqs.size(); ++i) {
      size_t pos = std::find(c.seqs.begin(), c.seqs.end(), first.seqs[i]) - c.seqs.begin();
      EXPECT_EQ(first.payloads[i], payloads[pos]);
      if (c.same_timestamps) {
        EXPECT_EQ(first.timestamps[i], first.timestamps[0]);
      } else {
        EXPECT_EQ(first.timestamps[i], 1000 + pos);  // each record keeps its own
      }
    }
    EXPECT_EQ(first.next_seq, c.kept.back() + 1);
    // The files now hold exactly the kept log: a second open changes no byte.
    auto files = snapshot(t.path());
    {
      auto v = manager(t.path());
      auto f = *v.open_file(chan("d/m"), persistent());
      EXPECT_EQ(retained(*f).seqs, c.kept);
      EXPECT_EQ(retained(*f).timestamps, first.timestamps);
    }
    EXPECT_EQ(snapshot(t.path()), files);
    // What is appended after a repair survives the next open.
    {
      auto v = manager(t.path());
      auto f = *v.open_file(chan("d/m"), persistent());
      ASSERT_EQ(*f->append(sp("after")), c.kept.back() + 1);
    }
    auto v = manager(t.path());
    auto f = *v.open_file(chan("d/m"), persistent());
    auto want = c.kept;
    want.push_back(c.kept.back() + 1);
    auto again = retained(*f);
    EXPECT_EQ(again.seqs, want);
    EXPECT_EQ(again.payloads.back(), "after");
    uint32_t gen = *decode_manifest(read_bytes(dir / "manifest"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "manifest and one generation";
    EXPECT_TRUE(fs::is_directory(dir / generation_dir_name(gen)));
  }
}

TEST(VopexDisk, NothingRetainedCutsTheTimestamps) {
  TempDir t;
  fs::path dir = t.path() / "e";
  write_raw_log(dir, 1, {0}, {"zz"});
  fs::resize_file(dir / "v0000000001" / "dat", 0);  // the only record is torn
  {
    auto v = manager(t.path());
    auto f = *v.open_file(chan("e"), persistent());
    EXPECT_EQ(f->len(), 0u);
    ASSERT_TRUE(f->append(sp("new")));
  }
  EXPECT_EQ(fs::file_size(dir / "v0000000001" / "ts"), 8u);
  auto v = manager(t.path());
  auto f = *v.open_file(chan("e"), persistent());
  EXPECT_EQ(retained(*f).payloads, std::vector<std::string>{"new"});
}

TEST(VopexDisk, LegacyFlatFilesMoveIntoGenerationOne) {
  TempDir t;
  fs::path dir = t.path() / "old";
  write_raw_log(dir, 1, {4, 5}, {"l4", "l5"}, false);
  for (const char* n : {"idx", "dat", "ts"}) fs::rename(dir / "v0000000001" / n, dir / n);
  fs::remove(dir / "v0000000001");
  auto v = manager(t.path());
  auto f = *v.open_file(chan("old"), persistent());
  EXPECT_EQ(retained(*f).seqs, (std::vector<uint64_t>{4, 5}));
  EXPECT_FALSE(fs::exists(dir / "idx"));
  EXPECT_EQ(decode_manifest(read_bytes(dir / "manifest")), 1u);
}

TEST(VopexDisk, ManifestNamingAnIncompleteGenerationFallsBack) {
  TempDir t;
  fs::path dir = t.path() / "m";
  write_raw_log(dir, 3, {0, 1}, {"a", "b"});
  fs::create_directories(dir / "v0000000005");
  write_bytes(dir / "v0000000005" / "idx", {});
  auto m = encode_manifest(5);
  write_bytes(dir / "manifest", std::vector<uint8_t>(m.begin(), m.end()));
  auto v = manager(t.path());
  auto f = *v.open_file(chan("m"), persistent());
  EXPECT_EQ(f->len(), 2u);
  EXPECT_EQ(decode_manifest(read_bytes(dir / "manifest")), 3u);
  EXPECT_FALSE(fs::exists(dir / "v0000000005"));
}

TEST(VopexDisk, SecondOpenerIsRefusedUntilTheFirstLetsGo) {
  TempDir t;
  auto v1 = manager(t.path());
  auto f = *v1.open_file(chan("a/b/c"), persistent());
  auto v2 = manager(t.path());
  auto second = v2.open_file(chan("a/b/c"), persistent());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, VopexError::Kind::Io);
  EXPECT_EQ(run_child("lock", t.path()), 10);
  // The manager holds a persistent file weakly: once its holders let go,
  // its descriptors (and the lock) go too, and it reopens from disk.
  ASSERT_TRUE(f->append(sp("kept")));
  f.reset();
  EXPECT_EQ(v1.open_file_count(), 0u);
  EXPECT_EQ(run_child("lock", t.path()), 11);
  auto again = v2.open_file(chan("a/b/c"), persistent());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->next_seq(), 1u);
}

TEST(VopexDisk, OutOfSpaceCutsBackAndReusesTheSequence) {
  TempDir t;
  fs::path out = t.path() / "out", err = t.path() / "err", mnt = t.path() / "mnt";
  fs::create_directories(mnt);
  std::string cmd = "unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs \"$0\" && VOPEX_TEST_CHILD=enospc VOPEX_DIR=\"$0\" exec \"$1\"' '" +
                    mnt.string() + "' \"$(readlink -f /proc/" + std::to_string(::getpid()) + "/exe)\" >'" + out.string() +
                    "' 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string o = text(out);
  if (o.find("ENOSPC-RAN") == std::string::npos)
    GTEST_SKIP() << "a private 1 MiB tmpfs could not be mounted (unshare -rm refused): " << text(err);
  EXPECT_NE(o.find("ENOSPC-PASS"), std::string::npos) << o << text(err) << " rc " << rc;
}

}  // namespace disk_test
}  // namespace zor::vopex

namespace zor::vopex {
namespace disk_test {

TEST(VopexDisk, SyncTaskEndsOnCloseAndOnRelease) {
  test::TempDir t;
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  VopexOptions o;
  o.persistent_dir = t.path();
  o.executor = runtime->executor();
  Vopex v(o);
  VopexFileConfig c;
  c.persistent = true;
  c.fsync = FsyncPolicy::every_n(2);
  auto f = *v.open_file(chan("s/a"), c);
  EXPECT_EQ(v.sync_task_count(), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(sp("x")));
  EXPECT_EQ(f->disk()->appends_since_sync(), 1u);  // reset at 2 and at 4
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(testing::wait_until([&] { return v.sync_task_count() == 0; }));

  c.fsync = FsyncPolicy::interval(std::chrono::milliseconds(1));
  auto g = *v.open_file(chan("s/b"), c);
  ASSERT_TRUE(g->append(sp("y")));
  EXPECT_EQ(v.sync_task_count(), 1u);
  g.reset();  // released without close: the task stops and lets the directory go
  EXPECT_TRUE(testing::wait_until([&] { return v.sync_task_count() == 0; }));
  auto again = v.open_file(chan("s/b"), c);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->next_seq(), 1u);

  // Policies without a task start none.
  for (auto p : {FsyncPolicy::never(), FsyncPolicy::interval(std::chrono::nanoseconds(0)),
                 FsyncPolicy::interval_or_bytes(std::chrono::nanoseconds(0), 0)}) {
    c.fsync = p;
    auto h = *v.open_file(chan("s/none"), c);
    EXPECT_EQ(v.sync_task_count(), 1u);
  }
}

}  // namespace disk_test
}  // namespace zor::vopex

namespace zor::vopex {
namespace disk_test {

// The descriptor this process holds on `path`, or -1.
int fd_of(const fs::path& path) {
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST(VopexDisk, FailedCutBackPoisonsUntilReopened) {
  TempDir t;
  auto v = manager(t.path());
  auto f = *v.open_file(chan("p"), persistent());
  ASSERT_TRUE(f->append(sp("before")));
  // Put a read-only description under the "dat" handle: the next write fails
  // and so does cutting the file back through it.
  fs::path dat = fs::canonical(t.path() / "p" / "v0000000001" / "dat");
  int fd = fd_of(dat);
  ASSERT_GE(fd, 0);
  int ro = ::open(dat.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(ro, fd), fd);
  ::close(ro);
  auto r = f->append(sp("fails"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VopexError::Kind::Io);
  EXPECT_TRUE(f->disk()->poisoned());
  EXPECT_EQ(f->append(sp("refused")).error(), VopexError::io(kPoisonedText));
  EXPECT_EQ(f->next_seq(), 1u);
  auto evs = f->read_range(0, 10);  // reads keep working
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload.view(), "before");
  f.reset();
  auto again = *v.open_file(chan("p"), persistent());
  EXPECT_EQ(again->next_seq(), 1u);
  EXPECT_EQ(*again->append(sp("after")), 1u);
}

}  // namespace disk_test
}  // namespace zor::vopex
