// Two event buses joined by the link: events ingested on one bus are read
// by the other bus's poll. Once inside one process, once across two (the
// second process runs this test binary's disabled echo case).
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "bus/event_bus.h"
#include "link_test_util.h"

extern char** environ;

namespace zor::bus {
namespace link_bus_test {

using namespace zor::bus::link_testing;

// A port that was free a moment ago (the responder must be given its port
// before it binds, since the bus builds the adapter itself).
uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

EventBusConfig bus_config(LinkConfig link) {
  EventBusConfig c;
  c.num_shards = 2;
  c.ring_buffer_capacity = 1 << 14;
  c.scaling = ScalingPolicy::with_max_shards(2);
  c.batch.adaptive = false;
  c.batch.min_size = 1;
  c.batch.max_size = 64;
  c.batch.max_delay = Duration::from_millis(2);
  c.adapter = AdapterConfig::zor(std::move(link));
  return c;
}

LinkConfig responder_on(uint16_t port) {
  LinkConfig c = base_config(LinkRole::Responder);
  c.bind_addr = loopback(port);
  return c;
}

LinkConfig initiator_to(uint16_t port) {
  LinkConfig c = base_config(LinkRole::Initiator, port);
  // The far side may still be starting: short attempts, many of them.
  c.handshake_timeout = Duration::from_millis(250);
  c.handshake_retries = 100;
  return c;
}

using BusResult = Result<std::shared_ptr<EventBus>, AdapterError>;

// Polls `bus` with a cursor until `n` events have been read (or the
// deadline passes); returns their payloads in order.
std::vector<std::string> read_events(rt::Runtime& rt, const std::shared_ptr<EventBus>& bus, size_t n) {
  std::vector<std::string> got;
  std::optional<std::string> cursor;
  wait_until([&] {
    PollRequest req;
    req.limit = 100;
    req.cursor = cursor;
    auto page = rt.block_on(bus->poll(req));
    EXPECT_TRUE(page) << page.error().display();
    if (!page) return true;
    for (const auto& e : page->events) got.push_back(e.raw.to_string());
    if (page->next_id) cursor = page->next_id;
    return got.size() >= n;
  });
  return got;
}

TEST(LinkBus, EventsIngestedOnOneBusArePolledOnTheOther) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
  const uint16_t port = free_udp_port();
  auto r_task = rt->spawn(EventBus::create(bus_config(responder_on(port))));
  auto i_task = rt->spawn(EventBus::create(bus_config(initiator_to(port))));
  auto responder_r = rt->block_on(r_task.join());
  auto initiator_r = rt->block_on(i_task.join());
  ASSERT_TRUE(responder_r && *responder_r) << (responder_r ? responder_r->error().display() : responder_r.error().text);
  ASSERT_TRUE(initiator_r && *initiator_r) << (initiator_r ? initiator_r->error().display() : initiator_r.error().text);
  auto responder = **responder_r;
  auto initiator = **initiator_r;
  EXPECT_EQ(responder->adapter()->name(), "zor");

  constexpr size_t kEvents = 500;
  for (size_t i = 0; i < kEvents; ++i) ASSERT_TRUE(initiator->ingest_raw(RawEvent::from_string("ev-" + std::to_string(i))));
  auto got = read_events(*rt, responder, kEvents);
  ASSERT_EQ(got.size(), kEvents);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), kEvents);  // each once
  EXPECT_TRUE(std::set<std::string>(got.begin(), got.end()).contains("ev-0"));
  EXPECT_TRUE(std::set<std::string>(got.begin(), got.end()).contains("ev-499"));

  ASSERT_TRUE(responder->ingest_raw(RawEvent::from_string("reply")));
  EXPECT_EQ(read_events(*rt, initiator, 1), (std::vector<std::string>{"reply"}));

  EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(initiator))));
  EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(responder))));
}

