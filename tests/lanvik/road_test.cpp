// The stores on real files and real processes: a persistent task store
// under concurrent writers, waits and a watch; writers killed at random
// moments; a checkpoint publisher killed mid-publication; the workflow's
// trigger chain and fan-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/hash.h"
#include "channel/name.h"
#include "lanvik/snapshot.h"
#include "lanvik/tasks.h"
#include "lanvik/trigger_engine.h"
#include "lanvik/workflow.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zor::lanvik {
namespace road_test {

namespace fs = std::filesystem;
constexpr uint64_t kOrigin = 0xAB;

// ---- an independent model of the task channel ----

struct Reader {
  std::span<const uint8_t> b;
  size_t pos = 0;
  bool ok = true;
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos >= b.size()) {
        ok = false;
        return 0;
      }
      const uint8_t byte = b[pos++];
      v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::string str() {
    const uint64_t n = varint();
    if (!ok || n > b.size() - pos) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(b.data() + pos), n);
    pos += n;
    return s;
  }
};

struct Model {
  std::map<uint64_t, Task> tasks;
  std::vector<uint64_t> own_header_seqs;  // in log order
};

Model model_of(const vopex::VopexFile& f) {
  Model m;
  for (const auto& e : f.read_range(0, f.next_seq())) {
    std::span<const uint8_t> p = e.payload;
    if (p.size() < 24) continue;
    std::vector<uint8_t> image(p.begin(), p.end());
    std::memset(image.data() + 2, 0, 2);
    std::memset(image.data() + 20, 0, 4);
    uint32_t stored;
    std::memcpy(&stored, p.data() + 20, 4);
    if (stored != static_cast<uint32_t>(xxh3_64(image))) continue;
    uint64_t origin, hseq;
    std::memcpy(&origin, p.data() + 4, 8);
    std::memcpy(&hseq, p.data() + 12, 8);
    if (origin == kOrigin) m.own_header_seqs.push_back(hseq);
    Reader r{p.subspan(24)};
    const uint64_t id = r.varint();
    switch (p[0]) {
      case 1: {
        auto title = r.str();
        const uint64_t now = r.varint();
        if (r.ok) m.tasks[id] = Task{id, title, TaskStatus::Pending, now, now};
        break;
      }
      case 2: {
        auto title = r.str();
        const uint64_t now = r.varint();
        if (r.ok && m.tasks.contains(id)) {
          m.tasks[id].title = title;
          m.tasks[id].updated_ns = now;
        }
        break;
      }
      case 3: {
        const uint64_t now = r.varint();
        if (r.ok && m.tasks.contains(id)) {
          m.tasks[id].status = TaskStatus::Completed;
          m.tasks[id].updated_ns = now;
        }
        break;
      }
      case 4:
        if (r.ok) m.tasks.erase(id);
        break;
    }
  }
  return m;
}

std::map<uint64_t, Task> state_of(const TasksAdapter& a) {
  std::map<uint64_t, Task> out;
  for (auto& t : a.list_tasks({})) out.emplace(t.id, t);
  return out;
}

// One mixed write: mostly creates and renames, some completes and deletes.
Result<uint64_t, LanvikError> mixed_write(const TasksAdapter& a, std::mt19937_64& rng, uint64_t now) {
  const uint64_t id = rng() % 2000;
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return a.create(id, (rng() % 3 == 0 ? "Weekly REPORT " : "task ") + std::to_string(id), now);
    case 4:
    case 5:
      return a.rename(id, "renamed report " + std::to_string(now), now);
    case 6:
    case 7:
      return a.complete(id, now);
    default:
      return a.remove(id);
  }
}

vopex::Vopex persistent_vopex(const fs::path& dir) {
  vopex::VopexOptions o;
  o.persistent_dir = dir;
  return vopex::Vopex(o);
}

// ---- children ----

// Writes mixed events for ever, acknowledging each returned seq on `fd`.
int child_writer(const char* dir, int fd) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  auto a = runtime->block_on(TasksAdapter::open(persistent_vopex(dir), kOrigin, true, runtime->handle()));
  if (!a) return 2;
  std::mt19937_64 rng(::getpid());
  for (uint64_t now = 1;; ++now) {
    auto s = mixed_write(*a, rng, now);
    if (!s) return 3;
    if (::write(fd, &*s, sizeof *s) != sizeof *s) return 4;
  }
}

std::vector<uint8_t> big_snapshot(uint8_t fill) {
  std::vector<uint8_t> body(1 << 20, fill);
  return wrap_snapshot(fill, body);
}

