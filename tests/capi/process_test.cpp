// What can only be seen from outside the process: the fatal path, the
// symbols libzor.so exports, and the C program driving a bus against a real
// redis-server.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capi/runtime.h"
#include "rt/runtime.h"
#include "support/redis_server.h"

extern char** environ;

namespace process_test {

zor::rt::Task<int> answer() { co_return 42; }

TEST(CapiFatalDeathTest, BlockingAreaCallInsideARuntimeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto runtime = zor::rt::Runtime::create({.worker_threads = 1});
        auto job = runtime->spawn_blocking([] { return zor::capi::block_on_area(zor::capi::Area::Mesh, answer()); });
        (void)runtime->block_on(job.join());
      },
      "^FATAL: mesh FFI called from inside a zor runtime context; aborting to avoid runtime-in-runtime panic across "
      "the FFI boundary\n");
}

TEST(CapiRuntime, AreaCallFromHostThreadRuns) {
  EXPECT_EQ(zor::capi::block_on_area(zor::capi::Area::Lanvik, answer()), 42);
}

// Runs `argv` and returns its exit status (-1 when it did not exit).
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CapiCProgram, DrivesABusAgainstRedis) {
  zor::testing::RedisServer redis;
  EXPECT_EQ(run({ZOR_TEST_BUS_C_PATH, redis.url()}), 0);
}

TEST(CapiLibrary, ExportsOnlyZorSymbols) {
  const std::string cmd = "nm -D --defined-only '" ZOR_TEST_LIBZOR_PATH "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    if (!name.empty()) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  for (const auto& n : names) EXPECT_EQ(n.rfind("zor_", 0), 0u) << "unexpected export " << n;
  for (const char* n :
       {"zor_version", "zor_free_string", "zor_free_bytes", "zor_init", "zor_ingest", "zor_ingest_batch",
        "zor_ingest_raw", "zor_ingest_raw_ex", "zor_ingest_raw_batch", "zor_poll", "zor_poll_ex",
        "zor_free_poll_result", "zor_flush", "zor_stats", "zor_stats_ex", "zor_num_shards", "zor_shutdown",
        "zor_redis_dedup_new", "zor_redis_dedup_free", "zor_shard_group_new", "zor_stream_id_from_label",
        "zor_predicate_evaluate", "zor_predicate_evaluate_with_trace", "zor_predicate_aggregate_debug_report",
        "zor_predicate_redact_metadata_keys", "zor_predicate_redact_trace_metadata_keys",
        "zor_predicate_to_where_header", "zor_mesh_new", "zor_mesh_free", "zor_mesh_start", "zor_mesh_shutdown",
        "zor_mesh_connect", "zor_mesh_accept", "zor_mesh_send", "zor_mesh_recv_shard", "zor_mesh_publish",
        "zor_mesh_register_channel", "zor_register_channel", "zor_mesh_traversal_stats_v2"})
    EXPECT_TRUE(names.count(n)) << "missing export " << n;
}

}  // namespace process_test
