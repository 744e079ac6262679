// One shared, pipelined, multiplexed connection to a Redis server.
//
// Any number of tasks, on any threads, send commands over the same TCP
// connection at once. Requests are written in the order they are submitted
// and replies are matched to them first-in first-out. A caller that stops
// waiting (cancelled, timed out) does not disturb that order: its reply is
// still read off the socket and dropped.
//
// The connection repairs itself. When the socket fails, every request still
// waiting on it fails with an Io error, and the next request opens a new
// socket (AUTH, HELLO 3 and SELECT are sent again first). Concurrent requests
// that find the connection down share one reconnection attempt.
//
// A Connection is a cheap handle: copies share the same connection, which is
// closed when the last copy goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "redis/command.h"
#include "redis/connection_info.h"
#include "redis/error.h"
#include "redis/value.h"
#include "rt/task.h"

namespace zor::redis {

struct ConnectionOptions {
  // Bound on one connection attempt: resolving, TCP connect and the
  // AUTH/HELLO/SELECT exchange. Requests waiting for that attempt fail with
  // an Io error when it runs out.
  Duration connect_timeout = Duration::from_secs(10);
};

class Connection {
 public:
  // Connects (on the calling task's executor, which then runs the
  // connection's I/O) and performs AUTH/HELLO/SELECT. A refused connection
  // or a rejected AUTH fails here.
  static rt::Task<Result<Connection, RedisError>> open(ConnectionInfo info, ConnectionOptions options = {});

  // Sends one command; an error reply becomes a Server error.
  rt::Task<Result<Value, RedisError>> command(std::vector<std::string> args) const;

  // Sends MULTI, the commands and EXEC in one write and returns EXEC's
  // elements, one per command. A command refused while queueing makes EXEC
  // fail with EXECABORT; an error element in EXEC's reply fails the call with
  // that element's code; EXEC answering with anything but an array of one
  // element per command is a Protocol error.
  rt::Task<Result<std::vector<Value>, RedisError>> transaction(std::vector<std::vector<std::string>> commands) const;
  // The same for a block already encoded (no per-command strings): the
  // commands queued in `tx` are sent between MULTI and EXEC in one write.
  rt::Task<Result<std::vector<Value>, RedisError>> exec(Transaction tx) const;
  // An empty transaction with room for at least `reserve_bytes`, written
  // into the storage of a block this connection already sent when one is
  // spare (no fresh pages to fault in for every block).
  Transaction new_transaction(size_t reserve_bytes) const;
  // Like exec(), with the same errors, for callers that only need to know
  // that every command succeeded: EXEC's elements are checked as they are
  // read instead of being handed back. Returns the number of commands run.
  rt::Task<Result<size_t, RedisError>> exec_checked(Transaction tx) const;

  // How often a socket has been established (the first connect counts).
  uint64_t connects() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zor::redis
