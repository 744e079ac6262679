#include "redis/error.h"

#include <boost/asio/error.hpp>

#include "base/error.h"

namespace zor::redis {

RedisError RedisError::io(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return {Kind::Io, {}, "Connection closed by server", 0};
  if (ec.category() == boost::system::system_category()) {
    IoError e = IoError::from_errno(ec.value());
    return {Kind::Io, {}, e.display(), ec.value()};
  }
  return {Kind::Io, {}, ec.message(), 0};
}

RedisError RedisError::server(std::string line) {
  RedisError e{Kind::Server, {}, std::move(line), 0};
  auto space = e.message.find(' ');
  e.code = e.message.substr(0, space);
  return e;
}

std::string RedisError::display() const {
  return message;
}

}  // namespace zor::redis
