// Sessions from C: connect and accept, and the direct-path connects.
#include <string>

#include "base/utf8.h"
#include "capi/mesh_codes.h"
#include "capi/out.h"
#include "mesh/connect/nat_class.h"
#include "mesh/node.h"
#include "zor/zor.h"

namespace {

using zor::capi::call;
using zor::capi::code;
using zor::capi::MeshCode;
using zor::capi::MeshFamily;
using Key = std::array<uint8_t, 32>;

zor::rt::Task<int32_t> run_connect(std::shared_ptr<zor::mesh::MeshNode> node, zor::SocketAddr addr, Key key,
                                   uint64_t peer) {
  auto done = co_await node->connect(addr, key, peer);
  co_return done ? code(MeshCode::Ok) : zor::capi::adapter_code(done.error());
}

// The accepted peer's address text, or the failure's code.
struct AcceptOutcome {
  int32_t code = 0;
  std::string addr;
};
zor::rt::Task<AcceptOutcome> run_accept(std::shared_ptr<zor::mesh::MeshNode> node, uint64_t peer) {
  auto done = co_await node->accept(peer);
  if (!done) co_return AcceptOutcome{zor::capi::adapter_code(done.error()), {}};
  co_return AcceptOutcome{code(MeshCode::Ok), done->to_wire_string()};
}

zor::rt::Task<int32_t> run_connect_direct(std::shared_ptr<zor::mesh::MeshNode> node, uint64_t peer, Key key,
                                          std::optional<uint64_t> coordinator) {
  if (coordinator) {
    auto done = co_await node->connect_direct(peer, key, *coordinator);
    co_return done ? code(MeshCode::Ok) : zor::capi::traversal_code(done.error());
  }
  auto done = co_await node->connect_direct_auto(peer, key);
  co_return done ? code(MeshCode::Ok) : zor::capi::traversal_code(done.error());
}

int32_t connect_direct(MeshNodeHandle* handle, uint64_t peer, const char* key_text,
                       std::optional<uint64_t> coordinator) {
  return call<MeshFamily>(handle, {key_text}, [&](MeshNodeHandle& h) -> int32_t {
    auto key = zor::capi::decode_peer_key(key_text);
    if (const int32_t* failed = std::get_if<int32_t>(&key)) return *failed;
    return zor::capi::on_running_node(h.node, [&] {
      return zor::capi::block_on_mesh(run_connect_direct(h.node, peer, std::get<Key>(key), coordinator));
    });
  });
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_mesh_connect(MeshNodeHandle* handle, const char* peer_addr, const char* peer_public_key,
                                 uint64_t peer_node_id) {
  return call<MeshFamily>(handle, {peer_addr, peer_public_key}, [&](MeshNodeHandle& h) -> int32_t {
    const std::string_view addr_text(peer_addr);
    if (!zor::is_valid_utf8(addr_text)) return code(MeshCode::Utf8);
    const std::optional<zor::SocketAddr> addr = zor::capi::parse_socket_addr(addr_text);
    if (!addr) return code(MeshCode::Connection);
    auto key = zor::capi::decode_peer_key(peer_public_key);
    if (const int32_t* failed = std::get_if<int32_t>(&key)) return *failed;
    return zor::capi::on_running_node(h.node, [&] {
      return zor::capi::block_on_mesh(run_connect(h.node, *addr, std::get<Key>(key), peer_node_id));
    });
  });
}

ZOR_API int32_t zor_mesh_accept(MeshNodeHandle* handle, uint64_t peer_node_id, char** out_text, size_t* out_len) {
  return call<MeshFamily>(handle, {out_text, out_len}, [&](MeshNodeHandle& h) -> int32_t {
    return zor::capi::on_running_node(h.node, [&] {
      AcceptOutcome out = zor::capi::block_on_mesh(run_accept(h.node, peer_node_id));
      if (out.code != 0) return out.code;
      return zor::capi::write_string_out(std::move(out.addr), out_text, out_len);
    });
  });
}

ZOR_API int32_t zor_mesh_connect_direct(MeshNodeHandle* handle, uint64_t peer_node_id, const char* peer_public_key,
                                        uint64_t coordinator) {
  return connect_direct(handle, peer_node_id, peer_public_key, coordinator);
}

ZOR_API int32_t zor_mesh_connect_direct_auto(MeshNodeHandle* handle, uint64_t peer_node_id,
                                             const char* peer_public_key) {
  return connect_direct(handle, peer_node_id, peer_public_key, std::nullopt);
}

}  // extern "C"
