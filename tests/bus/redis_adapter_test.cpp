#include "bus/redis_adapter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "support/redis_server.h"

namespace zor::bus {
namespace redis_adapter_test {

using redis::Value;
using K = AdapterError::Kind;

BufferedEvent event(std::string payload, uint64_t ts, uint16_t shard) {
  return BufferedEvent{Bytes::from_string(std::move(payload)), ts, shard};
}

std::shared_ptr<const Batch> batch_of(std::vector<BufferedEvent> events, uint16_t shard, uint64_t seq = 0,
                                      uint64_t nonce = 1) {
  auto b = std::make_shared<Batch>();
  b->events = std::move(events);
  b->shard_id = shard;
  b->sequence_start = seq;
  b->producer_nonce = nonce;
  return b;
}

class RedisAdapterTest : public ::testing::Test {
 protected:
  // A timed operation runs as its task.
  template <class T>
  auto run(rt::Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  std::shared_ptr<RedisAdapter> make(RedisConfig cfg = {}) {
    if (cfg.url.empty()) cfg.url = server_.url();
    auto a = RedisAdapter::create(cfg);
    if (!a) throw std::runtime_error(a.error().display());
    return *a;
  }

  std::shared_ptr<RedisAdapter> make_ready(RedisConfig cfg = {}) {
    auto a = make(std::move(cfg));
    auto r = run(a->init());
    if (!r) throw std::runtime_error(r.error().display());
    return a;
  }

  // The server's own view, through a separate connection.
  Value peek(std::vector<std::string> args) {
    if (!peek_) {
      auto c = run(redis::Connection::open(redis::ConnectionInfo::parse(server_.url()).value()));
      if (!c) throw std::runtime_error(c.error().display());
      peek_.emplace(std::move(*c));
    }
    auto r = run(peek_->command(std::move(args)));
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }

  // Appends an entry with the given field/value pairs; returns its id.
  std::string xadd(const std::string& key, std::vector<std::string> fields) {
    std::vector<std::string> cmd = {"XADD", key, "*"};
    for (auto& f : fields) cmd.push_back(std::move(f));
    return peek(std::move(cmd)).text;
  }

  ShardPollResult poll(RedisAdapter& a, uint16_t shard, std::optional<std::string> from, uint64_t limit) {
    auto r = run(a.poll_shard(shard, std::move(from), limit));
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }

  zor::testing::RedisServer server_;
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 4});
  std::optional<redis::Connection> peek_;
};

TEST_F(RedisAdapterTest, BeforeInitOnlyEmptyBatchesFlushAndShutdownSucceed) {
  // Nothing listens on this port: none of these may try to connect.
  RedisConfig cfg;
  cfg.url = "redis://127.0.0.1:1";
  auto a = make(cfg);
  EXPECT_EQ(a->name(), "redis");
  EXPECT_TRUE(run(a->on_batch(batch_of({}, 0))).has_value());
  auto b = run(a->on_batch(batch_of({event("1", 1, 0)}, 0)));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(), "adapter is shut down");
  auto p = run(a->poll_shard(0, std::nullopt, 10));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, K::ShutDown);
  EXPECT_FALSE(run(a->is_healthy()));
  EXPECT_TRUE(run(a->flush()).has_value());
  EXPECT_TRUE(run(a->shutdown()).has_value());
}

TEST_F(RedisAdapterTest, CreateAndInitFailuresAreConnectionErrors) {
  RedisConfig bad;
  bad.url = "http://:pw-secret@h/0";
  auto a = make_redis_adapter(bad);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, K::Connection);
  EXPECT_EQ(a.error().display(), "connection error: invalid redis URL: unsupported scheme \"http\", expected \"redis\"");

  RedisConfig down;
  down.url = server_.url();
  auto adapter = make(down);
  server_.stop();
  auto r = run(adapter->init());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "connection error: Connection refused (os error 111)");
  EXPECT_FALSE(run(adapter->is_healthy()));
}

