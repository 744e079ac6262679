// NAT classification, the reflexive address and traversal statistics from C.
#include <algorithm>
#include <cstring>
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

// The probe's address text, or the failure's code.
struct ProbeOutcome {
  int32_t code = 0;
  std::string addr;
};
zor::rt::Task<ProbeOutcome> run_probe(std::shared_ptr<zor::mesh::MeshNode> node, uint64_t peer) {
  auto seen = co_await node->probe_reflex(peer);
  if (!seen) co_return ProbeOutcome{zor::capi::traversal_code(seen.error()), {}};
  co_return ProbeOutcome{code(MeshCode::Ok), seen->to_wire_string()};
}

zor::rt::Task<int32_t> run_reclassify(std::shared_ptr<zor::mesh::MeshNode> node) {
  co_await node->reclassify_nat();
  co_return code(MeshCode::Ok);
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_mesh_clear_reflex_override(MeshNodeHandle* handle) {
  return call<MeshFamily>(handle, {}, [](MeshNodeHandle& h) {
    return zor::capi::on_running_node(h.node, [&] {
      h.node->clear_reflex_override();
      return code(MeshCode::Ok);
    });
  });
}

ZOR_API int32_t zor_mesh_set_reflex_override(MeshNodeHandle* handle, const char* external_addr) {
  return call<MeshFamily>(handle, {external_addr}, [&](MeshNodeHandle& h) -> int32_t {
    const std::string_view text(external_addr);
    if (!zor::is_valid_utf8(text)) return code(MeshCode::Utf8);
    const std::optional<zor::SocketAddr> addr = zor::capi::parse_socket_addr(text);
    if (!addr) return code(MeshCode::Config);
    return zor::capi::on_running_node(h.node, [&] {
      h.node->set_reflex_override(*addr);
      return code(MeshCode::Ok);
    });
  });
}

ZOR_API int32_t zor_mesh_reflex_addr(MeshNodeHandle* handle, char** out_text, size_t* out_len) {
  return call<MeshFamily>(handle, {out_text, out_len}, [&](MeshNodeHandle& h) {
    const std::optional<zor::SocketAddr> addr = h.node->reflex_addr();
    return zor::capi::write_string_out(addr ? addr->to_wire_string() : std::string(), out_text, out_len);
  });
}

ZOR_API int32_t zor_mesh_peer_nat_type(MeshNodeHandle* handle, uint64_t peer_node_id, char** out_text,
                                       size_t* out_len) {
  return call<MeshFamily>(handle, {out_text, out_len}, [&](MeshNodeHandle& h) {
    const std::string_view text = zor::mesh::nat_class_text(h.node->peer_nat_type(peer_node_id));
    return zor::capi::write_string_out(std::string(text), out_text, out_len);
  });
}

ZOR_API int32_t zor_mesh_probe_reflex(MeshNodeHandle* handle, uint64_t peer_node_id, char** out_text,
                                      size_t* out_len) {
  return call<MeshFamily>(handle, {out_text, out_len}, [&](MeshNodeHandle& h) -> int32_t {
    return zor::capi::on_running_node(h.node, [&] {
      ProbeOutcome out = zor::capi::block_on_mesh(run_probe(h.node, peer_node_id));
      if (out.code != 0) return out.code;
      return zor::capi::write_string_out(std::move(out.addr), out_text, out_len);
    });
  });
}

ZOR_API int32_t zor_mesh_reclassify_nat(MeshNodeHandle* handle) {
  return call<MeshFamily>(handle, {}, [](MeshNodeHandle& h) {
    return zor::capi::on_running_node(h.node, [&] { return zor::capi::block_on_mesh(run_reclassify(h.node)); });
  });
}

ZOR_API int32_t zor_mesh_traversal_stats(MeshNodeHandle* handle, uint64_t* out_punches_attempted,
                                         uint64_t* out_punches_succeeded, uint64_t* out_relay_fallbacks) {
  return call<MeshFamily>(handle, {}, [&](MeshNodeHandle& h) {
    const zor::mesh::TraversalSnapshot s = h.node->traversal_stats();
    if (out_punches_attempted) *out_punches_attempted = s.punches_attempted;
    if (out_punches_succeeded) *out_punches_succeeded = s.punches_succeeded;
    if (out_relay_fallbacks) *out_relay_fallbacks = s.relay_fallbacks;
    return code(MeshCode::Ok);
  });
}

ZOR_API int32_t zor_mesh_traversal_stats_v2(MeshNodeHandle* handle, MeshTraversalStatsV2* out_stats) {
  return call<MeshFamily>(handle, {out_stats}, [&](MeshNodeHandle& h) {
    const zor::mesh::TraversalSnapshot s = h.node->traversal_stats();
    // Bytes 0 to 152 are written; the padding after them is the host's.
    out_stats->punches_attempted = s.punches_attempted;
    out_stats->punches_succeeded = s.punches_succeeded;
    out_stats->punches_failed = s.punches_failed;
    out_stats->relay_fallbacks = s.relay_fallbacks;
    out_stats->punch_timeouts = s.punch_timeouts;
    out_stats->punch_rejections = s.punch_rejections;
    out_stats->rendezvous_no_relay = s.rendezvous_no_relay;
    out_stats->upgrades_attempted = s.upgrades_attempted;
    out_stats->upgrades_succeeded = s.upgrades_succeeded;
    out_stats->upgrades_deferred_busy = s.upgrades_deferred_busy;
    out_stats->port_mapping_renewals = s.port_mapping_renewals;
    out_stats->port_mapping_active = s.port_mapping_active ? 1 : 0;
    std::memset(out_stats->port_mapping_external, 0, sizeof out_stats->port_mapping_external);
    if (s.port_mapping_external) {
      const std::string text = s.port_mapping_external->to_wire_string();
      std::memcpy(out_stats->port_mapping_external, text.data(),
                  std::min(text.size(), sizeof out_stats->port_mapping_external - 1));
    }
    return code(MeshCode::Ok);
  });
}

}  // extern "C"