// Publishes two checkpoints in turn for ever, acknowledging each.
int child_publisher(const char* dir, int fd) {
  auto v = persistent_vopex(dir);
  vopex::VopexFileConfig c;
  c.persistent = true;
  for (uint64_t i = 0;; ++i) {
    auto bytes = big_snapshot(i % 2 == 0 ? 0x11 : 0x22);
    if (!publish_checkpoint(v, "lanvik/tasks", c, kOrigin, bytes)) return 2;
    if (::write(fd, &i, sizeof i) != sizeof i) return 3;
  }
}

int dispatch_child = [] {
  const char* mode = std::getenv("LANVIK_TEST_CHILD");
  if (!mode) return 0;
  const char* dir = std::getenv("LANVIK_DIR");
  const int fd = std::atoi(std::getenv("LANVIK_FD"));
  if (std::string(mode) == "writer") ::_exit(child_writer(dir, fd));
  if (std::string(mode) == "publisher") ::_exit(child_publisher(dir, fd));
  ::_exit(127);
}();

// Starts this test binary as a child in `mode`; returns its pid and the
// read end of its acknowledgement pipe.
std::pair<pid_t, int> spawn_child(const char* mode, const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("LANVIK_TEST_CHILD", mode, 1);
    ::setenv("LANVIK_DIR", dir.c_str(), 1);
    ::setenv("LANVIK_FD", std::to_string(fds[1]).c_str(), 1);
    ::execl("/proc/self/exe", "test_lanvik", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads `count` acknowledgements, then kills the child with SIGKILL.
bool kill_after(pid_t pid, int fd, uint64_t count) {
  uint64_t v;
  for (uint64_t i = 0; i < count; ++i) {
    if (::read(fd, &v, sizeof v) != sizeof v) break;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  return WIFSIGNALED(status);
}

TEST(LanvikRoad, PersistentTasksUnderConcurrentWritersWaitsAndAWatch) {
  testing::TempDir dir;
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto v = persistent_vopex(dir.path());
  auto a = *runtime->block_on(TasksAdapter::open(v, kOrigin, true, runtime->handle()));
  constexpr uint64_t kWrites = 100'000;

  TasksFilter f;
  f.status = TaskStatus::Pending;
  f.title_contains.emplace("report");
  f.order_by = OrderBy::CreatedDesc;
  f.limit = 10;
  auto watch = a.watch_tasks(f);

  std::vector<rt::JoinHandle<Result<void, TokenWaitError>>> waits;
  for (int i = 0; i < 1024; ++i) {
    waits.push_back(runtime->spawn(a.wait_for_token(WriteToken{kOrigin, kWrites - 1}, Duration::from_secs(600))));
  }
  ASSERT_TRUE(testing::wait_until([&] { return a.core()->counters().token_waits == 1024; }));
  auto refused = runtime->block_on(a.wait_for_token(WriteToken{kOrigin, 0}, Duration::from_secs(600)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TokenWaitError::Kind::QueueSaturated);

  std::atomic<uint64_t> now{1};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (uint64_t i = 0; i < kWrites / 4; ++i) ASSERT_TRUE(mixed_write(a, rng, now.fetch_add(1)));
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(runtime->block_on(a.wait_for_seq(kWrites - 1)));
  for (auto& w : waits) {
    auto r = runtime->block_on(w.join());
    ASSERT_TRUE(r && *r);
  }
  const Model m = model_of(*a.core()->file());
  EXPECT_EQ(state_of(a), m.tasks);
  EXPECT_EQ(a.core()->counters().fold_errors, 0u);

  // The watch's last list is the filter over the final state.
  const auto want = a.list_tasks(f);
  std::vector<Task> seen;
  ASSERT_TRUE(testing::wait_until([&] {
    auto t = rt::timeout(std::chrono::milliseconds(20), watch.next());
    if (auto r = runtime->block_on(std::move(t)); r && *r) seen = **r;
    return seen == want;
  }));
  a.close();
}

TEST(LanvikRoad, KilledWritersLoseNothingOnDiskAndKeepTheirNumbering) {
  testing::TempDir dir;
  std::mt19937_64 rng(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [pid, fd] = spawn_child("writer", dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kill_after(pid, fd, 1 + rng() % 400));
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    auto v = persistent_vopex(dir.path());
    auto a = runtime->block_on(TasksAdapter::open(v, kOrigin, true, runtime->handle()));
    ASSERT_TRUE(a) << a.error().display();
    const Model m = model_of(*a->core()->file());
    EXPECT_EQ(state_of(*a), m.tasks);
    ASSERT_FALSE(m.own_header_seqs.empty());
    EXPECT_TRUE(std::is_sorted(m.own_header_seqs.begin(), m.own_header_seqs.end()) &&
                std::adjacent_find(m.own_header_seqs.begin(), m.own_header_seqs.end()) == m.own_header_seqs.end())
        << "each reopen continues its origin's numbering";
    EXPECT_EQ(a->core()->next_origin_seq(), m.own_header_seqs.back() + 1);
    std::weak_ptr<TasksCore> weak = a->core();
    a = Err(LanvikError::adapter_closed());  // releases the files before the next child
    ASSERT_TRUE(testing::wait_until([&] { return weak.expired(); }));
  }
}

TEST(LanvikRoad, APublisherKilledMidwayLeavesOneWholeCheckpoint) {
  testing::TempDir dir;
  const fs::path path = checkpoint_path(dir.path(), "lanvik/tasks");
  std::mt19937_64 rng(std::random_device{}());
  const auto one = encode_checkpoint(kOrigin, big_snapshot(0x11));
  const auto two = encode_checkpoint(kOrigin, big_snapshot(0x22));
  for (int round = 0; round < 5; ++round) {
    auto [pid, fd] = spawn_child("publisher", dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kill_after(pid, fd, 1 + rng() % 8));
    auto got = *platform::read_file(path);
    EXPECT_TRUE(got == one || got == two) << "round " << round;
  }
  // What the killed publishers left beside the checkpoint (one more is
  // planted, so there is something to find) goes once the channel is open
  // again; the checkpoint stays.
  ASSERT_TRUE(platform::write_file_atomic(platform::temp_sibling_path(path), std::vector<uint8_t>(64, 0x33)));
  ASSERT_FALSE(platform::temp_siblings(path).empty());
  auto v = persistent_vopex(dir.path());
  vopex::VopexFileConfig c;
  c.persistent = true;
  auto loaded = load_checkpoint(v, "lanvik/tasks", c, kOrigin);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(platform::temp_siblings(path).empty());
  auto got = *platform::read_file(path);
  EXPECT_TRUE(got == one || got == two);
}

TEST(LanvikRoad, WorkflowTriggerChainFanOutAndSubtrees) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  vopex::Vopex v;
  auto wf = *runtime->block_on(WorkflowAdapter::open(v, kOrigin, false, runtime->handle()));
  auto settle = [&](Result<uint64_t, LanvikError> s) { ASSERT_TRUE(s && runtime->block_on(wf.wait_for_seq(*s))); };

  // A chain of 10,000 tasks, each submitted by the trigger of the one before.
  constexpr uint64_t kChain = 10'000;
  TriggerEngine engine(wf);
  for (uint64_t i = 0; i + 1 < kChain; ++i) engine.arm_after_task(i, TriggerAction{TriggerActionKind::Submit, i + 1});
  settle(wf.submit(0));
  for (uint64_t i = 0; i < kChain; ++i) {
    ASSERT_TRUE(wf.get(i)) << i;
    settle(wf.complete(i));
    for (const TriggerAction& act : engine.on_task_change(i)) {
      ASSERT_EQ(act.kind, TriggerActionKind::Submit);
      settle(wf.submit(act.id));
    }
  }
  EXPECT_EQ(engine.armed_count(), 0u);
  EXPECT_EQ(wf.status_counts().done, kChain);

  // 1,000 shards under parent 50,000, completed from 8 threads, joined from each.
  ShardGroup g{50'000, {}, 60'000};
  for (uint64_t i = 0; i < 1000; ++i) g.shards.push_back(100'000 + i);
  settle(wf.submit(50'000));
  settle(wf.fan_out(g));
  std::mutex join_mu;
  std::atomic<int> submitted{0}, already{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t last = 0;
      for (uint64_t i = t; i < 1000; i += 8) last = *wf.complete(100'000 + i);
      ASSERT_TRUE(runtime->block_on(wf.wait_for_seq(last)));
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::lock_guard lk(join_mu);  // joiners serialise themselves
      auto r = *wf.try_join(g);
      if (r.kind == JoinResult::Kind::Submitted) {
        ++submitted;
        ASSERT_TRUE(runtime->block_on(wf.wait_for_seq(r.seq)));
      } else if (r.kind == JoinResult::Kind::AlreadySubmitted) {
        ++already;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(submitted.load(), 1);
  EXPECT_EQ(already.load(), 7);
  EXPECT_EQ(wf.subtree(50'000).size(), 1002u);

  auto snap = *wf.snapshot();
  auto back = runtime->block_on(
      WorkflowAdapter::open_from_snapshot(vopex::Vopex(), kOrigin, snap.bytes, snap.last_seq, false, runtime->handle()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status_counts(), wf.status_counts());
  EXPECT_EQ(back->subtree(50'000), wf.subtree(50'000));

  settle(wf.remove(50'000));  // the parent takes its subtree with it
  EXPECT_EQ(wf.subtree(50'000), (std::vector<uint64_t>{50'000}));
  EXPECT_FALSE(wf.get(60'000));
  EXPECT_FALSE(wf.get(100'500));
  EXPECT_EQ(wf.status_counts().done, kChain);
}

}  // namespace road_test
}  // namespace zor::lanvik
