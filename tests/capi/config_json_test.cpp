// The JSON configuration of zor_init: accepted forms, defaults and
// refusals, checked on the configuration the core is handed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "bus/config.h"
#include "bus/config_json.h"

namespace config_json_test {

using zor::bus::BackpressureMode;
using zor::bus::EventBusConfig;
using zor::bus::event_bus_config_from_json;

const std::string kPsk(64, 'a');
const std::string kKey(64, 'b');

std::string link(std::string members) {
  return R"({"zor":{"bind_addr":"127.0.0.1:0","peer_addr":"[::1]:9000","psk":")" + kPsk + "\"" + members + "}}";
}

void expect_defaults(const EventBusConfig& c) {
  const auto d = EventBusConfig::defaults();
  EXPECT_EQ(c.num_shards, d.num_shards);
  EXPECT_EQ(c.ring_buffer_capacity, 1048576u);
  EXPECT_EQ(c.backpressure_mode, BackpressureMode::drop_oldest());
  EXPECT_TRUE(c.adapter.is_noop());
}

TEST(ConfigJson, DefaultForms) {
  expect_defaults(*event_bus_config_from_json(std::nullopt));
  for (const char* text : {"", "[1,2]", "{}", "null", "42", "\"x\"", " {} ", R"({"unknown":1})"}) {
    auto c = event_bus_config_from_json(text);
    ASSERT_TRUE(c) << text << ": " << c.error().display();
    expect_defaults(*c);
  }
}

TEST(ConfigJson, Refused) {
  const std::string refused[] = {
      " ",
      "{",
      "{\"a\":1} x",
      "\xff",
      R"({"num_shards":65536})",
      R"({"num_shards":0})",
      R"({"ring_buffer_capacity":1000})",
      R"({"ring_buffer_capacity":512})",
      R"({"backpressure_mode":"dropnewest"})",
      R"({"backpressure_mode":"Drop_Newest"})",
      R"({"backpressure_mode":null})",
      R"({"backpressure_mode":3})",
      R"({"backpressure_mode":{}})",
      R"({"backpressure_mode":{"sample":{"rate":0}}})",
      R"({"backpressure_mode":{"sample":{"rate":4294967296}}})",
      R"({"backpressure_mode":{"sample":{"rate":1.5}}})",
      R"({"backpressure_mode":{"sample":{}}})",
      R"({"backpressure_mode":{"Sample":{"rate":0},"sample":{"rate":3}}})",
      R"({"redis":{"url":""}})",
      R"({"redis":{"url":"redis://x","pipeline_size":0}})",
      R"({"zor":{}})",
      R"({"zor":[1]})",
      R"({"zor":null})",
      link(R"(,"peer_public_key":")" + kKey.substr(2) + "\""),    // 31-byte key
      link(R"(,"role":"Initiator","peer_public_key":")" + kKey + "\""),
      link(R"(,"role":"responder","peer_public_key":")" + kKey + "\""),  // needs its own keys
      link(R"(,"peer_public_key":")" + kKey + R"(","reliability":"Full")"),
      link(R"(,"peer_public_key":")" + kKey + R"(","heartbeat_interval_ms":0)"),
      link(R"(,"peer_public_key":")" + kKey + R"(","session_timeout_ms":0)"),
      link(R"(,"peer_public_key":"zz)" + kKey.substr(2) + "\""),
      R"({"zor":{"bind_addr":"127.0.0.1","peer_addr":"127.0.0.1:1","psk":")" + kPsk + R"(","peer_public_key":")" +
          kKey + "\"}}",
      R"({"zor":{"bind_addr":"127.0.0.1:1","peer_addr":"127.0.0.1:1","psk":")" + kPsk.substr(2) +
          R"(","peer_public_key":")" + kKey + "\"}}",
  };
  for (const auto& text : refused) EXPECT_FALSE(event_bus_config_from_json(text)) << text;
}

