// Routed connections: a handshake carried behind the 18-byte routing header
// to a node this one does not address directly, answered back the same way.
//
//   initiator  MeshNode::connect_via / routed_handshake: message 1 behind a
//              RouteHeader {ttl 16, hop 0, source id = own id low 32 bits,
//              destination = the peer}, sent to a relay (or to the peer's own
//              address); the initiator state waits in PendingRoutedHandshakes
//              under the peer id's low 32 bits until the answer arrives, the
//              attempt fails or its deadline passes
//   responder  respond_handshake, run by the classifier on the receive loop
//              for every "RT" handshake datagram addressed to this node: a
//              frame from a peer with a pending entry is that attempt's
//              answer; any other is a request, answered as the Noise
//              responder, installed at once (install_responder_session), and
//              sent back by a reply task whose SessionRollbackGuard undoes
//              the installation if the answer never leaves
//
// Before any Noise work on a request, two checks bound what a stranger can
// make the node spend or change: the source is paced by a HandshakePacer of
// its own (refusals counted in handshake_paced_drops), and a message 1 whose
// ephemeral key is among the last 4,096 that completed a read is refused
// (a captured message 1 sent again, from anywhere, installs nothing).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "mesh/streams/route_plan.h"
#include "net/peer_addr.h"
#include "rt/oneshot.h"
#include "wire/handshake_pacer.h"
#include "wire/session_keys.h"

namespace zor::mesh {

class MeshNode;

// The routed frame's header is the one routing header of the mesh; for a
// routed handshake its routing word is the sender's node id, low 32 bits.
using RouteHeader = streams::RoutingHeader;

// Time to live of a routed handshake frame this node sends.
inline constexpr uint8_t kRoutedHandshakeTtl = 16;

// The frame: RouteHeader {ttl 16, hop 0, flags 0, routing byte 0, source id,
// destination}, then the handshake datagram carrying `noise_message`.
Bytes routed_handshake_frame(uint32_t source_id, uint64_t destination, std::span<const uint8_t> noise_message);

// What a finished routed handshake hands back: the session keys (their
// handshake hash is the 32-byte handshake value) and the answer's hop count.
struct RoutedHandshakeDone {
    wire::SessionKeys keys;
    uint8_t hop_count = 0;
};

// One attempt in flight: the initiator after message 1 and the slot its
// answer goes to. The lock orders the responder path's read against the
// attempt's own end.
struct PendingRoutedHandshake {
    std::mutex lock;
    std::optional<wire::NoiseHandshake> noise;  // guarded by lock
    // The answer, or the Noise layer's error text of the failed read.
    std::optional<rt::oneshot::Sender<Result<RoutedHandshakeDone, std::string>>> reply;  // guarded by lock
};

// Attempts in flight, by the peer id's low 32 bits: one per key.
class PendingRoutedHandshakes {
public:
    explicit PendingRoutedHandshakes(size_t shards) : map_(shards) {}
    // False (nothing changed) when an attempt for `key` is in flight.
    bool insert(uint64_t key, std::shared_ptr<PendingRoutedHandshake> entry);
    // Removes and returns the entry (the answer's path: at most one taker).
    std::shared_ptr<PendingRoutedHandshake> take(uint64_t key);
    // Removes `key` only while it still holds `entry`.
    void remove(uint64_t key, const std::shared_ptr<PendingRoutedHandshake>& entry);
    size_t len() const { return map_.len(); }

private:
    ShardedMap<uint64_t, std::shared_ptr<PendingRoutedHandshake>> map_;
};

// The last `capacity` initiator ephemeral keys whose message 1 completed a
// read on this node, oldest forgotten first. Thread-safe.
class InitiatorEphemerals {
public:
    static constexpr size_t kCapacity = 4096;
    explicit InitiatorEphemerals(size_t capacity = kCapacity) : capacity_(capacity) {}
    bool contains(const std::array<uint8_t, 32>& key) const;
    // False when it was already remembered.
    bool remember(const std::array<uint8_t, 32>& key);
    size_t len() const;

private:
    struct KeyHash {
        size_t operator()(const std::array<uint8_t, 32>& k) const noexcept;
    };
    mutable std::mutex lock_;
    size_t capacity_;
    std::deque<std::array<uint8_t, 32>> order_;
    std::unordered_set<std::array<uint8_t, 32>, KeyHash> set_;
};

// The answers this node sent to the last `capacity` first messages, by the
// initiator's ephemeral key: a first message that comes again (its answer
// was lost) gets the same answer again, with no Noise work and no second
// session. Only answers that left are kept. Thread-safe.
class SentAnswers {
public:
    static constexpr size_t kCapacity = 1024;
    struct Answer {
        net::PeerAddr dest;
        Bytes frame;
    };
    explicit SentAnswers(size_t capacity = kCapacity) : capacity_(capacity) {}
    void remember(const std::array<uint8_t, 32>& ephemeral, Answer answer);
    std::optional<Answer> find(const std::array<uint8_t, 32>& ephemeral) const;

private:
    struct KeyHash {
        size_t operator()(const std::array<uint8_t, 32>& k) const noexcept;
    };
    mutable std::mutex lock_;
    size_t capacity_;
    std::deque<std::array<uint8_t, 32>> order_;
    std::unordered_map<std::array<uint8_t, 32>, Answer, KeyHash> answers_;
};

// What happened to routed handshake frames and their answers; every drop of
// the responder path has its counter.
struct RoutedCounters {
    std::atomic<uint64_t> handshake_paced_drops{0};  // source over its pacing budget
    std::atomic<uint64_t> replayed_first_messages{0};  // ephemeral seen before
    std::atomic<uint64_t> malformed{0};              // short, bad header, empty or non-handshake
    std::atomic<uint64_t> read_failures{0};          // message 1 did not read
    std::atomic<uint64_t> source_mismatches{0};      // payload id vs header source id
    std::atomic<uint64_t> installs_refused{0};       // install_responder_session refused
    std::atomic<uint64_t> answers_sent{0};
    std::atomic<uint64_t> rollbacks{0};               // installations undone by a reply task
    std::atomic<uint64_t> answers_taken{0};           // answers handed to a waiting attempt
    std::atomic<uint64_t> answers_unclaimed{0};       // an answer whose attempt no longer waited
    std::atomic<uint64_t> first_messages_repeated{0}; // this node's unanswered message 1 sent again
    std::atomic<uint64_t> answers_repeated{0};        // a repeated message 1 answered again
};

// The node's routed-connection state (held by NatState).
struct RoutedHandshakes {
    RoutedHandshakes(size_t shards, const wire::HandshakePacerConfig& pacing) : pending(shards), pacer(pacing) {}

    PendingRoutedHandshakes pending;
    InitiatorEphemerals ephemerals;
    SentAnswers sent_answers;
    std::mutex pacer_lock;
    wire::HandshakePacer pacer;  // guarded by pacer_lock
    RoutedCounters counters;
    // The node, for installation and the reply task; set once it is built.
    std::weak_ptr<MeshNode> node;
};

// The classifier's entry for an "RT" datagram addressed to this node whose
// inner datagram is a handshake: `inner` is that datagram (header and Noise
// message), `header` the routing header, `source` where it came from.
// Never reports anything; every refusal is counted.
void respond_handshake(RoutedHandshakes& routed, std::span<const uint8_t> inner, const RouteHeader& header,
                       const net::PeerAddr& source);

}  // namespace zor::mesh
