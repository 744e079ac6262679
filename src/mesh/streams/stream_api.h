// The stream API over a node's components: open and close (fenced by the
// session incarnation and the stream epoch a handle remembers), the
// statistics snapshot, and the send path.
//
// Send path (send_on_stream), in order: every payload at most 8,104 bytes
// (EventTooLarge before any other check); the peer's session (NotConnected)
// of the handle's incarnation (SessionSuperseded); a partitioned path
// succeeds sending nothing; the stream with the handle's epoch
// (NotConnected); a reliable batch needing more packets than the stream's
// window is refused for good (BatchTooLarge), and otherwise must find room
// in the engine for every packet (Backpressure). Payloads are packed greedily in order
// into packets of at most 8,108 framed bytes; each packet takes credit
// (framed bytes + 84) and one sequence number. Without credit the first
// packet fails with Backpressure (nothing sent); a later packet waits for
// credit (woken by returns, backoff 5 ms doubling to 200 ms) up to the
// stall budget, then fails with the credit-stalled text. Flags: 0x01 on a
// reliable send (0x40 too on the stream's first reliable sequence), else
// 0x80 with the high option. A packet goes straight to the socket, or on a
// scheduled stream into the router's fair scheduler (a full queue counts
// as no credit). A failed or abandoned packet gives its credit and, when
// still the last taken, its sequence number back; a sent reliable packet
// stays in the engine until acknowledged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "bus/adapter.h"
#include "mesh/send/send_context.h"
#include "mesh/streams/stream_types.h"
#include "rt/task.h"

namespace zor::net {
class FairScheduler;
}

namespace zor::mesh {
struct Inbound;
}

namespace zor::mesh::streams {

// Opens (idempotently) stream `stream_id` on the peer's current session.
// Connection "open_stream: no session for peer 0x{hex}" without a session.
// A new stream takes the next epoch; an existing one keeps its settings
// (a reliable open switches it to reliable). The scheduler queue's weight
// becomes this open's max(weight, 1). Over `max_streams` streams, the least
// recently active are evicted.
Result<StreamHandle, bus::AdapterError> open_stream(PeerTable& peers, net::FairScheduler* scheduler,
                                                    uint64_t max_streams, uint64_t peer_node_id, uint64_t stream_id,
                                                    const StreamOpenConfig& config);

// Closes the handle's stream: nothing to close (no session, no stream) is
// success; another session incarnation is SessionSuperseded; another epoch
// under the id is NotConnected (that stream stays).
Result<void, StreamError> close_stream(PeerTable& peers, const StreamHandle& handle);

std::optional<StreamStats> stream_stats(const PeerTable& peers, const Inbound* inbound, uint64_t peer_node_id,
                                        uint64_t stream_id);

struct StreamSendContext {
  SendContext send;
  std::shared_ptr<net::FairScheduler> scheduler;  // for scheduled streams
  Duration stall_budget = Duration::from_secs(30);
};

rt::Task<Result<void, StreamError>> send_on_stream(StreamSendContext ctx, StreamHandle handle,
                                                   std::vector<Bytes> batch);
// send_on_stream up to max_retries + 1 times while it reports Backpressure,
// sleeping 5 ms doubling to 200 ms after each (the last included); other
// errors return at once.
rt::Task<Result<void, StreamError>> send_with_retry(StreamSendContext ctx, StreamHandle handle,
                                                    std::vector<Bytes> batch, uint64_t max_retries);

}  // namespace zor::mesh::streams
