// Streams from C: open, statistics, sends, shard receive, close and
// release, and stream inboxes.
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "capi/mesh_codes.h"
#include "capi/out.h"
#include "mesh/node.h"
#include "mesh/streams/stream_inbox.h"
#include "zor/zor.h"

namespace {

using zor::capi::call;
using zor::capi::code;
using zor::capi::MeshCode;
using zor::capi::MeshFamily;
using zor::capi::MeshStreamFamily;
using zor::capi::StreamInboxFamily;
using zor::mesh::streams::StreamError;

static_assert(std::is_same_v<size_t, uint64_t>, "the C interface's sizes are 64-bit");

// StreamOpenConfig: reliability, window_bytes, fairness_weight. The code of
// a refusal, or the settings.
std::variant<zor::mesh::streams::StreamOpenConfig, int32_t> read_open_config(const char* text) {
  zor::mesh::streams::StreamOpenConfig config;
  if (text == nullptr) return config;
  const std::string_view s(text);
  if (!zor::is_valid_utf8(s)) return code(MeshCode::Utf8);
  static constexpr std::array<std::string_view, 3> kKeys = {"reliability", "window_bytes", "fairness_weight"};
  auto root = zor::json_read(s);
  if (!root) return code(MeshCode::Invalid);
  auto f = zor::json_record_fields(*root, kKeys, 3, "StreamOpenConfig");
  if (!f) return code(MeshCode::Invalid);
  auto reliability = zor::json_field_string({(*f)[0], kKeys[0]});
  auto window = zor::json_field_uint({(*f)[1], kKeys[1]}, 32);
  auto weight = zor::json_field_uint({(*f)[2], kKeys[2]}, 8);
  if (!reliability || !window || !weight) return code(MeshCode::Invalid);
  if (*reliability) {
    // An unknown word is -114, kept as hosts know it.
    if (**reliability == "reliable") {
      config.reliable = true;
    } else if (**reliability != "fire_and_forget") {
      return code(MeshCode::Failed);
    }
  }
  if (*window) config.window_bytes = static_cast<uint32_t>(**window);
  if (*weight && **weight > 1) config.fairness_weight = static_cast<uint8_t>(**weight);
  return config;
}

std::string stats_json(const std::optional<zor::mesh::streams::StreamStats>& s) {
  if (!s) return "null";
  std::string out;
  out.reserve(320);
  const auto u = [&](const char* key, uint64_t v, bool comma = true) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(v);
    if (comma) out += ',';
  };
  out += '{';
  u("tx_seq", s->tx_seq);
  u("rx_seq", s->rx_seq);
  u("inbound_pending", s->inbound_pending);
  u("last_activity_ns", s->last_activity_ns);
  out += s->active ? "\"active\":true," : "\"active\":false,";
  u("backpressure_events", s->backpressure_events);
  u("tx_credit_remaining", s->tx_credit_remaining);
  u("tx_window", s->tx_window);
  u("credit_grants_received", s->credit_grants_received);
  u("credit_grants_sent", s->credit_grants_sent, false);
  out += '}';
  return out;
}

// A send's outcome: the code, and for a payload over the limit its size.
struct SendOutcome {
  int32_t code = 0;
  uint64_t size = 0;
  uint64_t limit = 0;
};
SendOutcome send_outcome(const zor::Result<void, StreamError>& r) {
  if (r) return {};
  return {zor::capi::stream_code(r.error()), r.error().size, r.error().limit};
}

zor::rt::Task<SendOutcome> run_send(std::shared_ptr<zor::mesh::MeshNode> node, zor::mesh::streams::StreamHandle stream,
                                    std::vector<zor::Bytes> batch, std::optional<uint64_t> retries) {
  if (retries) {
    auto r = co_await node->send_with_retry(stream, std::move(batch), *retries);
    co_return send_outcome(r);
  }
  auto r = co_await node->send_on_stream(stream, std::move(batch));
  co_return send_outcome(r);
}

