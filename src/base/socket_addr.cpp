#include "base/socket_addr.h"

#include <cstdio>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/endian.h"
#include "base/hash.h"

namespace zor {

namespace {

// fe80::/10 and ff02::/16 (link-local unicast and multicast): the
// addresses whose scope id names an interface.
bool is_link_local_v6(const std::array<uint8_t, 16>& ip) {
  return (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) || (ip[0] == 0xFF && (ip[1] & 0x0F) == 0x02);
}

std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> octets, uint16_t port) {
  SocketAddr a;
  std::copy(octets.begin(), octets.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& bytes, uint16_t port, uint32_t scope_id) {
  SocketAddr a;
  a.is_v6 = true;
  a.ip = bytes;
  a.port = port;
  a.scope_id = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  }
  if (port_text.size() > 5) return std::nullopt;
  const auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;

  if (!bracketed) {
    std::array<uint8_t, 4> b{};
    if (host.size() > 15 || ::inet_pton(AF_INET, std::string(host).c_str(), b.data()) != 1) return std::nullopt;
    return v4(b, static_cast<uint16_t>(*port));
  }
  std::string_view scope_text;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    scope_text = host.substr(pct + 1);
    host = host.substr(0, pct);
    if (scope_text.empty() || scope_text.size() >= IF_NAMESIZE) return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  if (host.size() > 45 || ::inet_pton(AF_INET6, std::string(host).c_str(), b.data()) != 1) return std::nullopt;
  uint32_t scope = 0;
  if (!scope_text.empty()) {
    if (is_link_local_v6(b)) scope = ::if_nametoindex(std::string(scope_text).c_str());
    if (scope == 0) scope = parse_decimal(scope_text, UINT32_MAX).value_or(0);
  }
  return v6(b, static_cast<uint16_t>(*port), scope);
}

std::string SocketAddr::to_wire_string() const {
  if (!is_v6) return to_string();
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  std::string out = "[";
  const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0 &&
                      words[5] == 0xffff;
  if (mapped) {
    out += "::ffff:" + std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) + "." +
           std::to_string(ip[15]);
  } else {
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (words[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && words[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best = -1;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (i > 0 && i != best + best_len) out += ':';
      std::snprintf(hex, sizeof hex, "%x", words[i]);
      out += hex;
    }
  }
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

std::string SocketAddr::to_string() const {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (!is_v6) {
    ::inet_ntop(AF_INET, ip.data(), text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  std::string out = "[" + std::string(text);
  if (scope_id != 0) {
    // A link-local address shows its interface by name where it has one.
    char name[IF_NAMESIZE + 1] = {};
    out += '%';
    if (is_link_local_v6(ip) && ::if_indextoname(scope_id, name) != nullptr) {
      out += name;
    } else {
      out += std::to_string(scope_id);
    }
  }
  return out + "]:" + std::to_string(port);
}

uint64_t SocketAddr::hash() const noexcept {
  // family(1) | ip(16) | port(2) | scope(4) | flowinfo(4)
  std::array<uint8_t, 27> key{};
  key[0] = is_v6 ? 6 : 4;
  std::copy(ip.begin(), ip.end(), key.begin() + 1);
  store_le(&key[17], port);
  store_le(&key[19], scope_id);
  store_le(&key[23], flowinfo);
  return xxh3_64(key);
}

uint32_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) noexcept {
  std::memset(&out, 0, sizeof out);
  if (a.is_v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(a.port);
    sa.sin6_flowinfo = a.flowinfo;
    sa.sin6_scope_id = a.scope_id;
    std::memcpy(&sa.sin6_addr, a.ip.data(), 16);
    std::memcpy(&out, &sa, sizeof sa);
    return sizeof sa;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  std::memcpy(&out, &sa, sizeof sa);
  return sizeof sa;
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, uint32_t len) noexcept {
  if (len < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, sa, sizeof family);
  SocketAddr a;
  if (family == AF_INET6) {
    if (len < sizeof(sockaddr_in6)) return std::nullopt;
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    a.is_v6 = true;
    std::memcpy(a.ip.data(), &in6.sin6_addr, 16);
    a.port = ntohs(in6.sin6_port);
    a.scope_id = in6.sin6_scope_id;
    a.flowinfo = in6.sin6_flowinfo;
    return a;
  }
  if (family == AF_INET) {
    if (len < sizeof(sockaddr_in)) return std::nullopt;
    sockaddr_in in4;
    std::memcpy(&in4, sa, sizeof in4);
    std::memcpy(a.ip.data(), &in4.sin_addr, 4);
    a.port = ntohs(in4.sin_port);
    return a;
  }
  return std::nullopt;
}

}  // namespace zor
