#include "redis/connection_info.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstring>

namespace zor::redis {

SecretText& SecretText::operator=(const SecretText& o) {
  if (this != &o) {
    wipe();
    s_ = o.s_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  if (!s_.empty()) explicit_bzero(s_.data(), s_.size());
  s_.clear();
}

namespace {

RedisError bad_url(std::string why) {
  return RedisError::client("invalid redis URL: " + std::move(why));
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<ConnectionInfo, RedisError> ConnectionInfo::parse(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err(bad_url(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  if (u.scheme() != "redis") return Err(bad_url("unsupported scheme \"" + std::string(u.scheme()) + "\", expected \"redis\""));

  ConnectionInfo info;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    info.host = u.host_ipv6_address().to_string();
  } else {
    info.host = u.host();
  }
  if (info.host.empty()) return Err(bad_url("missing host"));

  if (u.has_port() && !u.port().empty()) {
    auto port = parse_decimal(u.port());
    if (!port || *port == 0 || *port > 65535) return Err(bad_url("invalid port \"" + std::string(u.port()) + "\""));
    info.port = static_cast<uint16_t>(*port);
  }

  if (u.has_userinfo()) {
    info.username = u.user();
    if (u.has_password()) info.password = SecretText(u.password());
  }

  std::string path = u.path();
  if (!path.empty() && path != "/") {
    auto db = path.front() == '/' ? parse_decimal(std::string_view(path).substr(1)) : std::nullopt;
    if (!db || *db > static_cast<uint64_t>(INT64_MAX)) return Err(bad_url("invalid database number \"" + path + "\""));
    info.db = static_cast<int64_t>(*db);
  }

  for (auto param : u.params()) {
    if (param.key != "protocol") continue;
    if (param.value == "resp3" || param.value == "3") {
      info.protocol = Protocol::Resp3;
    } else if (param.value == "resp2" || param.value == "2") {
      info.protocol = Protocol::Resp2;
    } else {
      return Err(bad_url("unsupported protocol \"" + std::string(param.value) + "\""));
    }
  }
  return info;
}

std::string ConnectionInfo::debug() const {
  std::string out = "redis://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":[REDACTED]";
    out += "@";
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port) + "/" + std::to_string(db);
  if (protocol == Protocol::Resp3) out += "?protocol=resp3";
  return out;
}

}  // namespace zor::redis
