#include "redis/connection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rt/join.h"
#include "rt/join_all.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/redis_server.h"

namespace zor::redis {
namespace connection_test {

using namespace std::chrono_literals;
using K = RedisError::Kind;

constexpr auto kDeadline = 30s;

class ConnectionTest : public ::testing::Test {
 protected:
  explicit ConnectionTest(zor::testing::RedisServer::Options opts = {}) : server_(std::move(opts)) {}

  // A timed operation runs as its task.
  template <class T>
  auto run(rt::Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  Connection open(std::string url) {
    auto info = ConnectionInfo::parse(url);
    EXPECT_TRUE(info.has_value());
    auto c = run(Connection::open(std::move(*info)));
    if (!c) throw std::runtime_error("open failed: " + c.error().display());
    return std::move(*c);
  }

  Result<Value, RedisError> cmd(const Connection& c, std::vector<std::string> args) {
    return run(c.command(std::move(args)));
  }

  // Repeats `args` until it succeeds; a repaired connection may need one
  // failed request to notice that its socket is gone.
  Value cmd_until_ok(const Connection& c, std::vector<std::string> args) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      auto r = cmd(c, args);
      if (r) return std::move(*r);
      EXPECT_EQ(r.error().kind, K::Io) << r.error().display();
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no success: " + r.error().display());
    }
  }

  zor::testing::RedisServer server_;
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 4});
};

TEST_F(ConnectionTest, CommandsAndReplyTypes) {
  auto c = open(server_.url());
  EXPECT_EQ(cmd(c, {"PING"}).value(), Value::simple("PONG"));
  EXPECT_EQ(cmd(c, {"SET", "k", std::string("a\0b\r\n", 5)}).value(), Value::simple("OK"));
  EXPECT_EQ(cmd(c, {"GET", "k"}).value(), Value::bulk(std::string("a\0b\r\n", 5)));
  EXPECT_EQ(cmd(c, {"GET", "missing"}).value(), Value::nil());
  EXPECT_EQ(cmd(c, {"INCRBY", "n", "-7"}).value(), Value::of_integer(-7));
  EXPECT_EQ(cmd(c, {"RPUSH", "l", "x", "y"}).value(), Value::of_integer(2));
  EXPECT_EQ(cmd(c, {"LRANGE", "l", "0", "-1"}).value(), Value::array({Value::bulk("x"), Value::bulk("y")}));

  std::string big(5 * 1024 * 1024 + 3, 'z');
  big[1000] = '\n';
  ASSERT_TRUE(cmd(c, {"SET", "big", big}).has_value());
  EXPECT_EQ(cmd(c, {"GET", "big"}).value().text, big);
}

