// The polling exports against a bus storing into a real redis-server: what
// is stored and read back, the buffer-too-small reply and retry, cursor
// failures and the native result's ownership.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_server.h"
#include "zor/zor.h"

namespace bus_poll_test {

using namespace std::string_literals;

class BusPoll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = std::make_unique<zor::testing::RedisServer>(); }
  static void TearDownTestSuite() { redis_.reset(); }

  // One shard, so events come back in insertion order; a key prefix of the
  // test's own so tests never read each other's streams.
  void SetUp() override {
    const std::string prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string config = R"({"num_shards":1,"ring_buffer_capacity":1024,"redis":{"url":")" + redis_->url() +
                               R"(","prefix":")" + prefix + "\"}}";
    bus_ = zor_init(config.c_str());
    ASSERT_NE(bus_, nullptr);
  }
  void TearDown() override {
    if (bus_) {
      EXPECT_EQ(zor_shutdown(bus_), 0);
    }
  }

  void ingest_json(std::string_view text) {
    ASSERT_EQ(zor_ingest(bus_, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size())), 0);
  }
  void ingest_raw(std::string_view text) {
    ASSERT_EQ(zor_ingest_raw(bus_, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size())),
              0);
  }

  // Flushes, then waits until the adapter holds `n` events. A flush bounds
  // its wait for delivery, so it is not by itself a barrier on what Redis
  // holds; the deadline only bounds a hang.
  void flush_and_wait_stored(uint64_t n) {
    ASSERT_EQ(zor_flush(bus_), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ZorPollResult r{};
      ASSERT_EQ(zor_poll_ex(bus_, 1000, nullptr, &r), 0);
      const uint64_t seen = r.count;
      zor_free_poll_result(&r);
      if (seen >= n) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "only " << seen << " of " << n << " events stored";
    }
  }

  // Polls into a large buffer; the response text.
  std::string poll(const char* request) {
    std::vector<char> out(1 << 16);
    const int32_t n = zor_poll(bus_, request, out.data(), out.size());
    EXPECT_GE(n, 0) << (request ? request : "(null)");
    return n >= 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
  }

  static std::string next_id_of(const std::string& response) {
    const std::string key = R"("next_id":")";
    const size_t at = response.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    return response.substr(start, response.find('"', start) - start);
  }

  static inline std::unique_ptr<zor::testing::RedisServer> redis_;
  BusHandle* bus_ = nullptr;
};

TEST_F(BusPoll, JsonIsStoredCanonicalRawIsStoredVerbatim) {
  ingest_json(R"({"b":1, "a":2})");
  ingest_raw(R"({"b":1, "a":2})");
  ingest_raw("hello");
  flush_and_wait_stored(3);

  const std::string resp = poll(nullptr);
  const std::string head = R"({"events":[{"a":2,"b":1},{"b":1, "a":2},"hello"],"next_id":")";
  const std::string tail = R"(","has_more":false,"count":3,"parse_errors":1})";
  ASSERT_GT(resp.size(), head.size() + tail.size()) << resp;
  EXPECT_EQ(resp.substr(0, head.size()), head);
  EXPECT_EQ(resp.substr(resp.size() - tail.size()), tail);

  ZorPollResult r{};
  ASSERT_EQ(zor_poll_ex(bus_, 10, nullptr, &r), 0);
  ASSERT_EQ(r.count, 3u);
  const std::string payloads[] = {R"({"a":2,"b":1})", R"({"b":1, "a":2})", "hello"};
  for (uint64_t i = 0; i < r.count; ++i) {
    const ZorPollEvent& ev = r.events[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.payload), ev.payload_len), payloads[i]);
    EXPECT_GT(ev.id_len, 0u);
    EXPECT_EQ(ev.shard_id, 0);
    if (i > 0) {
      EXPECT_GE(ev.insertion_ts, r.events[i - 1].insertion_ts);
    }
  }
  EXPECT_EQ(r.has_more, 0u);
  ASSERT_NE(r.next_id, nullptr);
  EXPECT_EQ(std::string(r.next_id), next_id_of(resp));
  zor_free_poll_result(&r);
  EXPECT_EQ(r.events, nullptr);
  EXPECT_EQ(r.next_id, nullptr);
  zor_free_poll_result(&r);
}

