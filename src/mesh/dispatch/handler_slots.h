// The node's handler slots: the components that take the message kinds the
// dispatch does not interpret itself register here, one slot per kind.
//
//   0x0500 migration          MigrationSubprotocolHandler (the compute runtime)
//   0x0E00 replication        ReplicationHandler (the event-log replication)
//   0x0F00 peer messages      PeerMessageHandler, (sender node id, event)
//   0x1000 entity messages    EntityMessageHandler, (sender entity id, event);
//                             holds the node's FoldRegistry from construction
//                             (island topology and reservation records)
//   0x1100 transfer control   TransferServer, held weakly
//
// A slot is a reader-writer lock around an optional shared registration.
// An arm takes the read lock of its slot for the whole packet, so installing
// or clearing waits for the packet being delivered under it, and a packet
// uses one registration for all its events. A handler must not install into
// or clear its own slot from inside a call (it would wait for itself). A
// replaced registration is released after the write lock is given up.
//
// Handlers run on the receive path: they must not block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "identity/entity.h"
#include "mesh/dispatch/migration_message.h"
#include "mesh/dispatch/replication_record.h"
#include "rt/task.h"

namespace zor::mesh {

class FoldRegistry;

template <class T>
class HandlerSlot {
public:
    // Installs `handler` (null clears the slot). Waits for a packet being
    // delivered under the slot.
    void install(std::shared_ptr<T> handler) {
        std::shared_ptr<T> old;
        {
            std::unique_lock lk(mu_);
            old = std::exchange(handler_, std::move(handler));
        }
    }
    void clear() { install(nullptr); }
    bool installed() const {
        std::shared_lock lk(mu_);
        return handler_ != nullptr;
    }
    // f(T*) under the read lock; the pointer is null when nothing is
    // installed. Returns f's result.
    template <class F>
    decltype(auto) with(F&& f) const {
        std::shared_lock lk(mu_);
        return f(handler_.get());
    }

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<T> handler_;  // guarded by mu_
};

// One message a migration handler wants sent: the encoded message and the
// node it is for (possibly this node).
struct OutboundMigration {
    Bytes bytes;  // empty: ends the processing of the queue it is in
    uint64_t destination = 0;
};

class MigrationSubprotocolHandler {
public:
    virtual ~MigrationSubprotocolHandler() = default;
    // One encoded migration message from `from_node` (this node's own id
    // for messages it addressed to itself). Returns the messages to send,
    // in order, or why the message was refused (dropped by the dispatch).
    virtual Result<std::vector<OutboundMigration>, MigrationError> handle_message(std::span<const uint8_t> message,
                                                                               uint64_t from_node) = 0;
};

class ReplicationHandler {
public:
    virtual ~ReplicationHandler() = default;
    // One decoded record (it carries the sender's node id).
    virtual void handle_replication_record(const ReplicationChannelId& channel_id, ReplicationRecord record) = 0;
};

class PeerMessageHandler {
public:
    virtual ~PeerMessageHandler() = default;
    // Every event of a kind-0x0F00 packet, empty ones included. `event` is
    // a slice of the received datagram.
    virtual void handle_peer_message(uint64_t sender_node_id, Bytes event) = 0;
};

class EntityMessageHandler {
public:
    virtual ~EntityMessageHandler() = default;
    // Every event of a kind-0x1000 packet from a peer whose entity id is
    // known.
    virtual void handle_entity_message(const identity::EntityId& sender, Bytes event) = 0;
};

// The content address of a requested blob chunk.
using ChunkHash = std::array<uint8_t, 32>;

class TransferServer {
public:
    virtual ~TransferServer() = default;
    // The task that answers one request for chunk `hash` from
    // `sender_node_id`; the dispatch spawns it in the node's task scope and
    // does not wait for it. The task must hold what it needs by shared
    // reference (never the server's `this`): it may outlive the server.
    virtual rt::Task<void> transfer_request_task(uint64_t sender_node_id, ChunkHash hash) = 0;
};

// The transfer slot's registration: the server is held weakly, so a server
// that went away leaves requests unanswered rather than kept alive.
struct TransferRegistration {
    std::weak_ptr<TransferServer> server;
};

// The entity slot's handler from construction: an entity message is a fold
// record, routed by its leading kind to the node's FoldRegistry with the
// sender's entity id as its signer. Counts what became of each record.
class FoldEntityHandler final : public EntityMessageHandler {
public:
    explicit FoldEntityHandler(std::shared_ptr<FoldRegistry> folds) : folds_(std::move(folds)) {}
    void handle_entity_message(const identity::EntityId& sender, Bytes event) override;

    uint64_t applied() const noexcept { return applied_.load(std::memory_order_relaxed); }
    // No handler for the record's kind, or a malformed kind prefix.
    uint64_t unrouted() const noexcept { return unrouted_.load(std::memory_order_relaxed); }
    // Refused by the kind's handler.
    uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<FoldRegistry> folds_;
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> unrouted_{0};
    std::atomic<uint64_t> refused_{0};
};

// What the handler-delivered arms dropped or did, one counter each. Events
// unless named otherwise.
enum class ArmEvent : uint8_t {
    NoHandler,               // events of a kind whose slot is empty (or whose sender is node 0)
    MigrationRefusedByHandler,  // the migration handler returned an error
    MigrationLocalLimit,     // messages dropped past the 32 local deliveries of one event
    MigrationUndecodable,    // without a handler: events the codec refused
    MigrationIgnored,        // without a handler: variants that get no answer
    ReplyNoRoute,            // replies with no session, a partitioned path or a blocked address
    ReplyUnbuildable,        // replies the packet builder refused
    RepliesQueued,           // replies handed to the pooled sender
    ReplicationRefused,      // replication events the record decoder refused
    EntityUnknownSender,     // entity events from a peer without a known entity id
    TransferMalformed,       // transfer-control events: empty, bad varint, not a request, short hash
    TransferNoServer,        // requests while the server is unregistered or gone, or the node stops
    TransferSpawned,         // request tasks started
    kCount
};

class ArmCounters {
public:
    void count(ArmEvent e, uint64_t n = 1) noexcept {
        counts_[static_cast<size_t>(e)].fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t get(ArmEvent e) const noexcept { return counts_[static_cast<size_t>(e)].load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(ArmEvent::kCount)> counts_{};
};

struct HandlerSlots {
    HandlerSlot<MigrationSubprotocolHandler> migration;
    HandlerSlot<ReplicationHandler> replication;
    HandlerSlot<PeerMessageHandler> peer;
    HandlerSlot<EntityMessageHandler> entity;
    HandlerSlot<TransferRegistration> transfer;
    ArmCounters counters;
};

}  // namespace zor::mesh