TEST_F(ConnectionTest, ErrorRepliesAreServerErrorsWithTheirCode) {
  auto c = open(server_.url());
  auto unknown = cmd(c, {"NOSUCHCMD", "a"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, K::Server);
  EXPECT_EQ(unknown.error().code, "ERR");
  EXPECT_EQ(unknown.error().display().rfind("ERR unknown command 'NOSUCHCMD'", 0), 0u) << unknown.error().display();

  ASSERT_TRUE(cmd(c, {"SET", "s", "v"}).has_value());
  auto wrongtype = cmd(c, {"LPUSH", "s", "x"});
  ASSERT_FALSE(wrongtype.has_value());
  EXPECT_EQ(wrongtype.error().code, "WRONGTYPE");

  // The connection is still in step after errors.
  EXPECT_EQ(cmd(c, {"ECHO", "still"}).value(), Value::bulk("still"));

  auto empty = cmd(c, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, K::Client);
}

TEST_F(ConnectionTest, TransactionsReturnExecElementsAndReportErrorsByCode) {
  auto c = open(server_.url());
  auto ok = run(c.transaction({{"SET", "t", "1"}, {"INCR", "t"}, {"GET", "t"}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0], Value::simple("OK"));
  EXPECT_EQ((*ok)[1], Value::of_integer(2));
  EXPECT_EQ((*ok)[2], Value::bulk("2"));

  // Refused while queueing (wrong arity): EXEC aborts the whole transaction.
  auto aborted = run(c.transaction({{"SET", "u", "1"}, {"GET"}}));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, K::Server);
  EXPECT_EQ(aborted.error().code, "EXECABORT");
  EXPECT_EQ(cmd(c, {"EXISTS", "u"}).value(), Value::of_integer(0));

  // Refused at execution: the other commands ran, the call reports the error.
  auto elem = run(c.transaction({{"SET", "w", "1"}, {"LPUSH", "w", "x"}}));
  ASSERT_FALSE(elem.has_value());
  EXPECT_EQ(elem.error().code, "WRONGTYPE");
  EXPECT_EQ(cmd(c, {"GET", "w"}).value(), Value::bulk("1"));

  EXPECT_EQ(cmd(c, {"ECHO", "after"}).value(), Value::bulk("after"));
}

// exec_checked reports what exec reports, without EXEC's elements.
TEST_F(ConnectionTest, CheckedTransactionsCountCommandsAndReportErrorsByCode) {
  auto c = open(server_.url());
  auto block = [&](std::vector<std::vector<std::string>> commands) {
    auto tx = c.new_transaction(0);
    for (const auto& command : commands) {
      tx.commands().begin(command.size());
      for (const auto& a : command) tx.commands().arg(a);
    }
    return run(c.exec_checked(std::move(tx)));
  };
  auto ok = block({{"SET", "ct", "1"}, {"INCR", "ct"}, {"INCR", "ct"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, 3u);
  EXPECT_EQ(cmd(c, {"GET", "ct"}).value(), Value::bulk("3"));

  auto aborted = block({{"SET", "cu", "1"}, {"GET"}});
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().code, "EXECABORT");

  auto elem = block({{"SET", "cw", "1"}, {"LPUSH", "cw", "x"}, {"INCR", "ct"}});
  ASSERT_FALSE(elem.has_value());
  EXPECT_EQ(elem.error().code, "WRONGTYPE");
  EXPECT_EQ(cmd(c, {"GET", "ct"}).value(), Value::bulk("4"));  // the command after the error ran

  auto empty = block({});
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_EQ(*empty, 0u);
  // Still in step: a plain command after the tallied replies gets its own answer.
  EXPECT_EQ(cmd(c, {"ECHO", "after"}).value(), Value::bulk("after"));
}

// Blocks large enough to have their storage reused: every block's commands
// reach the server intact, whatever the block before it left in the storage.
TEST_F(ConnectionTest, LargeTransactionsInReusedStorageArriveIntact) {
  auto c = open(server_.url());
  for (int round = 0; round < 4; ++round) {
    // Round 0 writes long values, later rounds shorter ones over the same storage.
    const std::string value(static_cast<size_t>(200000 >> round), static_cast<char>('a' + round));
    auto tx = c.new_transaction(value.size() + 256);
    tx.commands().begin(3);
    tx.commands().arg("SET");
    tx.commands().arg("big");
    tx.commands().arg(value);
    tx.commands().begin(2);
    tx.commands().arg("STRLEN");
    tx.commands().arg("big");
    auto r = run(c.exec(std::move(tx)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1], Value::of_integer(static_cast<int64_t>(value.size())));
    EXPECT_EQ(cmd(c, {"GET", "big"}).value(), Value::bulk(value));
  }
}

constexpr int kCallsPerTask = 300;

// Every tenth call is a transaction; each call checks that it got its own echo.
rt::Task<int> echo_caller(Connection conn, int t) {
  int mismatches = 0;
  for (int i = 0; i < kCallsPerTask; ++i) {
    std::string tag = std::to_string(t) + ":" + std::to_string(i);
    if (i % 10 == 0) {
      std::vector<std::vector<std::string>> cmds = {{"ECHO", tag}, {"INCR", "counter"}};
      auto r = co_await conn.transaction(std::move(cmds));
      if (!r || (*r)[0] != Value::bulk(tag)) ++mismatches;
    } else {
      std::vector<std::string> cmd = {"ECHO", tag};
      auto r = co_await conn.command(std::move(cmd));
      if (!r || *r != Value::bulk(tag)) ++mismatches;
    }
  }
  co_return mismatches;
}

TEST_F(ConnectionTest, ManyConcurrentCallersShareOnePipelinedConnection) {
  auto c = open(server_.url());
  constexpr int kTasks = 16;
  std::vector<rt::JoinHandle<int>> handles;
  for (int t = 0; t < kTasks; ++t) handles.push_back(runtime_->spawn(echo_caller(c, t)));
  for (auto& h : handles) {
    auto r = run(h.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0);
  }
  EXPECT_EQ(cmd(c, {"GET", "counter"}).value(), Value::bulk(std::to_string(kTasks * kCallsPerTask / 10)));
  EXPECT_EQ(c.connects(), 1u);
}

TEST_F(ConnectionTest, AbandonedRequestKeepsRepliesInOrder) {
  auto c = open(server_.url());
  auto other = open(server_.url());
  // BLPOP with no timeout blocks until the list gets an element: the caller
  // gives up long before the reply comes.
  auto timed_out = run(rt::timeout(Duration::from_millis(50), c.command({"BLPOP", "q", "0"})));
  EXPECT_FALSE(timed_out.has_value());

  // Queued behind the blocked BLPOP on the same socket.
  auto echo = runtime_->spawn(c.command({"ECHO", "mine"}));
  ASSERT_TRUE(cmd(other, {"LPUSH", "q", "released"}).has_value());
  auto r = run(echo.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << (*r).error().display();
  EXPECT_EQ(**r, Value::bulk("mine"));
  EXPECT_EQ(cmd(c, {"ECHO", "next"}).value(), Value::bulk("next"));
  EXPECT_EQ(cmd(c, {"LLEN", "q"}).value(), Value::of_integer(0)) << "the abandoned BLPOP still took its element";
}

TEST_F(ConnectionTest, ReconnectsAfterClientKillAndFailsInFlightRequests) {
  auto c = open(server_.url(2));
  auto watcher = open(server_.url());
  ASSERT_TRUE(cmd(c, {"SET", "db2key", "v"}).has_value());
  auto id = cmd(c, {"CLIENT", "ID"}).value().integer;

  auto blocked = runtime_->spawn(c.command({"BLPOP", "never", "0"}));
  auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    auto info = cmd(watcher, {"INFO", "clients"}).value().text;
    if (info.find("blocked_clients:1") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "BLPOP never blocked";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_.command_line({"CLIENT", "KILL", "ID", std::to_string(id)}), ":1");

  auto r = run(blocked.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value()) << "a request on a killed connection must fail";
  EXPECT_EQ(r->error().kind, K::Io) << r->error().display();

  auto new_id = cmd_until_ok(c, {"CLIENT", "ID"}).integer;
  EXPECT_NE(new_id, id);
  EXPECT_EQ(c.connects(), 2u);
  // SELECT was sent again on the new socket.
  EXPECT_EQ(cmd(c, {"GET", "db2key"}).value(), Value::bulk("v"));
}

TEST_F(ConnectionTest, SurvivesServerRestartAndReportsRefusal) {
  auto c = open(server_.url());
  ASSERT_TRUE(cmd(c, {"PING"}).has_value());
  server_.stop();
  // The first request may meet the dead socket; later ones find the port closed.
  auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    auto r = cmd(c, {"PING"});
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind, K::Io) << r.error().display();
    if (r.error().display() == "Connection refused (os error 111)") break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << r.error().display();
  }
  server_.restart();
  EXPECT_EQ(cmd_until_ok(c, {"PING"}), Value::simple("PONG"));
}

TEST_F(ConnectionTest, OpenFailsWhenNothingListens) {
  std::string url = server_.url();
  server_.stop();
  auto info = ConnectionInfo::parse(url);
  ASSERT_TRUE(info.has_value());
  auto c = run(Connection::open(std::move(*info)));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, K::Io);
  EXPECT_EQ(c.error().display(), "Connection refused (os error 111)");
  EXPECT_EQ(c.error().os_code, 111);
}

