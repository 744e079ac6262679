// Where and how to reach a Redis server, parsed from a URL:
//   redis://[[user]:password@]host[:port][/db][?protocol=resp3]
// Port 6379 and database 0 when absent; protocol RESP2 unless "resp3" is asked
// for. Only the "redis" scheme is accepted (no TLS, no Unix sockets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "redis/error.h"

namespace zor::redis {

// A password: wiped from memory when released, never printed.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText& o) : s_(o.s_) {}
  SecretText& operator=(const SecretText& o);
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept;
  ~SecretText() { wipe(); }

  const std::string& expose() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  void wipe() noexcept;
  std::string s_;
};

enum class Protocol { Resp2, Resp3 };

struct ConnectionInfo {
  std::string host;  // name or address; an IPv6 address without brackets
  uint16_t port = 6379;
  int64_t db = 0;
  std::string username;                // empty: AUTH with the password only
  std::optional<SecretText> password;  // absent: no AUTH
  Protocol protocol = Protocol::Resp2;

  // Refusals are Client errors whose text never repeats the URL (it may hold a password).
  static Result<ConnectionInfo, RedisError> parse(std::string_view url);

  // "redis://user:[REDACTED]@host:port/db": safe to log.
  std::string debug() const;
};

}  // namespace zor::redis