TEST_F(RedisAdapterTest, BatchIsStoredAsOneEntryPerEventAndReadBack) {
  auto a = make_ready();
  auto b = batch_of({event(R"({"a":1})", 42, 7), event("[1,2]", 43, 7), event(R"("x")", 44, 7)}, 7, 1000, 255);
  ASSERT_TRUE(run(a->on_batch(b)).has_value());

  auto stored = peek({"XRANGE", "zor:shard:7", "-", "+"});
  ASSERT_EQ(stored.elements.size(), 3u);
  const char* records[] = {R"({"r":{"a":1},"t":42,"s":7})", R"({"r":[1,2],"t":43,"s":7})", R"({"r":"x","t":44,"s":7})"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& fields = stored.elements[i].elements[1].elements;
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], Value::bulk("d"));
    EXPECT_EQ(fields[1], Value::bulk(records[i]));
    EXPECT_EQ(fields[2], Value::bulk("dedup_id"));
    EXPECT_EQ(fields[3], Value::bulk("ff:7:1000:" + std::to_string(i)));
  }

  auto got = poll(*a, 7, std::nullopt, 10);
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(got.events[0].raw.view(), R"({"a":1})");
  EXPECT_EQ(got.events[0].insertion_ts, 42u);
  EXPECT_EQ(got.events[0].shard_id, 7);
  EXPECT_EQ(got.events[0].dedup_id, "ff:7:1000:0");
  EXPECT_EQ(got.events[0].id, stored.elements[0].elements[0].text);
  EXPECT_EQ(got.events[2].raw.view(), R"("x")");
  EXPECT_EQ(got.next_id, stored.elements[2].elements[0].text);
  EXPECT_FALSE(got.has_more);
  EXPECT_EQ(got.skipped, 0u);

  auto after = poll(*a, 7, got.next_id, 10);
  EXPECT_TRUE(after.events.empty());
  EXPECT_FALSE(after.next_id.has_value());
  EXPECT_FALSE(after.has_more);

  // A retry of the same batch names its events the same way.
  ASSERT_TRUE(run(a->on_batch(b)).has_value());
  auto again = poll(*a, 7, got.next_id, 10);
  ASSERT_EQ(again.events.size(), 3u);
  EXPECT_EQ(again.events[1].dedup_id, "ff:7:1000:1");
}

TEST_F(RedisAdapterTest, Resp3ConnectionStoresAndReadsTheSame) {
  RedisConfig cfg;
  cfg.url = server_.url() + "?protocol=resp3";
  auto a = make_ready(cfg);
  ASSERT_TRUE(run(a->on_batch(batch_of({event(R"({"k":[true,null]})", 11, 6)}, 6, 0, 16))).has_value());
  auto got = poll(*a, 6, std::nullopt, 5);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].raw.view(), R"({"k":[true,null]})");
  EXPECT_EQ(got.events[0].dedup_id, "10:6:0:0");
  EXPECT_EQ(got.events[0].insertion_ts, 11u);
}

