// A trigger-step writer killed at any point leaves every step whole or
// absent: the child runs a chain of steps (task i done, task i + 1
// submitted by its trigger) on a persistent workflow store, syncing after
// each, and reports each acknowledged step on a pipe; the parent kills it
// with SIGKILL and reopens the store.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "lanvik/trigger_engine.h"
#include "lanvik/workflow.h"
#include "rt/runtime.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace zor::lanvik {
namespace {

constexpr uint64_t kOrigin = 0xC4;
constexpr uint64_t kSteps = 3000;

vopex::Vopex persistent_vopex(const char* dir) {
  vopex::VopexOptions o;
  o.persistent_dir = dir;
  return vopex::Vopex(o);
}

int child_steps(const char* dir, int fd) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  auto wf = runtime->block_on(WorkflowAdapter::open(persistent_vopex(dir), kOrigin, true, runtime->handle()));
  if (!wf) return 2;
  TriggerEngine engine(*wf);
  for (uint64_t i = 0; i < kSteps; ++i) engine.arm_after_task(i, TriggerAction{TriggerActionKind::Submit, i + 1});
  if (!wf->submit(0) || !wf->core()->file()->sync()) return 3;
  for (uint64_t i = 0; i < kSteps; ++i) {
    auto s = engine.step(i, WorkflowStatus::Done);
    if (!s || s->fired.size() != 1) return 4;
    if (!wf->core()->file()->sync()) return 5;
    if (::write(fd, &i, sizeof i) != sizeof i) return 6;
  }
  for (;;) ::pause();
}

int dispatch_child = [] {
  const char* mode = std::getenv("LANVIK_TEST_CHILD");
  if (mode && std::string(mode) == "steps")
    ::_exit(child_steps(std::getenv("LANVIK_DIR"), std::atoi(std::getenv("LANVIK_FD"))));
  return 0;
}();

TEST(LanvikCrash, KilledTriggerStepsAreWholeOrAbsent) {
  testing::TempDir t;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("LANVIK_TEST_CHILD", "steps", 1);
    ::setenv("LANVIK_DIR", t.path().c_str(), 1);
    ::setenv("LANVIK_FD", std::to_string(fds[1]).c_str(), 1);
    ::execl("/proc/self/exe", "test_lanvik", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::mt19937_64 rng(std::random_device{}());
  const uint64_t target = 50 + rng() % (kSteps - 100);
  const auto [acked, any, status] = zor::testing::kill_child_at(fds[0], pid, target);
  ASSERT_TRUE(any) << "the child acknowledged nothing, status " << status;
  ASSERT_GE(acked, target) << "the child stopped early, status " << status;

  auto runtime = rt::Runtime::create({.worker_threads = 1});
  auto wf = runtime->block_on(WorkflowAdapter::open(persistent_vopex(t.path().c_str()), kOrigin, true,
                                                    runtime->handle()));
  ASSERT_TRUE(wf) << wf.error().display();
  // Task i is done exactly when task i + 1 exists: a step split by the
  // kill would show one without the other.
  uint64_t done = 0;
  for (uint64_t i = 0; i <= kSteps; ++i) {
    const auto task = wf->get(i);
    const auto next = wf->get(i + 1);
    const bool is_done = task && task->status == WorkflowStatus::Done;
    ASSERT_EQ(is_done, next.has_value()) << "step " << i << " is split";
    if (!is_done) {
      EXPECT_EQ(wf->status_counts().submitted, task ? 1u : 0u) << "tasks past the first unfinished step";
      break;
    }
    ++done;
  }
  EXPECT_GT(done, acked) << "an acknowledged step was lost";
  wf->close();
}

}  // namespace
}  // namespace zor::lanvik
