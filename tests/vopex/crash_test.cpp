// A writer killed at a random acknowledged event loses nothing it
// acknowledged: the child appends mixed events (single and batched, a few
// of 3 MiB) under EveryN(1) and reports each acknowledged sequence on a
// pipe; the parent kills it with SIGKILL and reopens the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "support/killed_child.h"
#include "rt/runtime.h"
#include "vopex/disk_support.h"
#include "vopex/disk_segment.h"
#include "vopex/manager.h"

namespace zor::vopex {
namespace crash_test {

using test::read_bytes;
namespace fs = std::filesystem;

constexpr uint64_t kEvents = 5000;

std::string payload_of(uint64_t seq) {
  size_t len = seq % 1250 == 1249 ? (3u << 20) : static_cast<size_t>((seq * 7919) % 512);
  std::string p(len, '\0');
  for (size_t j = 0; j < len; ++j) p[j] = static_cast<char>((seq * 131 + j) & 0xFF);
  return p;
}

constexpr uint64_t kTailLagged = UINT64_MAX - 1;  // the tail ended with Lagged
constexpr uint64_t kTailEnded = UINT64_MAX;       // the tail ended with no error

int child_crash(const char* dir, int fd, int tail_fd) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  VopexOptions o;
  o.persistent_dir = dir;
  o.executor = runtime->executor();
  Vopex v(o);
  VopexFileConfig c;
  c.persistent = true;
  c.fsync = FsyncPolicy::every_n(1);
  auto f = *v.open_file(*channel::ChannelName::make("a/b/c"), c);
  // A tail from 0, opened before the first append, reports what it gets.
  std::thread([tail = f->tail(0), tail_fd]() mutable {
    while (auto it = tail.next()) {
      uint64_t v = std::holds_alternative<VopexEvent>(*it) ? std::get<VopexEvent>(*it).seq
                   : std::get<VopexError>(*it).kind == VopexError::Kind::Lagged ? kTailLagged
                                                                               : kTailEnded - 2;
      if (::write(tail_fd, &v, sizeof v) != sizeof v) return;
    }
    uint64_t end = kTailEnded;
    (void)::write(tail_fd, &end, sizeof end);
  }).detach();
  uint64_t seq = 0;
  for (uint64_t i = 0; seq < kEvents; ++i) {
    uint64_t last;
    if (i % 3 == 0) {
      std::vector<Bytes> batch;
      for (uint64_t k = 0; k < i % 5 + 1; ++k) batch.push_back(Bytes::from_string(payload_of(seq + k)));
      auto r = f->append_batch(batch);
      if (!r) return 2;
      last = **r + batch.size() - 1;
    } else {
      auto p = payload_of(seq);
      auto r = f->append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      if (!r) return 2;
      last = *r;
    }
    if (::write(fd, &last, sizeof last) != sizeof last) return 3;
    seq = last + 1;
  }
  for (;;) ::pause();
}

// The compaction crash: a log of kCompactEvents events, of which the
// oldest kCompactDrop are compacted away.
constexpr uint64_t kCompactEvents = 40;
constexpr uint64_t kCompactDrop = 15;

std::string compact_payload(uint64_t seq) {
  std::string p(seq % 7 == 3 ? 0 : 50 + seq * 37 % 300, '\0');
  for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>((seq * 17 + j * 3) & 0xFF);
  return p;
}

int kill_at_step = -1;

// Opens the log, arms the probe to kill this process after step
// `kill_at_step` of the generation switch, and compacts. Exits 0 when the
// compaction finished before that step came.
int child_compact(const char* dir, int step) {
  VopexOptions o;
  o.persistent_dir = dir;
  Vopex v(o);
  VopexFileConfig c;
  c.persistent = true;
  auto f = v.open_file(*channel::ChannelName::make("a/b/c"), c);
  if (!f) return 2;
  kill_at_step = step;
  generation_switch_probe = [](int s) {
    if (s == kill_at_step) ::kill(::getpid(), SIGKILL);
  };
  if (!(*f)->compact_to(kCompactDrop)) return 3;
  return 0;
}

int dispatch_child = [] {
  const char* mode = std::getenv("VOPEX_TEST_CHILD");
  if (mode && std::string(mode) == "crash") ::_exit(child_crash(std::getenv("VOPEX_DIR"), std::atoi(std::getenv("VOPEX_FD")), std::atoi(std::getenv("VOPEX_TAIL_FD"))));
  if (mode && std::string(mode) == "compact") ::_exit(child_compact(std::getenv("VOPEX_DIR"), std::atoi(std::getenv("VOPEX_STEP"))));
  return 0;
}();

TEST(VopexCrash, KilledWriterKeepsEveryAcknowledgedEvent) {
  test::TempDir t;
  int fds[2], tail_fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::pipe(tail_fds), 0);
  ASSERT_EQ(::fcntl(tail_fds[0], F_SETFL, O_NONBLOCK), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::close(tail_fds[0]);
    ::setenv("VOPEX_TAIL_FD", std::to_string(tail_fds[1]).c_str(), 1);
    ::setenv("VOPEX_TEST_CHILD", "crash", 1);
    ::setenv("VOPEX_DIR", t.path().c_str(), 1);
    ::setenv("VOPEX_FD", std::to_string(fds[1]).c_str(), 1);
    ::execl("/proc/self/exe", "test_vopex", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(tail_fds[1]);
  std::mt19937_64 rng(std::random_device{}());
  const uint64_t target = 100 + rng() % (kEvents - 200);
  const auto [acked, any, status] = zor::testing::kill_child_at(fds[0], pid, target);
  // The tail got events 0, 1, 2, ... with no gap, then at most its
  // terminal Lagged; it never ended silently (the kill cut it off live).
  std::vector<uint64_t> tail_items;
  for (uint64_t v; ::read(tail_fds[0], &v, sizeof v) == sizeof v;) tail_items.push_back(v);
  ::close(tail_fds[0]);
  for (size_t i = 0; i < tail_items.size(); ++i) {
    if (tail_items[i] == kTailLagged) {
      // Then only the end of the stream.
      EXPECT_TRUE(i + 1 == tail_items.size() || (i + 2 == tail_items.size() && tail_items[i + 1] == kTailEnded))
          << "items after the terminal Lagged";
      break;
    }
    ASSERT_EQ(tail_items[i], i) << "the tail skipped or repeated an event, or ended without saying why";
  }
  ASSERT_TRUE(any) << "the child acknowledged nothing";
  ASSERT_GE(acked, target) << "the child stopped early, status " << status;

  VopexOptions o;
  o.persistent_dir = t.path();
  Vopex v(o);
  VopexFileConfig c;
  c.persistent = true;
  auto f = v.open_file(*channel::ChannelName::make("a/b/c"), c);
  ASSERT_TRUE(f) << f.error().display();
  const uint64_t next = (*f)->next_seq();
  ASSERT_GT(next, acked);
  auto evs = (*f)->read_range(0, next);
  ASSERT_EQ(evs.size(), next) << "a gap or a damaged event";
  for (uint64_t s = 0; s < next; ++s) {
    ASSERT_EQ(evs[s].seq, s);
    ASSERT_EQ(evs[s].payload.view(), payload_of(s)) << "seq " << s;
  }
}

// A compaction killed after any of its steps leaves one whole generation:
// the old log whole until the manifest names the new generation, the
// compacted log from then on; never a mix, a gap or a lost sequence.
TEST(VopexCrash, CompactionKilledAtEachStepLeavesOneWholeGeneration) {
  const fs::path chan = fs::path("a") / "b" / "c";
  bool switched = false;  // a kill once left the new generation in force
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    test::TempDir t;
    {
      VopexOptions o;
      o.persistent_dir = t.path();
      Vopex v(o);
      VopexFileConfig c;
      c.persistent = true;
      auto f = *v.open_file(*channel::ChannelName::make("a/b/c"), c);
      for (uint64_t s = 0; s < kCompactEvents; ++s) {
        auto p = compact_payload(s);
        ASSERT_TRUE(f->append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
      }
      ASSERT_TRUE(f->close());
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VOPEX_TEST_CHILD", "compact", 1);
      ::setenv("VOPEX_DIR", t.path().c_str(), 1);
      ::setenv("VOPEX_STEP", std::to_string(step).c_str(), 1);
      ::execl("/proc/self/exe", "test_vopex", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the compaction failed";
      break;  // every step passed: the compaction completed
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // What the kill left: the manifest names a whole generation.
    const fs::path dir = t.path() / chan;
    auto m = read_bytes(dir / "manifest");
    auto named = decode_manifest(m);
    ASSERT_TRUE(named) << "the manifest is unreadable";
    ASSERT_TRUE(*named == 1 || *named == 2);
    ASSERT_TRUE(generation_complete(dir, *named));
    if (switched) {
      EXPECT_EQ(*named, 2u) << "the log went back to the old generation";
    }
    switched = *named == 2;

    VopexOptions o;
    o.persistent_dir = t.path();
    VopexFileConfig c;
    c.persistent = true;
    std::map<std::string, std::vector<uint8_t>> after_first;
    {
      Vopex v(o);
      auto f = v.open_file(*channel::ChannelName::make("a/b/c"), c);
      ASSERT_TRUE(f) << f.error().display();
      auto gens = list_generations(dir);
      ASSERT_TRUE(gens);
      EXPECT_EQ(*gens, std::vector<uint32_t>{*named}) << "stale generations left";
      ASSERT_EQ((*f)->next_seq(), kCompactEvents);
      const uint64_t first = *named == 2 ? kCompactDrop : 0;
      auto evs = (*f)->read_range(0, kCompactEvents);
      ASSERT_EQ(evs.size(), kCompactEvents - first);
      for (uint64_t i = 0; i < evs.size(); ++i) {
        ASSERT_EQ(evs[i].seq, first + i);
        ASSERT_EQ(evs[i].payload.view(), compact_payload(first + i)) << "seq " << first + i;
      }
      ASSERT_TRUE((*f)->close());
    }
    after_first = test::snapshot(t.path());
    {
      Vopex v(o);
      auto f = v.open_file(*channel::ChannelName::make("a/b/c"), c);
      ASSERT_TRUE(f) << f.error().display();
      ASSERT_TRUE((*f)->close());
    }
    EXPECT_EQ(test::snapshot(t.path()), after_first) << "a second open changed bytes";
  }
  EXPECT_TRUE(switched) << "no kill came after the manifest switch";
  EXPECT_GE(step, 17) << "fewer steps than the switch has";
}

}  // namespace crash_test
}  // namespace zor::vopex
