// Routed handshakes: the initiator (MeshNode::routed_handshake and
// connect_via), the responder run by the classifier, and the reply task.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/connect/routed_handshake.h"

#include <algorithm>
#include <cstring>

#include "base/duration.h"
#include "base/endian.h"
#include "base/hash.h"
#include "base/hex.h"
#include "mesh/announce/announce_loops.h"
#include "mesh/config.h"
#include "mesh/connect/prologue.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/session/failure_detector.h"
#include "mesh/session/install.h"
#include "mesh/session/responder_install.h"
#include "mesh/transport.h"
#include "net/datagram_sender.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "net/session/session_socket.h"
#include "net/session/timers.h"
#include "platform/random.h"
#include "rt/time.h"
#include "wire/header.h"

namespace zor::mesh {

using bus::AdapterError;

Bytes routed_handshake_frame(uint32_t source_id, uint64_t destination, std::span<const uint8_t> noise_message) {
    RouteHeader rh;
    rh.ttl = kRoutedHandshakeTtl;
    rh.routing_word = source_id;
    rh.destination = destination;
    const auto head = streams::encode_routing_header(rh);
    wire::ZorHeader h;
    h.flags = wire::FLAG_HANDSHAKE;
    h.payload_len = static_cast<uint16_t>(std::min<size_t>(noise_message.size(), UINT16_MAX));
    std::vector<uint8_t> out(head.size() + wire::HEADER_LEN + noise_message.size());
    std::memcpy(out.data(), head.data(), head.size());
    h.encode(std::span<uint8_t, wire::HEADER_LEN>(out.data() + head.size(), wire::HEADER_LEN));
    std::memcpy(out.data() + head.size() + wire::HEADER_LEN, noise_message.data(), noise_message.size());
    return Bytes::from_vector(std::move(out));
}

bool PendingRoutedHandshakes::insert(uint64_t key, std::shared_ptr<PendingRoutedHandshake> entry) {
    return map_.entry(key, [&](auto& e) {
        if (e.occupied()) return false;
        e.insert(std::move(entry));
        return true;
    });
}

std::shared_ptr<PendingRoutedHandshake> PendingRoutedHandshakes::take(uint64_t key) {
    auto v = map_.remove(key);
    return v ? std::move(*v) : nullptr;
}

void PendingRoutedHandshakes::remove(uint64_t key, const std::shared_ptr<PendingRoutedHandshake>& entry) {
    map_.remove_if(key, [&](const std::shared_ptr<PendingRoutedHandshake>& e) { return e == entry; });
}

size_t InitiatorEphemerals::KeyHash::operator()(const std::array<uint8_t, 32>& k) const noexcept {
    return static_cast<size_t>(xxh3_64(std::span<const uint8_t>(k)));
}

bool InitiatorEphemerals::contains(const std::array<uint8_t, 32>& key) const {
    std::lock_guard g(lock_);
    return set_.contains(key);
}

bool InitiatorEphemerals::remember(const std::array<uint8_t, 32>& key) {
    std::lock_guard g(lock_);
    if (!set_.insert(key).second) return false;
    order_.push_back(key);
    if (order_.size() > capacity_) {
        set_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

size_t SentAnswers::KeyHash::operator()(const std::array<uint8_t, 32>& k) const noexcept {
    return static_cast<size_t>(xxh3_64(std::span<const uint8_t>(k)));
}

void SentAnswers::remember(const std::array<uint8_t, 32>& ephemeral, Answer answer) {
    std::lock_guard g(lock_);
    if (!answers_.insert_or_assign(ephemeral, std::move(answer)).second) return;
    order_.push_back(ephemeral);
    if (order_.size() > capacity_) {
        answers_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<SentAnswers::Answer> SentAnswers::find(const std::array<uint8_t, 32>& ephemeral) const {
    std::lock_guard g(lock_);
    auto it = answers_.find(ephemeral);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

size_t InitiatorEphemerals::len() const {
    std::lock_guard g(lock_);
    return order_.size();
}

namespace {

void bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// From an answer sent to the responder's announcement to its initiator.
constexpr std::chrono::milliseconds kAnnounceAfterHandshake{250};

// The address a pacer keys a source by: its own, or its relay's.
SocketAddr pacing_key(const net::PeerAddr& source) {
    if (const SocketAddr* a = source.udp_addr()) return *a;
    return source.relayed_peer()->relay;
}

// An answer to this node's own attempt: the initiator reads it, and the
// outcome goes to the waiting attempt (dropped when it no longer waits).
void complete_attempt(RoutedHandshakes& routed, PendingRoutedHandshake& entry, std::span<const uint8_t> message,
                      uint8_t hop_count) {
    std::lock_guard g(entry.lock);
    if (!entry.noise || !entry.reply) return;
    Result<RoutedHandshakeDone, std::string> out = Err(std::string("handshake not finished"));
    if (auto read = entry.noise->read_message(message); !read) {
        out = Err(read.error().text);
    } else if (auto keys = std::move(*entry.noise).into_session_keys(); !keys) {
        out = Err(keys.error().text);
    } else {
        out = RoutedHandshakeDone{std::move(*keys), hop_count};
    }
    entry.noise.reset();
    auto reply = std::move(*entry.reply);
    entry.reply.reset();
    if (reply.send(std::move(out))) {
        bump(routed.counters.answers_taken);
    } else {
        bump(routed.counters.answers_unclaimed);
    }
}

// Sends the answer; the guard undoes the installation unless the answer
// left. On success the peer counts as alive and gets the node's
// announcement; a request that crossed no relay (`follow_up`) also gets the
// new-session follow-up, the replay of the relayed announcements this node
// holds, as a directly connected peer does.
rt::Task<void> routed_reply_task(net::DatagramSender sender, net::PeerAddr dest, Bytes frame,
                                 SessionRollbackGuard guard, std::shared_ptr<RoutedHandshakes> routed,
                                 uint64_t peer, net::PeerAddr source, uint64_t session_id, bool follow_up,
                                 std::array<uint8_t, 32> ephemeral) {
    // Off the receive loop first: a task spawned from a worker runs inline
    // until it first suspends, inside TaskScope::spawn's lock, and the
    // announcement below spawns into the same scope.
    co_await rt::yield_now();
    auto sent = co_await sender.send_datagram(dest, frame);
    if (!sent) {
        bump(routed->counters.rollbacks);
        co_return;  // the armed guard rolls back as the frame ends
    }
    guard.disarm();
    bump(routed->counters.answers_sent);
    routed->sent_answers.remember(ephemeral, SentAnswers::Answer{dest, std::move(frame)});
    {
        auto node = routed->node.lock();
        if (!node) co_return;
        node->liveness()->detector->refresh(peer, source, session_id, monotonic_nanos());
    }
    // The initiator installs its side only once the answer reached it: a
    // packet sealed for the session that overtook that installation would
    // be dropped there, so the announcement waits a moment.
    co_await rt::sleep(kAnnounceAfterHandshake);
    rt::Task<void> announce;
    {
        auto node = routed->node.lock();
        if (!node) co_return;
        announce = announce_to_new_peer(*node, peer, follow_up);
    }
    co_await std::move(announce);
}

rt::Task<void> resend_answer_task(net::DatagramSender sender, net::PeerAddr dest, Bytes frame) {
    co_await rt::yield_now();  // off the receive loop (see routed_reply_task)
    (void)co_await sender.send_datagram(std::move(dest), std::move(frame));
}

}  // namespace

void respond_handshake(RoutedHandshakes& routed, std::span<const uint8_t> inner, const RouteHeader& header,
                       const net::PeerAddr& source) {
    RoutedCounters& counters = routed.counters;
    const uint32_t source_id = header.routing_word;
    const std::span<const uint8_t> message = inner.size() > wire::HEADER_LEN ? inner.subspan(wire::HEADER_LEN)
                                                                              : std::span<const uint8_t>();

    // The answer to this node's own attempt, if one waits for this peer.
    if (auto entry = routed.pending.take(source_id)) {
        complete_attempt(routed, *entry, message, header.hop_count);
        return;
    }

    if (message.size() < 32) {
        bump(counters.malformed);
        return;
    }
    std::array<uint8_t, 32> ephemeral;
    std::memcpy(ephemeral.data(), message.data(), 32);
    // A first message answered before, sent again because its answer was
    // lost: the same answer goes to where the first went.
    if (auto answered = routed.sent_answers.find(ephemeral)) {
        auto node = routed.node.lock();
        if (!node) return;
        bump(counters.answers_repeated);
        node->lifecycle()->scope().spawn(
            resend_answer_task(node->transport()->sender(), std::move(answered->dest), std::move(answered->frame)));
        return;
    }
    // A request. Pacing and the replay memory come before any Noise work.
    {
        std::lock_guard g(routed.pacer_lock);
        if (!routed.pacer.admit(pacing_key(source))) {
            bump(counters.handshake_paced_drops);
            return;
        }
    }
    if (routed.ephemerals.contains(ephemeral)) {
        bump(counters.replayed_first_messages);
        return;
    }
    auto node = routed.node.lock();
    if (!node) return;
    const NodeCore& core = *node->core();

    const HandshakePrologue prologue = handshake_prologue(source_id, core.node_id);
    auto noise = wire::NoiseHandshake::responder(core.config.psk, core.static_keys, prologue);
    auto payload = noise.read_message(message);
    if (!payload) {
        bump(counters.read_failures);
        return;
    }
    if (!routed.ephemerals.remember(ephemeral)) {
        bump(counters.replayed_first_messages);
        return;
    }
    if (payload->size() < 8) {
        bump(counters.source_mismatches);
        return;
    }
    const uint64_t initiator = load_le<uint64_t>(payload->data());
    if (static_cast<uint32_t>(initiator) != source_id) {
        bump(counters.source_mismatches);
        return;
    }
    auto answer = noise.write_message({});
    if (!answer) {
        bump(counters.read_failures);
        return;
    }
    auto keys = std::move(noise).into_session_keys();
    if (!keys) {
        bump(counters.read_failures);
        return;
    }
    Bytes frame = routed_handshake_frame(static_cast<uint32_t>(core.node_id), initiator, *answer);
    const auto& routes = node->transport()->router->routes();
    const net::PeerAddr dest = routes->lookup(initiator).value_or(source);

    const InstallOutcome installed = install_responder_session(*node, initiator, source, header.hop_count, *keys,
                                                               ephemeral, coarse_now_nanos());
    if (!installed.installed) {
        bump(counters.installs_refused);
        return;
    }
    SessionRollbackGuard guard(node->peers(), node->liveness()->addresses, node->transport()->socket->sessions(),
                               routes, initiator, installed.session_id, installed.route_stamp, source);
    node->lifecycle()->scope().spawn(routed_reply_task(node->transport()->sender(), dest, std::move(frame),
                                                       std::move(guard), node->nat()->routed, initiator, source,
                                                       installed.session_id, header.hop_count == 0, ephemeral));
}

rt::Task<Result<RoutedHandshakeDone, AdapterError>> MeshNode::routed_handshake(net::PeerAddr relay,
                                                                               std::array<uint8_t, 32> peer_public_key,
                                                                               uint64_t peer_node_id) {
    const std::shared_ptr<RoutedHandshakes> routed = nat_->routed;
    const uint64_t own = core_->node_id;
    const HandshakePrologue prologue = handshake_prologue(own, peer_node_id);
    auto noise = wire::NoiseHandshake::initiator(core_->config.psk, peer_public_key, prologue);
    uint8_t id[8];
    store_le<uint64_t>(id, own);
    auto msg1 = noise.write_message(id);
    if (!msg1) co_return Err(AdapterError::connection(msg1.error().text));

    auto [reply, answer] = rt::oneshot::channel<Result<RoutedHandshakeDone, std::string>>();
    auto entry = std::make_shared<PendingRoutedHandshake>();
    entry->noise.emplace(std::move(noise));
    entry->reply.emplace(std::move(reply));
    const uint64_t key = static_cast<uint32_t>(peer_node_id);
    if (!routed->pending.insert(key, entry)) {
        co_return Err(AdapterError::connection("connect_via: handshake already in flight for peer " +
                                               hex_0x(peer_node_id)));
    }
    const Bytes frame = routed_handshake_frame(static_cast<uint32_t>(own), peer_node_id, *msg1);
    auto sent = co_await transport_->sender().send_datagram(relay, frame);
    if (!sent) {
        routed->pending.remove(key, entry);
        const std::string& text = sent.error().display();
        co_return Err(AdapterError::connection(sent.error().kind == net::SendError::Kind::Failed
                                                   ? text
                                                   : "send failed: " + text));
    }
    // A timeout too large for the clock waits about 30 years instead.
    const Duration wait = std::min(core_->config.handshake_timeout, Duration::from_secs(946'080'000));
    // Unanswered, the same message 1 goes out again within the timeout,
    // every repeat interval, each gap jittered by +-25 % with a fresh draw
    // (net::session::handshake_repeat_gap at its first step): the responder
    // answers a repeat with the answer it sent, so a lost datagram either
    // way costs one gap, not the attempt; the gaps do not grow, so a relayed
    // path with loss gets many tries within a short timeout, and the jitter
    // lets initiators that started together drift apart instead of meeting
    // the responder's pacing in lockstep.
    const auto limit = wait.to_chrono();
    const Duration first_gap = std::max(Duration::from_millis(1), core_->config.traversal.repeat_interval);
    const uint64_t jitter = platform::random_u64();
    uint64_t repeats = 0;
    const auto started = std::chrono::steady_clock::now();
    std::optional<Result<Result<RoutedHandshakeDone, std::string>, rt::oneshot::RecvError>> got;
    for (;;) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= limit) break;
        const auto step =
            net::session::handshake_repeat_gap(0, first_gap, jitter + repeats * 0xD1B54A32D192ED03ull)
                .value_or(std::chrono::nanoseconds(limit - elapsed));
        ++repeats;
        auto waited = co_await rt::timeout(std::min<std::chrono::nanoseconds>(step, limit - elapsed), answer.recv());
        if (waited) {
            got.emplace(std::move(*waited));
            break;
        }
        if (std::chrono::steady_clock::now() - started >= limit) break;
        bump(routed->counters.first_messages_repeated);
        (void)co_await transport_->sender().send_datagram(relay, frame);
    }
    routed->pending.remove(key, entry);
    if (!got) co_return Err(AdapterError::connection("handshake timeout"));
    if (!*got) co_return Err(AdapterError::connection("handshake channel dropped"));
    if (!**got) co_return Err(AdapterError::fatal("handshake failed: " + (**got).error()));
    co_return std::move(**got).value();
}

rt::Task<Result<uint64_t, AdapterError>> MeshNode::connect_via(SocketAddr relay,
                                                               std::array<uint8_t, 32> peer_public_key,
                                                               uint64_t peer_node_id) {
    const auto self = shared_from_this();
    if (lifecycle_->shutdown_begun()) co_return Err(AdapterError::fatal("MeshNode has been shut down"));
    transport_->socket->start(lifecycle_->scope().executor());
    const net::PeerAddr hop = net::PeerAddr::udp(relay);
    const uint64_t attempts = std::max<uint64_t>(core_->config.handshake_retries, 1);
    Result<RoutedHandshakeDone, AdapterError> done = Err(AdapterError::connection("handshake timeout"));
    for (uint64_t n = 1;; ++n) {
        done = co_await routed_handshake(hop, peer_public_key, peer_node_id);
        if (done || n >= attempts) break;
        co_await rt::sleep(core_->config.timings.handshake_retry_step.saturating_mul(n));
    }
    if (!done) co_return Err(std::move(done.error()));

    PeerPath path{PeerPathKind::Routed, hop, peers_->node_at(hop), done->hop_count != 0};
    if (path.relay && *path.relay == peer_node_id) path.relay.reset();
    const InstallOutcome installed = install_session(*this, peer_node_id, path, done->keys);
    if (installed.installed) {
        liveness_->detector->refresh(peer_node_id, hop, installed.session_id, monotonic_nanos());
    }
    co_return peer_node_id;
}

}  // namespace zor::mesh