TEST_F(RedisAdapterTest, PayloadsThatAreNotOneJsonValueRoundTripThroughBase64) {
  auto a = make_ready();
  std::vector<std::string> payloads = {"not json", "", R"({"a":1} trailing)", std::string("\xff\x00\xfe", 3),
                                       R"({"a":1}{"b":2})", "[1,", "\"bad \xc3\x28 utf8\""};
  std::vector<BufferedEvent> events;
  for (auto& p : payloads) events.push_back(event(p, 5, 2));
  ASSERT_TRUE(run(a->on_batch(batch_of(std::move(events), 2))).has_value());

  auto stored = peek({"XRANGE", "zor:shard:2", "-", "+"});
  ASSERT_EQ(stored.elements.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(stored.elements[i].elements[1].elements[1].text,
              "{\"b\":\"" + base64_encode(payloads[i]) + "\",\"t\":5,\"s\":2}");
  }
  auto got = poll(*a, 2, std::nullopt, 100);
  ASSERT_EQ(got.events.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(got.events[i].raw.to_string(), payloads[i]) << i;
  EXPECT_EQ(got.skipped, 0u);
}

TEST_F(RedisAdapterTest, BatchEncodesAsOneMultiExecPipelineWithTrimmingOnlyWhenConfigured) {
  auto b = batch_of({event("{}", 9, 4), event("a b", 10, 4)}, 4, 3, 0x1a);

  // The whole pipeline as it goes on the wire: MULTI, one XADD per event
  // (the second payload is not JSON, so its record carries base64), EXEC.
  redis::Transaction tx;
  append_redis_xadds(tx.commands(), *b, "zor:shard:4", 1000);
  EXPECT_EQ(tx.queued(), 2u);
  EXPECT_EQ(std::move(tx).finish(),
            "*1\r\n$5\r\nMULTI\r\n"
            "*10\r\n$4\r\nXADD\r\n$11\r\nzor:shard:4\r\n$6\r\nMAXLEN\r\n$1\r\n~\r\n$4\r\n1000\r\n"
            "$1\r\n*\r\n$1\r\nd\r\n$20\r\n{\"r\":{},\"t\":9,\"s\":4}\r\n$8\r\ndedup_id\r\n$8\r\n1a:4:3:0\r\n"
            "*10\r\n$4\r\nXADD\r\n$11\r\nzor:shard:4\r\n$6\r\nMAXLEN\r\n$1\r\n~\r\n$4\r\n1000\r\n"
            "$1\r\n*\r\n$1\r\nd\r\n$25\r\n{\"b\":\"YSBi\",\"t\":10,\"s\":4}\r\n$8\r\ndedup_id\r\n$8\r\n1a:4:3:1\r\n"
            "*1\r\n$4\r\nEXEC\r\n");

  redis::CommandBuffer plain;
  append_redis_xadds(plain, *batch_of({event("{}", 9, 4)}, 4, 3, 0x1a), "zor:shard:4", std::nullopt);
  EXPECT_EQ(plain.bytes(),
            "*7\r\n$4\r\nXADD\r\n$11\r\nzor:shard:4\r\n$1\r\n*\r\n$1\r\nd\r\n$20\r\n{\"r\":{},\"t\":9,\"s\":4}\r\n"
            "$8\r\ndedup_id\r\n$8\r\n1a:4:3:0\r\n");

  // The server takes the trimming form; a small bound keeps the stream short.
  RedisConfig small;
  small.max_stream_len = 1;
  auto a = make_ready(small);
  std::vector<BufferedEvent> many;
  for (int i = 0; i < 500; ++i) many.push_back(event(std::to_string(i), i, 4));
  ASSERT_TRUE(run(a->on_batch(batch_of(std::move(many), 4))).has_value());
  EXPECT_LT(peek({"XLEN", "zor:shard:4"}).integer, 500);
}

TEST_F(RedisAdapterTest, ReaderAcceptsBothRecordShapesAndSkipsUnreadableOnes) {
  auto a = make_ready();
  struct Case {
    std::string record;
    const char* raw;  // nullptr: skipped
  } cases[] = {
      {R"({"r":{"a":1},"t":42,"s":7})", R"({"a":1})"},
      {R"([{"a":1},42,7])", R"({"a":1})"},
      {R"( { "s" : 7 , "x" : [1,{"y":2}], "t":42, "r" : [1, 2] } )", "[1, 2]"},
      {R"({"b":"aGk=","t":42,"s":7})", "hi"},
      {R"({"r":1,"t":42})", nullptr},                 // no s
      {R"({"r":1,"s":7})", nullptr},                  // no t
      {R"({"t":42,"s":7})", nullptr},                 // no r
      {R"({"r":1,"t":42,"s":65536})", nullptr},       // s above 65535
      {R"({"r":1,"r":2,"t":42,"s":7})", nullptr},     // repeated member
      {R"({"r":1,"t":-1,"s":7})", nullptr},           // negative t
      {R"({"r":1,"t":4.0,"s":7})", nullptr},          // fractional t
      {R"({"r":1,"t":"42","s":7})", nullptr},         // t as text
      {R"({"r":1,"t":42,"s":7} x)", nullptr},         // trailing text
      {R"({"r":1,"t":42,"s":7,})", nullptr},          // trailing comma
      {R"([1,42])", nullptr},                         // short array
      {R"([1,42,7,8])", nullptr},                     // long array
      {R"({"r":tru,"t":42,"s":7})", nullptr},         // invalid JSON in r
      {R"({"b":"a G","t":42,"s":7})", nullptr},       // invalid base64
      {R"({"r":1,"b":"aGk=","t":42,"s":7})", nullptr},  // both forms
      {R"("just text")", nullptr},
  };
  for (const auto& c : cases) xadd("zor:shard:7", {"d", c.record, "dedup_id", "x"});
  auto got = poll(*a, 7, std::nullopt, 100);
  size_t want_events = 0;
  for (const auto& c : cases) want_events += c.raw != nullptr;
  ASSERT_EQ(got.events.size(), want_events);
  EXPECT_EQ(got.skipped, std::size(cases) - want_events);
  size_t e = 0;
  for (const auto& c : cases) {
    if (!c.raw) continue;
    EXPECT_EQ(got.events[e].raw.view(), c.raw) << c.record;
    EXPECT_EQ(got.events[e].insertion_ts, 42u);
    EXPECT_EQ(got.events[e].shard_id, 7);
    ++e;
  }
  EXPECT_TRUE(got.next_id.has_value());
  EXPECT_FALSE(got.has_more);
}

TEST_F(RedisAdapterTest, EntriesWithoutRecordAreConsumedAndCounted) {
  auto a = make_ready();
  std::string first = xadd("zor:shard:1", {"d", R"({"r":1,"t":1,"s":1})", "dedup_id", "a"});
  std::string second = xadd("zor:shard:1", {"other", "x"});
  std::string third = xadd("zor:shard:1", {"dedup_id", "c", "d", R"({"r":3,"t":3,"s":1})"});
  std::string fourth = xadd("zor:shard:1", {"d", R"({"r":4,"t":4,"s":1})"});
  (void)fourth;

  // Three entries after the position, limit 2, the second without "d".
  auto got = poll(*a, 1, first, 2);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].id, third);
  EXPECT_EQ(got.events[0].dedup_id, "c");
  EXPECT_EQ(got.next_id, third);
  EXPECT_TRUE(got.has_more);
  EXPECT_EQ(got.skipped, 1u);

  auto last = poll(*a, 1, third, 10);
  ASSERT_EQ(last.events.size(), 1u);
  EXPECT_FALSE(last.events[0].dedup_id.has_value());
  EXPECT_FALSE(last.has_more);
}

