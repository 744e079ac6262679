// Incremental reader of the Redis serialisation protocol, RESP2 and RESP3.
//
// Bytes arrive in arbitrary pieces (prepare/commit or feed); next() hands out
// each complete reply once, in order. Progress is kept between calls (a stack
// of open aggregates plus an announced bulk length), so a large reply that
// arrives in many pieces is parsed once, not once per piece.
//
// The reader refuses input that no conforming server sends: unknown type
// bytes, malformed numbers, lengths above the limits below, nesting deeper
// than kMaxDepth. After a refusal it stays failed: the byte stream can no
// longer be split into replies and the connection must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/error.h"
#include "redis/value.h"

namespace zor::redis {

class RespReader {
 public:
  static constexpr size_t kMaxDepth = 64;
  static constexpr int64_t kMaxBulkLen = 512LL * 1024 * 1024;     // the server's own largest bulk string
  static constexpr int64_t kMaxAggregateLen = (1LL << 32) - 1;    // elements of one array, set, map or push
  static constexpr size_t kMaxLineLen = 1024 * 1024;              // a simple string, error or number line
  static constexpr size_t kKeepBuffer = 1024 * 1024;              // buffer kept between replies

  // Room for at least n more bytes; write into it, then commit what was written.
  std::span<char> prepare(size_t n);
  void commit(size_t n);
  void feed(std::string_view bytes);

  // The next complete reply; nullopt when more bytes are needed.
  Result<std::optional<Value>, RedisError> next();

  // Consumes the next reply when it is the simple string `text` ("+text\r\n")
  // and has fully arrived; false, consuming nothing, otherwise (next() then
  // reads it). For replies whose only use is to be checked, such as the
  // "+QUEUED" of each command in a transaction, without building a Value.
  bool skip_simple(std::string_view text);

  // While on, an array reply that starts at the top level is tallied rather
  // than kept whole: its `integer` holds the number of elements and its
  // `elements` only the error elements, in order (bulk strings there are not
  // even copied). For replies whose elements only need checking, such as
  // EXEC's answer of one element per queued command. Applies to replies
  // begun while it is on.
  void set_tally(bool on) noexcept { tally_ = on; }

  // Bytes received but not yet consumed by a complete element.
  size_t buffered() const { return filled_ - pos_; }

 private:
  struct Frame {
    Value value;
    uint64_t remaining = 0;  // elements still to come
    bool attribute = false;  // an attribute map: read and dropped
    bool tally = false;      // see set_tally()
  };
  struct PendingBulk {
    Value::Type type;
    size_t len;
  };

  // Consumes one element header or bulk body; false when more input is needed.
  // Sets `complete` when a top-level reply is finished.
  Result<bool, RedisError> step(std::optional<Value>& complete);
  // The next CRLF-terminated line without its CRLF; nullopt when incomplete.
  Result<std::optional<std::string_view>, RedisError> take_line();
  Result<bool, RedisError> finish(Value v, std::optional<Value>& complete);
  Result<bool, RedisError> fail(std::string msg);
  void compact();

  std::vector<char> buf_;
  size_t pos_ = 0;    // first unconsumed byte
  size_t scan_ = 0;   // where the search for the current line's CR resumes
  size_t filled_ = 0; // bytes of buf_ holding data (the rest is prepared room)
  std::vector<Frame> stack_;
  std::optional<PendingBulk> bulk_;
  std::optional<RedisError> failed_;
  bool tally_ = false;
};

}  // namespace zor::redis
