#include "redis/connection_info.h"

#include <gtest/gtest.h>

namespace zor::redis {
namespace connection_info_test {

TEST(ConnectionInfo, ParsesUrls) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    int64_t db;
    const char* user;
    const char* password;  // nullptr: none
    Protocol protocol;
  } cases[] = {
      {"redis://localhost", "localhost", 6379, 0, "", nullptr, Protocol::Resp2},
      {"redis://127.0.0.1:7000", "127.0.0.1", 7000, 0, "", nullptr, Protocol::Resp2},
      {"redis://127.0.0.1:7000/", "127.0.0.1", 7000, 0, "", nullptr, Protocol::Resp2},
      {"redis://h:1/15", "h", 1, 15, "", nullptr, Protocol::Resp2},
      {"redis://h:/3", "h", 6379, 3, "", nullptr, Protocol::Resp2},
      {"redis://:s3cret@h", "h", 6379, 0, "", "s3cret", Protocol::Resp2},
      {"redis://alice:p%40ss%3Aw@h:6380/2", "h", 6380, 2, "alice", "p@ss:w", Protocol::Resp2},
      {"redis://alice@h", "h", 6379, 0, "alice", nullptr, Protocol::Resp2},
      {"redis://[::1]:6390", "::1", 6390, 0, "", nullptr, Protocol::Resp2},
      {"redis://h?protocol=resp3", "h", 6379, 0, "", nullptr, Protocol::Resp3},
      {"redis://h/1?protocol=resp2&other=x", "h", 6379, 1, "", nullptr, Protocol::Resp2},
  };
  for (const auto& c : cases) {
    auto info = ConnectionInfo::parse(c.url);
    ASSERT_TRUE(info.has_value()) << c.url << ": " << info.error().display();
    EXPECT_EQ(info->host, c.host) << c.url;
    EXPECT_EQ(info->port, c.port) << c.url;
    EXPECT_EQ(info->db, c.db) << c.url;
    EXPECT_EQ(info->username, c.user) << c.url;
    EXPECT_EQ(info->password.has_value(), c.password != nullptr) << c.url;
    if (c.password) {
      EXPECT_EQ(info->password->expose(), c.password) << c.url;
    }
    EXPECT_EQ(info->protocol, c.protocol) << c.url;
  }
}

TEST(ConnectionInfo, RefusesBadUrlsWithoutRepeatingThePassword) {
  struct Case {
    const char* url;
    const char* text;
  } cases[] = {
      {"rediss://:hunter2@h:6379", "invalid redis URL: unsupported scheme \"rediss\", expected \"redis\""},
      {"http://:hunter2@h", "invalid redis URL: unsupported scheme \"http\", expected \"redis\""},
      {"redis://:hunter2@h/abc", "invalid redis URL: invalid database number \"/abc\""},
      {"redis://:hunter2@h/-1", "invalid redis URL: invalid database number \"/-1\""},
      {"redis://:hunter2@h/1/2", "invalid redis URL: invalid database number \"/1/2\""},
      {"redis://:hunter2@h:70000", "invalid redis URL: invalid port \"70000\""},
      {"redis://:hunter2@h?protocol=resp9", "invalid redis URL: unsupported protocol \"resp9\""},
      {"redis://:hunter2@/0", "invalid redis URL: missing host"},
  };
  for (const auto& c : cases) {
    auto info = ConnectionInfo::parse(c.url);
    ASSERT_FALSE(info.has_value()) << c.url;
    EXPECT_EQ(info.error().kind, RedisError::Kind::Client);
    EXPECT_EQ(info.error().display(), c.text);
  }
  for (const char* junk : {"", "not a url", "redis://:hunter2@h:12:34", "hunter2"}) {
    auto info = ConnectionInfo::parse(junk);
    ASSERT_FALSE(info.has_value()) << junk;
    EXPECT_EQ(info.error().display().find("hunter2"), std::string::npos) << info.error().display();
    EXPECT_EQ(info.error().display().rfind("invalid redis URL: ", 0), 0u) << info.error().display();
  }
}

TEST(ConnectionInfo, DebugFormRedactsThePassword) {
  auto info = ConnectionInfo::parse("redis://alice:hunter2@db.example:6380/4?protocol=resp3");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->debug(), "redis://alice:[REDACTED]@db.example:6380/4?protocol=resp3");
  auto v6 = ConnectionInfo::parse("redis://[::1]");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->debug(), "redis://[::1]:6379/0");
}

}  // namespace connection_info_test
}  // namespace zor::redis