TEST(ConfigJson, Accepted) {
  struct Case {
    std::string text;
    std::function<void(const EventBusConfig&)> check;
  };
  const Case cases[] = {
      {R"({"num_shards":65535})", [](auto& c) { EXPECT_EQ(c.num_shards, 65535); }},
      {R"({"num_shards":"8"})", [](auto& c) { EXPECT_EQ(c.num_shards, EventBusConfig::defaults().num_shards); }},
      {R"({"num_shards":-3})", [](auto& c) { EXPECT_EQ(c.num_shards, EventBusConfig::defaults().num_shards); }},
      {R"({"num_shards":2,"num_shards":4})", [](auto& c) { EXPECT_EQ(c.num_shards, 4); }},
      {R"({"ring_buffer_capacity":1024})", [](auto& c) { EXPECT_EQ(c.ring_buffer_capacity, 1024u); }},
      {R"({"ring_buffer_capacity":"x"})", [](auto& c) { EXPECT_EQ(c.ring_buffer_capacity, 1048576u); }},
      {R"({"backpressure_mode":"drop_newest"})",
       [](auto& c) { EXPECT_EQ(c.backpressure_mode, BackpressureMode::drop_newest()); }},
      {R"({"backpressure_mode":"DropNewest"})",
       [](auto& c) { EXPECT_EQ(c.backpressure_mode, BackpressureMode::drop_newest()); }},
      {R"({"backpressure_mode":"FailProducer"})",
       [](auto& c) { EXPECT_EQ(c.backpressure_mode, BackpressureMode::fail_producer()); }},
      {R"({"backpressure_mode":{"sample":{"rate":10}}})",
       [](auto& c) { EXPECT_EQ(c.backpressure_mode, BackpressureMode::sample(10)); }},
      {R"({"backpressure_mode":{"Sample":{"rate":4294967295}}})",
       [](auto& c) { EXPECT_EQ(c.backpressure_mode, BackpressureMode::sample(4294967295u)); }},
      {R"({"backpressure_mode":{"sample":{"rate":3},"Sample":{"rate":7}}})",
       [](auto& c) { EXPECT_EQ(c.backpressure_mode, BackpressureMode::sample(7)); }},
      {R"({"redis":{"prefix":"x"}})", [](auto& c) { EXPECT_TRUE(c.adapter.is_noop()); }},
      {R"({"redis":{}})", [](auto& c) { EXPECT_TRUE(c.adapter.is_noop()); }},
      {R"({"redis":"redis://h"})", [](auto& c) { EXPECT_TRUE(c.adapter.is_noop()); }},
      {R"({"redis":{"url":"redis://h:1","prefix":7,"pipeline_size":"9","max_stream_len":-1}})",
       [](auto& c) {
         const auto* r = c.adapter.redis_config();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->url, "redis://h:1");
         EXPECT_EQ(r->prefix, "zor");
         EXPECT_EQ(r->pipeline_size, 1000u);
         EXPECT_FALSE(r->max_stream_len);
         EXPECT_FALSE(r->pool_size);
         EXPECT_EQ(r->connect_timeout, zor::Duration::from_secs(5));
         EXPECT_EQ(r->command_timeout, zor::Duration::from_secs(1));
       }},
      {R"({"redis":{"url":"redis://h","prefix":"p","pipeline_size":5,"max_stream_len":100}})",
       [](auto& c) {
         const auto* r = c.adapter.redis_config();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->prefix, "p");
         EXPECT_EQ(r->pipeline_size, 5u);
         EXPECT_EQ(r->max_stream_len, std::optional<uint64_t>(100));
       }},
      // Without a role: initiator; the responder keys are not read.
      {link(R"(,"peer_public_key":")" + kKey + R"(","secret_key":"junk","heartbeat_interval_ms":1500)"),
       [](auto& c) {
         const auto* l = c.adapter.link_config();
         ASSERT_NE(l, nullptr);
         EXPECT_EQ(l->role, zor::bus::LinkRole::Initiator);
         ASSERT_TRUE(l->peer_static_pubkey);
         EXPECT_EQ((*l->peer_static_pubkey)[0], 0xbb);
         EXPECT_EQ(l->psk[31], 0xaa);
         EXPECT_EQ(l->heartbeat_interval, (zor::Duration{1, 500'000'000}));
         EXPECT_EQ(l->session_timeout, zor::Duration::from_secs(30));
         EXPECT_EQ(l->packet_pool_size, 64u);
         EXPECT_FALSE(l->batched_io);
         EXPECT_EQ(l->reliability, zor::bus::LinkReliability::None);
         EXPECT_EQ(l->peer_addr.to_string(), "[::1]:9000");
       }},
      // A responder needs its keypair and ignores peer_public_key.
      {link(R"(,"role":"responder","secret_key":")" + kKey + R"(","public_key":")" + kPsk +
            R"(","peer_public_key":"junk","reliability":"full","packet_pool_size":9,"batched_io":true,)"
            R"("session_timeout_ms":"x","heartbeat_interval_ms":true)"),
       [](auto& c) {
         const auto* l = c.adapter.link_config();
         ASSERT_NE(l, nullptr);
         EXPECT_EQ(l->role, zor::bus::LinkRole::Responder);
         ASSERT_TRUE(l->static_keypair);
         EXPECT_EQ(l->static_keypair->secret_key.data()[0], 0xbb);
         EXPECT_EQ(l->static_keypair->public_key[0], 0xaa);
         EXPECT_FALSE(l->peer_static_pubkey);
         EXPECT_EQ(l->reliability, zor::bus::LinkReliability::Full);
         EXPECT_EQ(l->packet_pool_size, 9u);
         EXPECT_TRUE(l->batched_io);
         EXPECT_EQ(l->heartbeat_interval, zor::Duration::from_secs(5));
         EXPECT_EQ(l->session_timeout, zor::Duration::from_secs(30));
       }},
      // Both adapters: the link wins.
      {R"({"redis":{"url":"redis://h"},)" + link(R"(,"peer_public_key":")" + kKey + "\"").substr(1),
       [](auto& c) { EXPECT_NE(c.adapter.link_config(), nullptr); }},
  };
  for (const auto& c : cases) {
    auto cfg = event_bus_config_from_json(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().display();
    SCOPED_TRACE(c.text);
    c.check(*cfg);
  }
}

}  // namespace config_json_test