TEST_F(BusPoll, TooSmallBufferEchoesTheCursorForARetry) {
  ingest_json("1");
  const std::string big = "\"" + std::string(400, 'x') + "\"";
  ingest_json(big);
  flush_and_wait_stored(2);

  const std::string first = poll(R"({"limit":1})");
  const std::string cursor = next_id_of(first);
  ASSERT_FALSE(cursor.empty()) << first;

  const std::string request = R"({"cursor":")" + cursor + "\"}";
  char small[ZOR_POLL_MIN_BUFFER];
  ASSERT_EQ(zor_poll(bus_, request.c_str(), small, sizeof small), -7);
  EXPECT_EQ(std::string(small), R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":1,)"
                                R"("has_more":true,"next_id":")" +
                                    cursor + R"(","parse_errors":0})");

  // The same cursor with room for the reply returns the dropped event.
  const std::string retry = poll(request.c_str());
  EXPECT_NE(retry.find(big), std::string::npos) << retry;
}

TEST_F(BusPoll, BufferBelowMinimumIsNotPolledNorWritten) {
  char out[ZOR_POLL_MIN_BUFFER];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zor_poll(bus_, nullptr, out, 255), -7);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(zor_poll(bus_, nullptr, nullptr, 4096), -1);
}

TEST_F(BusPoll, RequestCodes) {
  char out[1024];
  struct Case {
    const char* request;
    int32_t want;
  } cases[] = {
      {"{\"cursor\":\"\xff\"}", -2},
      {"{\"limit\":-1}", -3},
      {"null", -3},
      {"{\"filter\":{\"$and\":{}}}", -3},
      {"{\"cursor\":\"not a cursor\"}", -6},
  };
  for (const auto& c : cases) EXPECT_EQ(zor_poll(bus_, c.request, out, sizeof out), c.want) << c.request;
  std::memset(out, '#', sizeof out);
  ASSERT_EQ(zor_poll(bus_, "{\"cursor\":\"not a cursor\"}", out, sizeof out), -6);
  EXPECT_EQ(out[0], '#');
}

TEST_F(BusPoll, FilterAndShardsReachTheBus) {
  ingest_json(R"({"a":1})");
  ingest_json(R"({"a":2})");
  flush_and_wait_stored(2);
  const std::string hit = poll(R"({"filter":{"$eq":{"path":"a","value":2}}})");
  EXPECT_EQ(hit.substr(0, 22), R"({"events":[{"a":2}],"n)") << hit;
  const std::string none = poll(R"({"shards":[]})");
  EXPECT_EQ(none.substr(0, 12), R"({"events":[])") << none;
}

TEST_F(BusPoll, NativeCursorForms) {
  ingest_json("1");
  ingest_json("2");
  flush_and_wait_stored(2);

  // An empty or non-UTF-8 cursor reads as no cursor.
  for (const char* cursor : {static_cast<const char*>(nullptr), "", "\xff"}) {
    ZorPollResult r{};
    ASSERT_EQ(zor_poll_ex(bus_, 1, cursor, &r), 0);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.events[0].payload), r.events[0].payload_len), "1");
    EXPECT_EQ(r.has_more, 1u);
    zor_free_poll_result(&r);
  }

  ZorPollResult untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(zor_poll_ex(bus_, 1, "not a cursor", &untouched), -6);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(untouched.events), 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_EQ(zor_poll_ex(bus_, 1, nullptr, nullptr), -1);
  EXPECT_EQ(zor_poll_ex(bus_, 192153584101141163ull, nullptr, &untouched), -9);

  ZorPollResult all{};
  ASSERT_EQ(zor_poll_ex(bus_, 192153584101141162ull, nullptr, &all), 0);
  EXPECT_EQ(all.count, 2u);
  zor_free_poll_result(&all);
}

TEST_F(BusPoll, EmptyPageHasNoEventArray) {
  ZorPollResult r;
  std::memset(&r, 0x5A, sizeof r);
  ASSERT_EQ(zor_poll_ex(bus_, 0, nullptr, &r), 0);
  EXPECT_EQ(r.events, nullptr);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.has_more, 0u);
  // The padding is never written.
  EXPECT_EQ(r._pad[0], 0x5A);
  zor_free_poll_result(&r);
  EXPECT_EQ(r.next_id, nullptr);
}

}  // namespace bus_poll_test