// The shared body of the three sends: argument checks, both handles, the
// node identity test, the payload copies, the send and its mapping.
int32_t send(MeshStreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens, uint64_t count,
             std::optional<uint64_t> retries, MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit) {
  if (stream == nullptr || mesh == nullptr || (count > 0 && (payloads == nullptr || lens == nullptr)))
    return code(MeshCode::Null);
  return call<MeshStreamFamily>(stream, {}, [&](MeshStreamHandle& s) -> int32_t {
    return call<MeshFamily>(mesh, {}, [&](MeshNodeHandle& m) -> int32_t {
      if (s.node.get() != m.node.get()) return code(MeshCode::OtherNode);
      std::vector<zor::Bytes> batch;
      // Grown as payloads are copied: a count from the host reserves nothing.
      for (uint64_t i = 0; i < count; ++i) {
        if (lens[i] >= (uint64_t{1} << 63) || (payloads[i] == nullptr && lens[i] > 0)) return code(MeshCode::Null);
        batch.push_back(lens[i] == 0 ? zor::Bytes() : zor::Bytes::copy_from({payloads[i], lens[i]}));
      }
      return zor::capi::on_running_node(m.node, [&] {
        const SendOutcome out = zor::capi::block_on_mesh(run_send(m.node, s.stream, std::move(batch), retries));
        if (out.code == code(MeshCode::TooLarge)) {
          if (out_size) *out_size = out.size;
          if (out_limit) *out_limit = out.limit;
        }
        return out.code;
      });
    });
  });
}