TEST_F(RedisAdapterTest, LimitZeroAndMissingStream) {
  auto a = make_ready();
  auto none = poll(*a, 9, std::nullopt, 10);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.next_id.has_value());
  EXPECT_FALSE(none.has_more);

  std::string id = xadd("zor:shard:9", {"d", R"({"r":1,"t":1,"s":9})"});
  auto zero = poll(*a, 9, std::nullopt, 0);
  EXPECT_TRUE(zero.events.empty());
  EXPECT_FALSE(zero.next_id.has_value());
  EXPECT_TRUE(zero.has_more);
  auto zero_after = poll(*a, 9, id, 0);
  EXPECT_FALSE(zero_after.has_more);
}

TEST_F(RedisAdapterTest, RejectedPositionIsTransientWithTheServerText) {
  auto a = make_ready();
  xadd("zor:shard:0", {"d", R"({"r":1,"t":1,"s":0})"});
  auto r = run(a->poll_shard(0, std::string("not-an-id"), 10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Transient);
  EXPECT_EQ(r.error().display(), "transient error: ERR Invalid stream ID specified as stream command argument");
}

TEST_F(RedisAdapterTest, StreamKeysUsePrefixAndAreCachedOnce) {
  RedisConfig custom;
  custom.prefix = "";
  auto bare = make_ready(custom);
  ASSERT_TRUE(run(bare->on_batch(batch_of({event("1", 1, 3)}, 3))).has_value());
  EXPECT_EQ(peek({"XLEN", ":shard:3"}).integer, 1);

  auto a = make_ready();
  std::vector<rt::JoinHandle<Result<ShardPollResult, AdapterError>>> polls;
  for (int i = 0; i < 64; ++i) polls.push_back(runtime_->spawn(a->poll_shard(3, std::nullopt, 5)));
  for (auto& p : polls) {
    auto r = run(p.join());
    ASSERT_TRUE(r.has_value() && r->has_value());
  }
  EXPECT_EQ(a->cached_stream_keys(), 1u);
  EXPECT_EQ(a->stream_key(3).get(), a->stream_key(3).get());
  EXPECT_EQ(*a->stream_key(65535), "zor:shard:65535");
}

TEST_F(RedisAdapterTest, BatchFailuresAreClassified) {
  auto a = make_ready();
  peek({"SET", "zor:shard:5", "not a stream"});
  auto wrongtype = run(a->on_batch(batch_of({event("1", 1, 5)}, 5)));
  ASSERT_FALSE(wrongtype.has_value());
  EXPECT_EQ(wrongtype.error().kind, K::Fatal);
  EXPECT_EQ(wrongtype.error().display().rfind("fatal error: WRONGTYPE ", 0), 0u) << wrongtype.error().display();

  using RK = redis::RedisError::Kind;
  struct Case {
    redis::RedisError error;
    K kind;
  } cases[] = {
      {redis::RedisError::io("Connection reset by peer (os error 104)"), K::Transient},
      {redis::RedisError::no_connection("no connection to slot 12"), K::Transient},
      {redis::RedisError::server("LOADING Redis is loading the dataset in memory"), K::Transient},
      {redis::RedisError::server("BUSY Redis is busy running a script"), K::Transient},
      {redis::RedisError::server("BUSYGROUP Consumer Group name already exists"), K::Transient},
      {redis::RedisError::server("TRYAGAIN Multiple keys request during rehashing"), K::Transient},
      {redis::RedisError::server("MASTERDOWN Link with MASTER is down"), K::Transient},
      {redis::RedisError::server("MOVED 3999 127.0.0.1:6381"), K::Transient},
      {redis::RedisError::server("ASK 3999 127.0.0.1:6381"), K::Transient},
      {redis::RedisError::server("READONLY You can't write against a read only replica."), K::Transient},
      {redis::RedisError::server("CLUSTERDOWN The cluster is down"), K::Transient},
      {redis::RedisError::server("NOREPLICAS Not enough good replicas to write."), K::Transient},
      {redis::RedisError::server("ERR syntax error"), K::Fatal},
      {redis::RedisError::server("EXECABORT Transaction discarded because of previous errors."), K::Fatal},
      {redis::RedisError::server("NOTBUSY No scripts in execution right now."), K::Fatal},
      {redis::RedisError::server("NOPERM this user has no permissions"), K::Fatal},
      {redis::RedisError::server("WRONGPASS invalid username-password pair"), K::Fatal},
      {redis::RedisError::protocol("Invalid response when parsing multi response"), K::Fatal},
      {redis::RedisError::client("empty command"), K::Fatal},
  };
  for (const auto& c : cases) {
    auto e = classify_redis_batch_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.display();
    EXPECT_EQ(e.message, c.error.display());
  }
  (void)RK::Io;
}

TEST_F(RedisAdapterTest, TimeoutsAreTransient) {
  RedisConfig cfg;
  cfg.command_timeout = Duration::from_millis(100);
  auto a = make_ready(cfg);
  // A paused server holds every command until the pause ends (it cannot be
  // lifted early in this mode), far beyond the 100 ms limit.
  EXPECT_EQ(server_.command_line({"CLIENT", "PAUSE", "5000", "ALL"}), "+OK");
  auto b = run(a->on_batch(batch_of({event("1", 1, 0)}, 0)));
  auto p = run(a->poll_shard(0, std::nullopt, 10));
  bool healthy = run(a->is_healthy());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(), "transient error: Redis command timeout");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().display(), "transient error: Redis XRANGE timeout");
  EXPECT_FALSE(healthy);
  // Once the pause is over, the late replies are discarded and each call gets
  // its own reply again.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto later = run(a->poll_shard(0, std::nullopt, 10));
    if (later) {
      // The timed-out batch was still applied by the server once it resumed.
      ASSERT_EQ(later->events.size(), 1u);
      EXPECT_EQ(later->events[0].raw.view(), "1");
      break;
    }
    ASSERT_EQ(later.error().display(), "transient error: Redis XRANGE timeout");
    ASSERT_LT(std::chrono::steady_clock::now(), until);
  }
  EXPECT_TRUE(run(a->is_healthy()));
}

