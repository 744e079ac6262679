// The stream receive gate: admission of one inbound packet of a sequenced
// kind to its stream, on the session's receive path.
//
// Per packet (header, wire size = plaintext + 84, whether it is data, i.e.
// not one of the control kinds 0x0B00-0x0B03):
//   1. reliable request: header flag 0x01, or the node forces reliability;
//   2. the stream's state is found or created (reliable when requested; a
//      stream that would exceed the session's stream cap is not created:
//      the packet is dropped and counted);
//   3. a reset the peer asked for is applied first (receive state back to
//      its start; the next reliable packet sets the receive base); flag 0x40
//      (first reliable sequence) switches the receive mode to reliable
//      from this sequence, a reliable request makes sure it is reliable;
//   4. on a reliable stream a data packet ahead of the next expected
//      sequence may be held only while the held bytes plus its size stay
//      within max(reorder limit, 8192) (or nothing is held yet);
//   5. the mode accepts each sequence once (Drop otherwise);
//   6. a data packet at or beyond the next expected sequence after that is
//      held (Hold), else delivered;
//   7. accounting: a delivered data packet of a fire-and-forget stream
//      adds its wire size to the stream's received bytes at once. On a
//      reliable stream nothing is counted here: the dispatch counts a
//      packet when it hands it on (credit_now), or once the application
//      took its events from a queue or an inbox (credit_when_taken), so
//      the credit the acknowledgements return never covers a packet still
//      waiting behind a hole or in front of a paused reader (control
//      packets never count; held packets a reset gives up are counted
//      then);
//   8. registration: the latest received-byte count is recorded for the
//      acknowledgement flush loop (unless the peer's path is partitioned),
//      which is kicked. Duplicates on a reliable stream are recorded too,
//      so a retransmission whose acknowledgement was lost is acknowledged
//      again. Every credit returned later is recorded the same way.
// The receive mode belongs to the receive path (one writer); what the
// acknowledgement traffic needs of it is published on the stream's state
// after every admitted packet (StreamState::ReceiveReport).
#pragma once

#include <memory>

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh {
struct PeerTable;
}

namespace zor::mesh::streams {

struct StreamControl;
enum class AckWake : uint8_t;  // stream_control.h

// 2 s after a close, control events for the stream are handled again.
bool recently_closed(net::PeerSession& session, uint64_t stream_id);

// Queues an acknowledgement of the stream's received-byte count `total`
// for the flush loop (unless the peer is gone from this session or its
// path is partitioned) and wakes the loop: at once, or, from a receive
// loop, when its batch of datagrams ends (on_batch_end).
void record_stream_ack(StreamControl& control, PeerTable* peers, const std::shared_ptr<net::PeerSession>& session,
                       uint64_t peer_node_id, uint64_t stream_id, uint64_t total, AckWake wake);

class StreamReceiveGate final : public StreamGate {
 public:
  StreamReceiveGate(std::shared_ptr<StreamControl> control, std::shared_ptr<PeerTable> peers)
      : control_(std::move(control)), peers_(std::move(peers)) {}

  GateVerdict admit(InboundSessionHandler& session, const wire::ZorHeader& header, wire::ReliabilityMode& stream,
                    uint64_t cost, bool counts_as_data) override;
  void credit_now(InboundSessionHandler& session, uint64_t stream_id, uint64_t cost) override;
  // Gives the flush loop the one wake the batch's acknowledgements deferred.
  void end_receive_batch() override;
  std::shared_ptr<const void> credit_when_taken(InboundSessionHandler& session, uint64_t stream_id,
                                                uint64_t cost) override;

 private:
  std::shared_ptr<StreamControl> control_;
  std::shared_ptr<PeerTable> peers_;
};

}  // namespace zor::mesh::streams
