// The mesh node's C handles and their call families.
//
// Three handle kinds, each a never-released block with the shared in-use
// count and closed flag (HandleControl): the node handle (zor_mesh_new), a
// stream handle (zor_mesh_open_stream) and a stream inbox handle
// (zor_mesh_open_stream_inbox). Mesh handles are tested for null only. A
// handle's references are read by calls holding a lease and dropped only
// by the one free that set the closed flag, after the in-use count reached
// zero (release_after_drain); when calls are still in flight after 5 s the
// references stay held for good.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capi/call.h"
#include "capi/handle.h"
#include "capi/runtime.h"
#include "mesh/streams/stream_types.h"

namespace zor::mesh {
class MeshNode;
class ChannelConfigRegistry;
namespace streams {
class StreamInbox;
}
}  // namespace zor::mesh

struct MeshNodeHandle {
  zor::capi::HandleControl ctl;
  std::shared_ptr<zor::mesh::MeshNode> node;
  std::shared_ptr<zor::mesh::ChannelConfigRegistry> channel_configs;
  // The inboxes opened through this handle, woken by zor_mesh_shutdown so a
  // receive waiting on one returns instead of sitting out its timeout.
  std::mutex inboxes_mu;
  std::vector<std::weak_ptr<zor::mesh::streams::StreamInbox>> inboxes;  // guarded by inboxes_mu
};

struct MeshStreamHandle {
  zor::capi::HandleControl ctl;
  std::shared_ptr<zor::mesh::MeshNode> node;
  zor::mesh::streams::StreamHandle stream;  // fixed when the stream was opened
};

struct StreamInboxHandle {
  zor::capi::HandleControl ctl;
  std::shared_ptr<zor::mesh::streams::StreamInbox> inbox;
  // The node the inbox receives for; not kept alive by the inbox.
  std::weak_ptr<zor::mesh::MeshNode> node;
};

// A node box (zor_mesh_arc_clone) and a registry box
// (zor_mesh_channel_configs_arc_clone): one shared reference each.
struct MeshArc {
  std::shared_ptr<zor::mesh::MeshNode> node;
};
struct ChannelConfigsArc {
  std::shared_ptr<zor::mesh::ChannelConfigRegistry> registry;
};

namespace zor::capi {

// The mesh code family (named ZOR_MESH_* in zor.h).
enum class MeshCode : int32_t {
  Ok = 0,
  Null = -1,
  Utf8 = -2,
  Invalid = -3,
  Closed = -8,
  OtherNode = -10,
  ScopeFilter = -12,
  Internal = -99,  // also a text that cannot be handed out
  InboxTaken = -109,
  Config = -110,
  Connection = -111,
  Backpressure = -112,
  NotConnected = -113,
  Failed = -114,  // a failure of another kind; a stream's transport failure
  Channel = -115,
  Unauthorized = -116,
  Superseded = -117,
  TooLarge = -118,
  ShutDown = -119,  // the node has been shut down; nothing attempted
  TokenLength = -121,
  ReflexTimeout = -130,  // -130 - k for traversal failure kind k (to -137)
};
constexpr int32_t code(MeshCode c) noexcept { return static_cast<int32_t>(c); }

template <class H>
struct MeshHandleFamily {
  using Handle = H;
  using Ret = int32_t;
  static constexpr Ret kNull = code(MeshCode::Null);
  static constexpr Ret kClosed = code(MeshCode::Closed);
  static constexpr Ret kInternal = code(MeshCode::Internal);
  static bool address_ok(const H* h) noexcept { return h != nullptr; }
  static Lease enter(H& h) noexcept { return lease(h.ctl); }
};
using MeshFamily = MeshHandleFamily<MeshNodeHandle>;
using MeshStreamFamily = MeshHandleFamily<MeshStreamHandle>;
using StreamInboxFamily = MeshHandleFamily<StreamInboxHandle>;

// After zor_mesh_shutdown every export that needs a running node answers
// ShutDown without attempting anything; the accessors, statistics, channel
// registration and the releasing exports keep working.
//
// True once the node's shutdown has begun, or once the node is gone.
bool node_shut_down(const mesh::MeshNode* node) noexcept;
// A call's result as its caller should see it: a failure of the node's own
// (connection, window, session, transport, channel, traversal) that came
// while the node was shutting down is ShutDown, the reason it failed.
int32_t unless_shut_down(const mesh::MeshNode* node, int32_t result) noexcept;

// Runs `work` (returning a mesh code) on a node that is not shut down;
// ShutDown at once otherwise, and for a failure that the shutdown caused.
template <class Work>
int32_t on_running_node(const std::shared_ptr<mesh::MeshNode>& node, Work&& work) {
  if (node_shut_down(node.get())) return code(MeshCode::ShutDown);
  return unless_shut_down(node.get(), work());
}

// The free protocol: the first caller sets the closed flag, waits up to 5 s
// for calls in flight and then runs `release`; later callers, and a caller
// whose wait ran out, return without releasing anything.
template <class H, class Release>
void free_handle(H* h, Release&& release) noexcept {
  if (h == nullptr || !mark_closing(h->ctl)) return;
  if (!drain(h->ctl)) return;
  release(*h);
}

// Runs `task` on the mesh runtime to completion (the runtime-context guard
// first, then the runtime, built on first use).
template <class T>
T block_on_mesh(rt::Task<T> task) {
  return block_on_area(Area::Mesh, std::move(task));
}

}  // namespace zor::capi
