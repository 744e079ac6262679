// The node's stream operations: each hands its components to the stream
// API (stream_api.h), so no task holds the node.
#include "mesh/inbound.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/streams/stream_api.h"
#include "mesh/streams/stream_inbox.h"
#include "mesh/transport.h"
#include "net/router.h"

namespace zor::mesh {
namespace {

streams::StreamSendContext stream_send_context(const MeshNode& node) {
  return streams::StreamSendContext{
      SendContext{node.peers(), node.transport()->sender(), node.node_id(), static_cast<uint32_t>(node.node_id())},
      node.transport()->router ? node.transport()->router->scheduler() : nullptr,
      node.core()->config.timings.stream_credit_stall};
}

}  // namespace

Result<streams::StreamHandle, bus::AdapterError> MeshNode::open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                                       streams::StreamOpenConfig config) const {
  net::FairScheduler* scheduler = transport_->router ? transport_->router->scheduler().get() : nullptr;
  return streams::open_stream(*peers_, scheduler, core_->config.max_streams_per_session, peer_node_id, stream_id,
                              config);
}

Result<void, streams::StreamError> MeshNode::close_stream(const streams::StreamHandle& handle) const {
  return streams::close_stream(*peers_, handle);
}

std::optional<streams::StreamStats> MeshNode::stream_stats(uint64_t peer_node_id, uint64_t stream_id) const {
  return streams::stream_stats(*peers_, inbound_.get(), peer_node_id, stream_id);
}

rt::Task<Result<void, streams::StreamError>> MeshNode::send_on_stream(streams::StreamHandle handle,
                                                                      std::vector<Bytes> batch) const {
  return streams::send_on_stream(stream_send_context(*this), std::move(handle), std::move(batch));
}

rt::Task<Result<void, streams::StreamError>> MeshNode::send_with_retry(streams::StreamHandle handle,
                                                                       std::vector<Bytes> batch,
                                                                       uint64_t max_retries) const {
  return streams::send_with_retry(stream_send_context(*this), std::move(handle), std::move(batch), max_retries);
}

std::shared_ptr<streams::StreamInbox> MeshNode::open_stream_inbox(uint64_t stream_id, uint64_t capacity) const {
  auto inbox = std::make_shared<streams::StreamInbox>(capacity);
  auto old = inbound_->stream_handlers->insert(stream_id, inbox);
  if (old && *old) {
    if (auto prev = std::dynamic_pointer_cast<streams::StreamInbox>(*old)) prev->detach_senders();
  }
  return inbox;
}

std::shared_ptr<streams::StreamInbox> MeshNode::register_stream_inbox(uint64_t stream_id, uint64_t capacity) const {
  auto inbox = std::make_shared<streams::StreamInbox>(capacity);
  const std::shared_ptr<streams::StreamInbox::HandlerTable>& table = inbound_->stream_handlers;
  const bool taken = table->entry(stream_id, [&](auto& e) {
    if (e.occupied() && e.get()) return false;
    e.insert(inbox);
    return true;
  });
  if (!taken) return nullptr;
  inbox->bind_registration(table, stream_id);
  return inbox;
}

}  // namespace zor::mesh