class Resp3Test : public ConnectionTest {
 protected:
  Resp3Test() : ConnectionTest({.extra_args = {"--enable-debug-command", "local"}}) {}
};

TEST_F(Resp3Test, ReadsEveryResp3TypeFromTheServer) {
  auto c = open(server_.url() + "?protocol=resp3");
  ASSERT_TRUE(cmd(c, {"HSET", "h", "f", "v"}).has_value());
  auto map = cmd(c, {"HGETALL", "h"}).value();
  EXPECT_EQ(map.type, Value::Type::Map);
  EXPECT_EQ(map.elements, (std::vector<Value>{Value::bulk("f"), Value::bulk("v")}));
  ASSERT_TRUE(cmd(c, {"SADD", "s", "m"}).has_value());
  EXPECT_EQ(cmd(c, {"SMEMBERS", "s"}).value(), Value::array({Value::bulk("m")}, Value::Type::Set));
  EXPECT_EQ(cmd(c, {"GET", "missing"}).value(), Value::nil());

  struct Case {
    const char* kind;
    Value::Type type;
  } cases[] = {
      {"double", Value::Type::Double},     {"bignum", Value::Type::BigNumber}, {"true", Value::Type::Boolean},
      {"false", Value::Type::Boolean},     {"verbatim", Value::Type::Verbatim}, {"map", Value::Type::Map},
      {"set", Value::Type::Set},           {"null", Value::Type::Nil},          {"attrib", Value::Type::BulkString},
  };
  for (const auto& k : cases) {
    auto v = cmd(c, {"DEBUG", "PROTOCOL", k.kind});
    ASSERT_TRUE(v.has_value()) << k.kind << ": " << v.error().display();
    EXPECT_EQ(v->type, k.type) << k.kind << " gave " << v->debug();
  }
  EXPECT_EQ(cmd(c, {"DEBUG", "PROTOCOL", "true"}).value(), Value::of_bool(true));
  EXPECT_EQ(cmd(c, {"ECHO", "in step"}).value(), Value::bulk("in step"));
}