TEST(LinkBus, AnEventTooLargeForAPacketIsDroppedAndTheRestOfItsBatchIsDispatched) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
  const uint16_t port = free_udp_port();
  auto one_shard = [](LinkConfig link) {
    EventBusConfig c = bus_config(std::move(link));
    c.num_shards = 1;
    c.scaling = ScalingPolicy::with_max_shards(1);
    c.batch.max_delay = Duration::from_millis(50);  // the three events form one batch
    return c;
  };
  auto r_task = rt->spawn(EventBus::create(one_shard(responder_on(port))));
  auto i_task = rt->spawn(EventBus::create(one_shard(initiator_to(port))));
  auto responder_r = rt->block_on(r_task.join());
  auto initiator_r = rt->block_on(i_task.join());
  ASSERT_TRUE(responder_r && *responder_r);
  ASSERT_TRUE(initiator_r && *initiator_r);
  auto responder = **responder_r;
  auto initiator = **initiator_r;

  ASSERT_TRUE(initiator->ingest_raw(RawEvent::from_string("before")));
  ASSERT_TRUE(initiator->ingest_raw(RawEvent::from_string(std::string(wire::MAX_EVENT_LEN + 1, 'z'))));
  ASSERT_TRUE(initiator->ingest_raw(RawEvent::from_string("after")));
  // Flush waits until every ingested event is settled, dispatched or
  // dropped as undeliverable, and tells of the one dropped, once.
  auto flushed = rt->block_on(initiator->flush());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().lost_events, 1u);
  EXPECT_EQ(flushed.error().display(),
            "fatal error: 1 event lost since the last flush (dropped after failed delivery); last adapter error: "
            "serialization error: event of 8105 bytes does not fit one packet (largest event: 8104 bytes)");
  EXPECT_TRUE(rt->block_on(initiator->flush()));
  const BusStats s = initiator->stats();
  EXPECT_EQ(s.events_ingested, 3u);
  EXPECT_EQ(s.events_dispatched, 2u);
  EXPECT_EQ(s.events_dropped, 1u);
  EXPECT_EQ(read_events(*rt, responder, 2), (std::vector<std::string>{"before", "after"}));

  EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(initiator))));
  EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(responder))));
}

// ---- across two processes ------------------------------------------------

constexpr const char* kChildPortVar = "ZOR_LINK_CHILD_PORT";
constexpr const char* kChildCountVar = "ZOR_LINK_CHILD_COUNT";
constexpr const char* kEchoCase = "LinkBus.DISABLED_EchoResponderChildProcess";

// Run by the parent below in a process of its own: a responder bus that
// sends every event it receives back with an "echo:" prefix.
TEST(LinkBus, DISABLED_EchoResponderChildProcess) {
  const char* port = std::getenv(kChildPortVar);
  const char* count = std::getenv(kChildCountVar);
  if (!port || !count) GTEST_SKIP() << "run by LinkBus.EventsCrossTwoProcesses";
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  auto created = rt->block_on(EventBus::create(bus_config(responder_on(static_cast<uint16_t>(std::atoi(port))))));
  ASSERT_TRUE(created) << created.error().display();
  auto bus = *created;
  const size_t n = static_cast<size_t>(std::atoll(count));
  auto got = read_events(*rt, bus, n);
  ASSERT_EQ(got.size(), n);
  for (const auto& e : got) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string("echo:" + e)));
  EXPECT_TRUE(rt->block_on(bus->flush()));
  EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))));
}

TEST(LinkBus, EventsCrossTwoProcesses) {
  constexpr size_t kEvents = 50;
  const uint16_t port = free_udp_port();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildPortVar) + "=" + std::to_string(port));
  env_text.push_back(std::string(kChildCountVar) + "=" + std::to_string(kEvents));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + kEchoCase,
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  // The child's report goes to a file, shown only if the child fails.
  char log_path[] = "/tmp/zor-link-child-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(log_fd);
  ASSERT_EQ(spawned, 0);
  struct RemoveLog {
    const char* path;
    ~RemoveLog() { ::unlink(path); }
  } remove_log{log_path};

  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  auto created = rt->block_on(EventBus::create(bus_config(initiator_to(port))));
  ASSERT_TRUE(created) << created.error().display();
  auto bus = *created;
  for (size_t i = 0; i < kEvents; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string(std::to_string(i))));
  auto echoes = read_events(*rt, bus, kEvents);
  EXPECT_EQ(echoes.size(), kEvents);
  std::set<std::string> distinct(echoes.begin(), echoes.end());
  EXPECT_EQ(distinct.size(), kEvents);
  EXPECT_TRUE(distinct.contains("echo:0"));

  int status = -1;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::ifstream log(log_path);
    ADD_FAILURE() << "child status " << status << ", its output:\n" << std::string(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))));
}

}  // namespace link_bus_test
}  // namespace zor::bus
