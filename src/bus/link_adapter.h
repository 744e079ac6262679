// LinkAdapter: the bus adapter "zor", joining two event buses over one
// encrypted UDP session. One side is the initiator (it knows the peer's
// address and static public key), the other the responder (it holds the
// matching static keypair); both hold the same pre-shared key.
//
// What a bus ingests leaves through on_batch, packed into sealed packets of
// stream id = the batch's shard; what poll_shard returns is what arrived
// from the peer. The link's socket is a session-layer socket
// (net/session/): its one receive loop sorts every datagram, feeds the
// handshake driver, opens the session's packets and hands their events to
// the link's inbox; a heartbeat task sends one heartbeat at once and then
// one per heartbeat_interval. The link sends no acknowledgements, never
// retransmits and never re-runs the handshake of an ended session.
//
// Stored events and ids. Each shard keeps its events in arrival order with
// ids "{n}:{i}": n counts the packets the shard has stored (from 0), i is
// the event's index in its packet; insertion_ts is the sender's packet
// sequence number. A poll returns events after `from_id` and leaves them
// stored; they are removed once a later poll's `from_id` has passed them
// (a consumer's cursor moves past what it has been given), so events that
// a bus poll read but cut from its page are returned again by the next
// poll. Each shard holds at most kMaxStoredEventsPerShard events; a packet
// that does not fit is refused whole and counted.
//
// Events longer than wire::MAX_EVENT_LEN (8104 bytes) cannot travel in one
// packet: on_batch sends every other event of the batch and then fails with
// AdapterError::Serialization naming the first refused event and carrying
// how many were refused (not retried, so what was sent is never sent twice;
// the bus counts the rest as dispatched and the refused ones as dropped).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/adapter.h"
#include "bus/config.h"
#include "net/peer_session.h"
#include "net/session/drop_counters.h"
#include "base/socket_addr.h"

namespace zor::bus {

// Kernel buffer sizes the link asks for (the kernel may grant less).
inline constexpr uint32_t kLinkSocketBufferSize = 64u << 20;
inline constexpr size_t kMaxStoredEventsPerShard = size_t{1} << 20;

// "{a}:{b}" with a and b unsigned decimal 64-bit numbers, each non-empty
// and optionally preceded by one "+"; nothing otherwise.
std::optional<std::pair<uint64_t, uint64_t>> parse_event_id(std::string_view id);
// Numeric order when both parse, otherwise bytewise text order.
bool event_id_after(std::string_view id, std::string_view from_id);

struct LinkStats {
  uint64_t oversized_events_refused = 0;  // events on_batch could not send
  uint64_t stored_events_refused = 0;     // arrivals beyond a shard's bound
  uint64_t handshake_answers_repeated = 0;
  // Receive blocks the socket's pool has made: it stays small while stored
  // events do not hold blocks.
  uint64_t receive_blocks_made = 0;
  net::session::SessionDropStats dropped;  // datagrams the link's socket dropped, by reason
};

class LinkInbox;
struct LinkParts;

class LinkAdapter final : public Adapter {
 public:
  // Checks the link rules ("invalid config: {}" as Fatal) and builds the
  // adapter without touching the network.
  static Result<std::shared_ptr<LinkAdapter>, AdapterError> create(const LinkConfig& config);
  // Stops the tasks if they still run; the socket closes once they end.
  ~LinkAdapter() override;

  rt::Task<AdapterResult> init() override;
  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  rt::Task<AdapterResult> flush() override;
  rt::Task<AdapterResult> shutdown() override;
  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                             uint64_t limit) override;
  std::string_view name() const override { return "zor"; }
  rt::Task<bool> is_healthy() override;

  // Observation.
  std::optional<SocketAddr> local_addr() const;
  std::shared_ptr<net::PeerSession> session() const;
  LinkStats stats() const;
  // Receive loop and heartbeat task that have not ended.
  size_t running_tasks() const;
  uint64_t heartbeats_sent() const noexcept { return heartbeats_sent_->load(std::memory_order_relaxed); }

  // For create() (and make_shared); does not check the link rules.
  explicit LinkAdapter(const LinkConfig& config);

 private:
  std::shared_ptr<LinkParts> parts() const;

  const LinkConfig settings_;
  std::shared_ptr<LinkInbox> received_events_;
  mutable std::mutex parts_lock_;
  std::shared_ptr<LinkParts> parts_;  // guarded by parts_lock_; set by init
  std::atomic<bool> initialized_{false};
  std::atomic<bool> shut_down_{false};
  std::atomic<uint64_t> oversized_refused_{0};
  std::shared_ptr<std::atomic<uint64_t>> heartbeats_sent_;
};

// The link's adapter behind the bus's Adapter interface.
Result<std::shared_ptr<Adapter>, AdapterError> make_link_adapter(const LinkConfig& config);

}  // namespace zor::bus
