#include "capi/mesh_codes.h"

#include <string>

#include "base/hex.h"
#include "base/unicode_space.h"
#include "base/utf8.h"
#include "mesh/connect/nat_class.h"
#include "mesh/lifecycle.h"
#include "mesh/membership/request.h"
#include "mesh/node.h"

namespace zor::capi {

bool node_shut_down(const mesh::MeshNode* node) noexcept {
  return node == nullptr || node->lifecycle()->shutdown_begun();
}

int32_t unless_shut_down(const mesh::MeshNode* node, int32_t result) noexcept {
  const bool node_failure =
      result == code(MeshCode::Connection) || result == code(MeshCode::Backpressure) ||
      result == code(MeshCode::NotConnected) || result == code(MeshCode::Failed) ||
      result == code(MeshCode::Channel) || result == code(MeshCode::Superseded) ||
      (result <= code(MeshCode::ReflexTimeout) && result > code(MeshCode::ReflexTimeout) - 8);
  return node_failure && node_shut_down(node) ? code(MeshCode::ShutDown) : result;
}

int32_t adapter_code(const bus::AdapterError& e) noexcept {
  return e.kind == bus::AdapterError::Kind::Connection ? code(MeshCode::Connection) : code(MeshCode::Failed);
}

int32_t traversal_code(const mesh::TraversalError& e) noexcept {
  return code(MeshCode::ReflexTimeout) - static_cast<int32_t>(e.kind);
}

int32_t stream_code(const mesh::streams::StreamError& e) noexcept {
  using K = mesh::streams::StreamError::Kind;
  switch (e.kind) {
    case K::Backpressure: return code(MeshCode::Backpressure);
    case K::NotConnected: return code(MeshCode::NotConnected);
    case K::SessionSuperseded: return code(MeshCode::Superseded);
    case K::Transport: return code(MeshCode::Failed);
    case K::EventTooLarge: return code(MeshCode::TooLarge);
  }
  return code(MeshCode::Failed);
}

int32_t channel_error_code(const bus::AdapterError& e) noexcept {
  if (e.kind != bus::AdapterError::Kind::Connection) return code(MeshCode::Channel);
  std::string_view rest(e.message);
  if (!rest.starts_with(mesh::kMembershipRejectedPrefix)) return code(MeshCode::Channel);
  rest = trim_unicode_space(rest.substr(mesh::kMembershipRejectedPrefix.size()));
  return rest == "Some(Unauthorized)" ? code(MeshCode::Unauthorized) : code(MeshCode::Channel);
}

std::variant<std::array<uint8_t, 32>, int32_t> decode_peer_key(const char* text) noexcept {
  const std::string_view s(text);
  if (!is_valid_utf8(s)) return code(MeshCode::Utf8);
  auto key = hex_decode_array<32>(s);
  if (!key || s.size() != 64) return code(MeshCode::Connection);
  return *key;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) noexcept {
  // A scope id is a decimal number here, never an interface name.
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    const size_t close = text.find(']', pct);
    if (close == std::string_view::npos || close == pct + 1) return std::nullopt;
    for (size_t i = pct + 1; i < close; ++i)
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  try {
    return SocketAddr::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zor::capi