std::string shard_json(const zor::bus::PollResponse& page) {
  std::string out = "[";
  for (size_t i = 0; i < page.events.size(); ++i) {
    const auto& e = page.events[i];
    if (i) out += ',';
    out += "{\"id\":";
    zor::append_json_string(out, e.id);
    out += ",\"payload_b64\":\"";
    out += zor::base64_encode(e.raw.span());
    out += "\",\"insertion_ts\":";
    out += std::to_string(e.insertion_ts);
    out += ",\"shard_id\":";
    out += std::to_string(e.shard_id);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_mesh_open_stream(MeshNodeHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* config_json, MeshStreamHandle** out_stream) {
  return call<MeshFamily>(handle, {out_stream}, [&](MeshNodeHandle& h) -> int32_t {
    auto config = read_open_config(config_json);
    if (const int32_t* failed = std::get_if<int32_t>(&config)) return *failed;
    return zor::capi::on_running_node(h.node, [&] {
      auto opened = h.node->open_stream(peer_node_id, stream_id, std::get<0>(config));
      if (!opened) return zor::capi::adapter_code(opened.error());
      MeshStreamHandle* s = zor::capi::make_block<MeshStreamHandle>();
      s->node = h.node;
      s->stream = *opened;
      *out_stream = s;
      return code(MeshCode::Ok);
    });
  });
}

ZOR_API int32_t zor_mesh_stream_stats(MeshNodeHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                      char** out_json, size_t* out_len) {
  return call<MeshFamily>(handle, {out_json, out_len}, [&](MeshNodeHandle& h) {
    return zor::capi::write_string_out(stats_json(h.node->stream_stats(peer_node_id, stream_id)), out_json, out_len);
  });
}

ZOR_API int32_t zor_mesh_send(MeshStreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                              uint64_t count, MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit) {
  return send(stream, payloads, lens, count, std::nullopt, mesh, out_size, out_limit);
}

ZOR_API int32_t zor_mesh_send_with_retry(MeshStreamHandle* stream, const uint8_t* const* payloads,
                                         const uint64_t* lens, uint64_t count, uint32_t max_retries,
                                         MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit) {
  return send(stream, payloads, lens, count, max_retries, mesh, out_size, out_limit);
}

ZOR_API int32_t zor_mesh_send_blocking(MeshStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                                       size_t count, MeshNodeHandle* mesh, uint64_t* out_size, uint64_t* out_limit) {
  return send(stream, payloads, lens, count, uint64_t{4096}, mesh, out_size, out_limit);
}

ZOR_API int32_t zor_mesh_recv_shard(MeshNodeHandle* handle, uint16_t shard_id, uint32_t limit, char** out_json,
                                    uint64_t* out_len) {
  return call<MeshFamily>(handle, {out_json, out_len}, [&](MeshNodeHandle& h) -> int32_t {
    // A blocking export by its contract (the guard applies), although the
    // node's shard poll never waits: it runs on the calling thread.
    if (zor::capi::inside_library_runtime()) zor::capi::fatal_inside_runtime(zor::capi::Area::Mesh);
    return zor::capi::on_running_node(h.node, [&] {
      auto page = h.node->poll_shard(shard_id, limit);
      if (!page) return zor::capi::adapter_code(page.error());
      return zor::capi::write_string_out(shard_json(*page), out_json, out_len);
    });
  });
}

ZOR_API int32_t zor_mesh_close_stream(MeshStreamHandle* stream) {
  if (stream == nullptr) return code(MeshCode::Null);
  int32_t result = code(MeshCode::Ok);
  {
    zor::capi::Lease held = zor::capi::lease(stream->ctl);
    if (!held) return code(MeshCode::Closed);
    result = zor::capi::on_running_node(stream->node, [&] {
      auto closed = stream->node->close_stream(stream->stream);
      return closed ? code(MeshCode::Ok) : zor::capi::stream_code(closed.error());
    });
  }
  zor_mesh_stream_free(stream);
  return result;
}

ZOR_API void zor_mesh_stream_free(MeshStreamHandle* stream) {
  zor::capi::free_handle(stream, [](MeshStreamHandle& s) { s.node.reset(); });
}

ZOR_API int32_t zor_mesh_open_stream_inbox(MeshNodeHandle* handle, uint64_t stream_id, uint32_t capacity,
                                           StreamInboxHandle** out_inbox) {
  return call<MeshFamily>(handle, {out_inbox}, [&](MeshNodeHandle& h) -> int32_t {
    return zor::capi::on_running_node(h.node, [&] {
      auto inbox = h.node->register_stream_inbox(stream_id, capacity);
      if (!inbox) return code(MeshCode::InboxTaken);
      {
        std::lock_guard<std::mutex> lk(h.inboxes_mu);
        std::erase_if(h.inboxes, [](const auto& weak) { return weak.expired(); });
        h.inboxes.push_back(inbox);
      }
      StreamInboxHandle* ih = zor::capi::make_block<StreamInboxHandle>();
      ih->inbox = std::move(inbox);
      ih->node = h.node;
      *out_inbox = ih;
      return code(MeshCode::Ok);
    });
  });
}

ZOR_API int32_t zor_mesh_stream_inbox_recv(StreamInboxHandle* inbox, uint32_t timeout_ms, uint64_t* out_peer,
                                           uint8_t** out_payload, size_t* out_len) {
  return call<StreamInboxFamily>(inbox, {out_peer, out_payload, out_len}, [&](StreamInboxHandle& h) -> int32_t {
    // What arrived before the node shut down is still handed out; once
    // nothing is left, an open inbox of a shut-down node answers ShutDown
    // instead of waiting.
    const auto stopped = [&] { return !h.inbox->closed() && zor::capi::node_shut_down(h.node.lock().get()); };
    auto got = h.inbox->try_recv();
    if (!got) {
      if (stopped()) return code(MeshCode::ShutDown);
      got = h.inbox->recv(timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000u);
    }
    if (!got) return stopped() ? code(MeshCode::ShutDown) : 0;
    uint8_t* copy = nullptr;
    const size_t n = got->payload.size();
    if (n > 0) {
      copy = static_cast<uint8_t*>(std::malloc(n));
      if (copy == nullptr) return code(MeshCode::Failed);
      std::memcpy(copy, got->payload.data(), n);
    }
    *out_peer = got->peer_node_id;
    *out_payload = copy;
    *out_len = n;
    return 1;
  });
}

ZOR_API uint64_t zor_mesh_stream_inbox_dropped(StreamInboxHandle* inbox) {
  if (inbox == nullptr) return 0;
  zor::capi::Lease held = zor::capi::lease(inbox->ctl);
  if (!held) return 0;
  return inbox->inbox->dropped();
}

ZOR_API int32_t zor_mesh_stream_inbox_close(StreamInboxHandle* inbox) {
  return call<StreamInboxFamily>(inbox, {}, [](StreamInboxHandle& h) {
    h.inbox->close();
    return code(MeshCode::Ok);
  });
}

ZOR_API void zor_mesh_stream_inbox_free(StreamInboxHandle* inbox) {
  if (inbox == nullptr) return;
  {
    // Closing first ends a receive that is waiting, so the drain below
    // does not wait for its timeout.
    zor::capi::Lease held = zor::capi::lease(inbox->ctl);
    if (held) inbox->inbox->close();
  }
  zor::capi::free_handle(inbox, [](StreamInboxHandle& h) { h.inbox.reset(); });
}

}  // extern "C"
