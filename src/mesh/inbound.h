// Inbound: one component of a mesh node. What the receive path shares:
// the shard queues poll_shard reads, the channel and stream handler tables
// the data path delivers to, the blocked sources and relay addresses the
// classifier consults, and the counters of everything it drops.
// A node holds it by shared pointer; tasks and session handlers that work
// on it hold their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "mesh/dispatch/channel_index.h"
#include "mesh/dispatch/relay_demux.h"
#include "mesh/dispatch/shard_queues.h"

namespace zor::mesh {

namespace streams {
struct StreamControl;
}
struct HandlerSlots;
struct NatState;

// Events of a stream that a local consumer took over.
struct StreamData {
    Bytes payload;
    uint64_t peer_node_id = 0;
    uint64_t stream_id = 0;
    // On a reliable stream: returns the packet's credit to its sender once
    // every event of the packet let go of it (an inbox drops it when the
    // application takes the event).
    std::shared_ptr<const void> credit;
};

class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // Runs on a receive loop: must not block.
    virtual void on_stream_data(StreamData data) = 0;
    // Whether a packet of `events` events and `bytes` bytes is taken now.
    // An unreliable one that is not is dropped, counted; a reliable one is
    // refused before its sequence is recorded (its sender resends it).
    virtual bool has_room(size_t /*events*/, uint64_t /*bytes*/, bool /*reliable*/) const { return true; }
    // Events delivered and not yet taken by the application.
    virtual uint64_t pending() const { return 0; }
    // Events of an unreliable packet dropped because has_room refused it.
    virtual void note_dropped(size_t /*events*/) {}
};

// Why the node's receive path dropped something, one counter per reason.
enum class InboundDrop : uint8_t {
    BlockedSource,        // datagram from a blocked address
    TooShort,             // fewer than 2 bytes
    UnknownFamily,        // no datagram family of the mesh
    UnclaimedFamily,      // a family whose handler is not installed (flood, probe, routed, hop)
    FromRelay,            // datagram from a relay that is no tunnel frame nor control message
    RelayControlDropped,  // relay control message its link could not take (queue full or closed, no sender)
    RetiredSession,       // opened packet of a session that was retired
    KindWithoutHandler,   // opened packet of a message kind nobody handles
    GateRejected,         // the stream's receive gate refused the packet
    StaleHold,            // a held packet whose stream was reopened meanwhile
    QueueFullDropped,     // unreliable packets that met a full shard queue
    QueueFullNotAdmitted, // reliable packets refused unrecorded at a full shard queue
    ChannelUndelivered,   // events of a channel that no handler takes
    BlobWithoutService,   // events of a blob-transfer stream with no service installed
    kCount
};

class InboundCounters {
public:
    void count(InboundDrop r, uint64_t n = 1) noexcept {
        counts_[static_cast<size_t>(r)].fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t get(InboundDrop r) const noexcept { return counts_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }
    // Events (not packets) dropped at full shard queues.
    std::atomic<uint64_t> queue_full_events{0};

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(InboundDrop::kCount)> counts_{};
};

struct Inbound {
    // `map_shards`: lock shards of the tables; `num_shards`: inbound shards
    // (the configured count; 0 puts every event on shard 0).
    Inbound(size_t map_shards, uint16_t num_shards_in, uint64_t shard_queue_capacity,
            uint64_t reliable_backlog_bytes = kReliableBacklogBytes)
        : num_shards(num_shards_in),
          queues(std::make_shared<ShardQueues>(map_shards, shard_queue_capacity, reliable_backlog_bytes)),
          channel_handlers(std::make_shared<ChannelHandlerIndex>(map_shards)),
          stream_handlers(std::make_shared<ShardedMap<uint64_t, std::shared_ptr<StreamHandler>>>(map_shards)),
          blocked(std::make_shared<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>>(map_shards)),
          relay_links(std::make_shared<RelayLinks>(map_shards)),
          counters(std::make_shared<InboundCounters>()) {}

    const uint16_t num_shards;
    std::shared_ptr<ShardQueues> queues;
    std::shared_ptr<ChannelHandlerIndex> channel_handlers;
    std::shared_ptr<ShardedMap<uint64_t, std::shared_ptr<StreamHandler>>> stream_handlers;
    // Sources whose datagrams are dropped before anything else.
    std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked;
    // The relays this node holds links to, by the relay's socket address
    // (filled by the relay-link code): their datagrams are demultiplexed.
    std::shared_ptr<RelayLinks> relay_links;
    std::shared_ptr<InboundCounters> counters;
    // Reliable-stream state: the receive gate, the control arms and loops
    // (set when the node is built; null in bare dispatch tests).
    std::shared_ptr<streams::StreamControl> streams;
    // The slots of the handler-delivered kinds and migration (set when the
    // node is built; null: those kinds are dropped).
    std::shared_ptr<HandlerSlots> handlers;
    // Pending punches the "PH" probe datagrams complete (set when the node
    // is built; null: probes are dropped as unclaimed).
    std::shared_ptr<NatState> nat;

    // The inbound shard of a stream.
    uint16_t shard_of(uint64_t stream_id) const {
        return num_shards == 0 ? 0 : static_cast<uint16_t>(stream_id % num_shards);
    }
};

}  // namespace zor::mesh
