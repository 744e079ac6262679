// The failure of a Redis operation. Callers decide what to do by kind (and,
// for a server error reply, by its code); display() is the text to show. No
// text ever contains a password.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace zor::redis {

struct RedisError {
  enum class Kind {
    Io,            // the connection could not be made, was refused, reset, lost or timed out
    NoConnection,  // no connection to the cluster node that owns a key
    Server,        // the server answered with an error reply
    Protocol,      // a reply that cannot be parsed or has an unexpected shape
    Client,        // the request was refused before it was sent (bad arguments, unusable settings)
  };

  Kind kind = Kind::Client;
  std::string code;     // Server: the reply's first word ("ERR", "WRONGTYPE", "EXECABORT"); empty otherwise
  std::string message;  // the full text; for Server the error line as the server sent it
  int os_code = 0;      // Io: errno when the failure came from the OS, 0 otherwise

  static RedisError io(const boost::system::error_code& ec);
  static RedisError io(std::string message) { return {Kind::Io, {}, std::move(message), 0}; }
  static RedisError no_connection(std::string message) { return {Kind::NoConnection, {}, std::move(message), 0}; }
  // From an error reply line such as "WRONGTYPE Operation against a key holding the wrong kind of value".
  static RedisError server(std::string line);
  static RedisError protocol(std::string message) { return {Kind::Protocol, {}, std::move(message), 0}; }
  static RedisError client(std::string message) { return {Kind::Client, {}, std::move(message), 0}; }

  bool is_io() const { return kind == Kind::Io; }
  bool is_server() const { return kind == Kind::Server; }

  // "Connection refused (os error 111)", "ERR unknown command 'FOO'...",
  // "Invalid response when parsing multi response".
  std::string display() const;
};

}  // namespace zor::redis