TEST_F(RedisAdapterTest, HealthShutdownAndReinit) {
  auto a = make_ready();
  EXPECT_TRUE(run(a->is_healthy()));
  EXPECT_TRUE(run(a->init()).has_value());  // already initialised: nothing happens
  ASSERT_TRUE(run(a->shutdown()).has_value());
  EXPECT_FALSE(run(a->is_healthy()));
  auto b = run(a->on_batch(batch_of({event("1", 1, 0)}, 0)));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, K::ShutDown);
  ASSERT_TRUE(run(a->init()).has_value());
  EXPECT_TRUE(run(a->on_batch(batch_of({event("1", 1, 0)}, 0))).has_value());
}

TEST_F(RedisAdapterTest, LostServerMakesBatchesTransientUntilItReturns) {
  auto a = make_ready();
  server_.stop();
  auto r = run(a->on_batch(batch_of({event("1", 1, 0)}, 0)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Transient) << r.error().display();
  EXPECT_FALSE(run(a->is_healthy()));
  server_.restart();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto again = run(a->on_batch(batch_of({event("2", 2, 0)}, 0)));
    if (again) break;
    ASSERT_EQ(again.error().kind, K::Transient) << again.error().display();
    ASSERT_LT(std::chrono::steady_clock::now(), until);
  }
  EXPECT_EQ(peek({"XLEN", "zor:shard:0"}).integer, 1);
}

TEST(RedisDedupId, FormatsNonceInHexAndTheRestInDecimal) {
  Batch b;
  b.producer_nonce = 255;
  b.shard_id = 2;
  b.sequence_start = 1000;
  EXPECT_EQ(redis_dedup_id(b, 2), "ff:2:1000:2");
  b.producer_nonce = UINT64_MAX;
  b.shard_id = 65535;
  b.sequence_start = UINT64_MAX;
  EXPECT_EQ(redis_dedup_id(b, 0), "ffffffffffffffff:65535:18446744073709551615:0");
}

}  // namespace redis_adapter_test
}  // namespace zor::bus
