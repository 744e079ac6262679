// The mesh node handle's own exports: release, the fixed event limit, the
// NAT class, start and shutdown, the identity accessors and the boxes.
#include <string>

#include "base/hex.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "mesh/connect/nat_class.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/streams/stream_inbox.h"
#include "zor/zor.h"

namespace {

using zor::capi::call;
using zor::capi::code;
using zor::capi::MeshCode;
using zor::capi::MeshFamily;

zor::rt::Task<int32_t> start_on_runtime(std::shared_ptr<zor::mesh::MeshNode> node) {
  // Start spawns the node's loops onto the runtime it runs on. Its one
  // refusal here is a start while an accept of this node is in flight.
  auto started = node->start();
  co_return started ? code(MeshCode::Ok) : code(MeshCode::Failed);
}

zor::rt::Task<int32_t> shutdown_on_runtime(std::shared_ptr<zor::mesh::MeshNode> node) {
  co_await node->shutdown();
  co_return code(MeshCode::Ok);
}

}  // namespace

extern "C" {

ZOR_API void zor_mesh_free(MeshNodeHandle* handle) {
  zor::capi::free_handle(handle, [](MeshNodeHandle& h) {
    h.node.reset();
    h.channel_configs.reset();
  });
}

ZOR_API size_t zor_mesh_max_event_size(void) { return zor::mesh::streams::STREAM_EVENT_LIMIT; }

ZOR_API int32_t zor_mesh_nat_type(MeshNodeHandle* handle, char** out_text, size_t* out_len) {
  return call<MeshFamily>(handle, {out_text, out_len}, [&](MeshNodeHandle& h) {
    const std::string_view text = zor::mesh::nat_class_text(h.node->nat_type());
    return zor::capi::write_string_out(std::string(text), out_text, out_len);
  });
}

ZOR_API int32_t zor_mesh_start(MeshNodeHandle* handle) {
  return call<MeshFamily>(handle, {}, [&](MeshNodeHandle& h) {
    return zor::capi::on_running_node(h.node, [&] { return zor::capi::block_on_mesh(start_on_runtime(h.node)); });
  });
}

ZOR_API int32_t zor_mesh_shutdown(MeshNodeHandle* handle) {
  return call<MeshFamily>(handle, {}, [&](MeshNodeHandle& h) {
    const int32_t done = zor::capi::block_on_mesh(shutdown_on_runtime(h.node));
    // Receivers waiting on this handle's inboxes learn that nothing more
    // will come; what the inboxes hold stays there to be taken.
    std::vector<std::shared_ptr<zor::mesh::streams::StreamInbox>> inboxes;
    {
      std::lock_guard<std::mutex> lk(h.inboxes_mu);
      for (const auto& weak : h.inboxes)
        if (auto inbox = weak.lock()) inboxes.push_back(std::move(inbox));
    }
    for (const auto& inbox : inboxes) inbox->detach_senders();
    return done;
  });
}

ZOR_API uint64_t zor_mesh_node_id(MeshNodeHandle* handle) {
  if (handle == nullptr) return 0;
  zor::capi::Lease held = zor::capi::lease(handle->ctl);
  if (!held) return 0;
  return handle->node->node_id();
}

ZOR_API int32_t zor_mesh_public_key_hex(MeshNodeHandle* handle, char** out_text, size_t* out_len) {
  return call<MeshFamily>(handle, {out_text, out_len}, [&](MeshNodeHandle& h) {
    return zor::capi::write_string_out(zor::hex_encode(h.node->core()->static_keys.public_key), out_text,
                                       out_len);
  });
}

ZOR_API int32_t zor_mesh_entity_id(MeshNodeHandle* handle, uint8_t* out_entity_id) {
  return call<MeshFamily>(handle, {out_entity_id}, [&](MeshNodeHandle& h) {
    const auto& id = h.node->core()->identity.entity_id().bytes;
    std::copy(id.begin(), id.end(), out_entity_id);
    return code(MeshCode::Ok);
  });
}

ZOR_API MeshArc* zor_mesh_arc_clone(MeshNodeHandle* handle) {
  if (handle == nullptr) return nullptr;
  zor::capi::Lease held = zor::capi::lease(handle->ctl);
  if (!held) return nullptr;
  return new (std::nothrow) MeshArc{handle->node};
}

ZOR_API void zor_mesh_arc_free(MeshArc* box) { delete box; }

ZOR_API ChannelConfigsArc* zor_mesh_channel_configs_arc_clone(MeshNodeHandle* handle) {
  if (handle == nullptr) return nullptr;
  zor::capi::Lease held = zor::capi::lease(handle->ctl);
  if (!held) return nullptr;
  return new (std::nothrow) ChannelConfigsArc{handle->channel_configs};
}

ZOR_API void zor_mesh_channel_configs_arc_free(ChannelConfigsArc* box) { delete box; }

}  // extern "C"