class AuthTest : public ConnectionTest {
 protected:
  AuthTest() : ConnectionTest({.requirepass = "s3cret-pw"}) {}
  std::string url_with(const std::string& userinfo) {
    return "redis://" + userinfo + "@127.0.0.1:" + std::to_string(server_.port());
  }
};

TEST_F(AuthTest, AuthenticatesWithPasswordAndUser) {
  auto c = open(url_with(":s3cret-pw"));
  EXPECT_EQ(cmd(c, {"PING"}).value(), Value::simple("PONG"));
  auto u = open(url_with("default:s3cret-pw") + "/1?protocol=resp3");
  EXPECT_EQ(cmd(u, {"PING"}).value(), Value::simple("PONG"));
  // AUTH is sent again after a reconnection.
  auto id = cmd(c, {"CLIENT", "ID"}).value().integer;
  EXPECT_EQ(server_.command_line({"CLIENT", "KILL", "ID", std::to_string(id)}), ":1");
  EXPECT_EQ(cmd_until_ok(c, {"PING"}), Value::simple("PONG"));
}

TEST_F(AuthTest, RejectedOrMissingPasswordIsAServerErrorWithoutThePassword) {
  auto info = ConnectionInfo::parse(url_with(":wrong-pw-123"));
  ASSERT_TRUE(info.has_value());
  auto bad = run(Connection::open(std::move(*info)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, K::Server);
  EXPECT_EQ(bad.error().code, "WRONGPASS");
  EXPECT_EQ(bad.error().display().find("wrong-pw-123"), std::string::npos);

  auto anon = open("redis://127.0.0.1:" + std::to_string(server_.port()));
  auto r = cmd(anon, {"GET", "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "NOAUTH");
}

// A TCP server that answers every request with bytes no Redis server sends.
class GarbageServer {
 public:
  GarbageServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GarbageServer() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      // The timeout only bounds how late the stop flag is seen.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) conns_.push_back(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) > 0) (void)::send(fds[i].fd, "@nonsense\r\n", 11, MSG_NOSIGNAL);
      }
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;  // used by the serving thread only
  std::thread thread_;
};

TEST(ConnectionProtocol, UnparsableReplyFailsTheRequestAndDropsTheSocket) {
  GarbageServer garbage;
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto c = runtime->block_on(Connection::open(ConnectionInfo::parse(garbage.url()).value()));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  for (uint64_t attempt = 1; attempt <= 2; ++attempt) {
    auto r = runtime->block_on(c->command({"PING"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::Protocol);
    EXPECT_EQ(r.error().display(), "Protocol error, got \"@\" as reply type byte");
    // The broken socket is not reused: the next request connects afresh.
    EXPECT_EQ(c->connects(), attempt);
  }
}

}  // namespace connection_test
}  // namespace zor::redis
