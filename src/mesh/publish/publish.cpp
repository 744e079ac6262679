// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/publish/publish.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/duration.h"
#include "base/hex.h"
#include "capability/filter.h"
#include "channel/guard.h"
#include "identity/chain.h"
#include "identity/token.h"
#include "mesh/announce/announce_state.h"
#include "mesh/capability_state.h"
#include "mesh/channels.h"
#include "mesh/lifecycle.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/send/direct_send.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/udp_transport.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "rt/join_all.h"
#include "rt/sync.h"
#include "rt/time.h"
#include "wire/builder.h"
#include "wire/header.h"
#include "wire/pool.h"
#include "wire/reliability.h"

namespace zor::mesh {
namespace {

using bus::AdapterError;

constexpr uint64_t kPacketOverhead = 84;         // 68-byte header and 16-byte tag
constexpr uint32_t kNewStreamWindow = 65536;     // bytes, for a stream the send opens
constexpr auto kRpcRetryBudget = std::chrono::seconds(1);
constexpr auto kRpcFirstBackoff = std::chrono::milliseconds(1);
constexpr auto kRpcBackoffCeiling = std::chrono::milliseconds(32);
constexpr uint8_t kFlagFirstReliable = 0x40;
// Sends made on the publishing task between two yields to its runtime.
constexpr size_t kSendsPerYield = 64;

PublishSendError failed(std::string text) { return PublishSendError{false, AdapterError::connection(std::move(text))}; }

// Gives a taken sequence number back unless the packet went out (the
// session cleared). Move-only: a moved-from one gives nothing back.
struct SequenceGiveBack {
    std::shared_ptr<net::PeerSession> session;
    uint64_t stream_id = 0, epoch = 0, sequence = 0;
    SequenceGiveBack(std::shared_ptr<net::PeerSession> s, uint64_t id, uint64_t e, uint64_t seq)
        : session(std::move(s)), stream_id(id), epoch(e), sequence(seq) {}
    SequenceGiveBack(SequenceGiveBack&& o) noexcept
        : session(std::move(o.session)), stream_id(o.stream_id), epoch(o.epoch), sequence(o.sequence) {}
    SequenceGiveBack& operator=(SequenceGiveBack&&) = delete;
    ~SequenceGiveBack() {
        if (session) session->give_back_sequence(stream_id, epoch, sequence);
    }
};

// The channel hint set for one build and cleared after it: builders go back
// to a pool that other send paths share.
struct HintScope {
    wire::PacketBuilder& builder;
    HintScope(wire::PacketBuilder& b, uint16_t hint) : builder(b) { builder.set_channel_hint(hint); }
    ~HintScope() { builder.set_channel_hint(0); }
};

bool rpc_session_current(const PublishParts& parts, const std::shared_ptr<net::PeerSession>& session, uint64_t peer,
                         uint64_t expected) {
    if (session->session_id() != expected || !session->active.load(std::memory_order_acquire)) return false;
    if (parts.lifecycle && parts.lifecycle->shutting_down()) return false;
    const std::optional<SessionEntry> now = parts.send.peers->entry(peer);
    return now && now->session && now->session->session_id() == expected &&
           now->session->active.load(std::memory_order_acquire);
}

// The publisher ACL; true when this node may publish on the channel.
bool publisher_allowed(const PublishParts& parts, const ChannelConfig& config, uint64_t channel_hash) {
    const Channels& ch = *parts.channels;
    std::optional<identity::DelegationChain> chain = ch.own_chains->get(channel_hash);
    if (!chain && ch.token_cache) {
        if (auto t = find_publish_token(*ch.token_cache, parts.local_entity, channel_hash)) {
            chain = identity::DelegationChain{{std::move(*t)}};
        }
    }
    if (config.publish_caps) {
        const capability::CapabilitySet own =
            parts.local_capabilities ? parts.local_capabilities() : capability::CapabilitySet{};
        if (!config.publish_caps->matches(own)) return false;
    }
    if (config.enforces_tokens()) {
        if (!chain || config.token_roots.empty()) return false;
        identity::ChainVerifyParams p;
        p.required_scope = identity::scope::kPublish;
        p.channel_hash = channel_hash;
        p.leaf_subject = parts.local_entity;
        p.trusted_roots = config.token_roots;
        p.floors = ch.token_cache ? ch.token_cache->floors().get() : nullptr;
        p.skew_secs = ch.token_cache ? ch.token_cache->clock_skew() : 0;
        if (!chain->verify(p)) return false;
    }
    return true;
}

// The roster's targets the guard lets through, in roster order.
std::vector<uint64_t> admitted_targets(const PublishParts& parts, const channel::ChannelKey& key,
                                       const std::shared_ptr<const ChannelConfig>& config) {
    Channels& ch = *parts.channels;
    std::vector<uint64_t> targets = ch.subscriber_roster->publish_targets(key);
    if (targets.empty()) return targets;
    channel::PublishContext ctx;
    ctx.channel = &key;
    ctx.visibility = config ? config->visibility : ch.settings.default_visibility;
    ctx.enforces_tokens = config && config->enforces_tokens();
    if (config) ctx.token_roots = config->token_roots;
    std::optional<std::vector<uint32_t>> exports;
    if (ctx.visibility == channel::ChannelVisibility::Exported && ch.subnet_visibility) {
        exports = export_targets(*ch.subnet_visibility, key.channel_hash());
    }
    ctx.export_list = exports ? &*exports : nullptr;
    ctx.own_subnet = ch.settings.own_subnet;
    ctx.subnet_of = [subnets = ch.peer_subnets](uint64_t node) -> std::optional<uint32_t> {
        if (auto s = subnets->get(node)) return s->value;
        return std::nullopt;
    };
    ctx.subnet_visibility = ch.subnet_visibility.get();
    ctx.entity_of = [ids = parts.identities](uint64_t node) -> std::optional<identity::EntityId> {
        if (!ids) return std::nullopt;
        return ids->entities.get(node);
    };
    ctx.token_cache = ch.token_cache.get();
    ctx.subscriber_chains = ch.subscriber_chains.get();
    ctx.roster = ch.subscriber_roster.get();
    std::erase_if(targets, [&](uint64_t peer) { return !ch.auth_guard->admit_for_publish(ctx, peer); });
    return targets;
}

rt::Task<Result<void, AdapterError>> bounded_send(std::shared_ptr<rt::Semaphore> slots, PublishParts parts,
                                                  std::shared_ptr<const std::vector<Bytes>> events, uint64_t peer,
                                                  uint64_t channel_hash, PublishReliability reliability) {
    auto permit = co_await slots->acquire();
    if (!permit) co_return Err(AdapterError::connection("publish: fan-out closed"));
    co_return co_await publish_to_subscriber(std::move(parts), std::move(events), peer, channel_hash,
                                             publish_stream_id(channel_hash), reliability);
}

}  // namespace

namespace {

// Steps 1-4 of one send: the session, the size, the partition, the stream.
struct PublishPlan {
    SessionEntry entry;
    std::shared_ptr<net::PeerSession> session;
    bool reliable = false;
    uint64_t epoch = 0;
    uint64_t incarnation = 0;
    uint32_t cost = 0;  // credit: framed events + 84
};

Result<PublishPlan, PublishSendError> plan_publish_packet(const PublishParts& parts, const std::vector<Bytes>& events,
                                                          const PublishSend& send) {
    // 1. session
    std::optional<SessionEntry> entry = parts.send.peers->entry(send.peer);
    if (!entry || !entry->session) return Err(PublishSendError{true, AdapterError::connection("")});
    // 2. size
    uint64_t framed = 0;
    for (const Bytes& e : events) framed += e.size() + wire::LENGTH_PREFIX_LEN;
    if (framed > kPublishPacketLimit) {
        return Err(failed("publish payload of " + std::to_string(framed) + " bytes exceeds the " +
                          std::to_string(kPublishPacketLimit) + "-byte single-packet limit; nothing was sent"));
    }
    // 3. partition
    if (parts.send.is_partitioned(entry->addr)) return Err(failed("publish: peer " + hex_0x(send.peer) + " is partitioned"));
    // 4. stream (an existing one keeps its settings)
    PublishPlan plan;
    plan.session = entry->session;
    plan.entry = std::move(*entry);
    plan.reliable = send.reliability == PublishReliability::Reliable;
    plan.epoch = plan.session->ensure_stream(
        send.stream_id,
        net::StreamSettings{.reliable = plan.reliable, .fairness_weight = 1, .window_bytes = kNewStreamWindow});
    plan.incarnation = plan.session->incarnation();
    plan.cost = static_cast<uint32_t>(std::min<uint64_t>(framed + kPacketOverhead, UINT32_MAX));
    return plan;
}

// One attempt at the credit of steps 5-7.
Result<net::StreamBatchReservation, net::CreditRefusal> reserve_publish_credit(const PublishPlan& plan,
                                                                               const PublishSend& send) {
    return plan.session->try_reserve_stream_batch(plan.incarnation, send.stream_id, plan.epoch, plan.cost, 1,
                                                  plan.reliable);
}

PublishSendError credit_refused(const net::CreditRefusal& refusal, const PublishSend& send) {
    if (refusal.kind != net::CreditRefusal::Kind::NoCredit) {
        return failed("publish: stream " + hex_0x(send.stream_id) + " closed");
    }
    return failed("publish: stream " + hex_0x(send.stream_id) + " backpressured");
}

// A packet ready to leave: the credit and sequence number it holds (both
// given back if it is dropped unsent), the datagram and where it goes.
struct ReadyPublish {
    std::shared_ptr<net::PeerSession> session;
    net::StreamBatchReservation taken;
    SequenceGiveBack give_back;
    uint8_t flags = 0;
    Bytes datagram;
    net::PeerAddr to;
    uint16_t channel_hint = 0;  // the header's channel hint and aux id,
    uint64_t origin_hash = 0;   // which resends repeat
};

// Steps 8-9: the packet built and addressed.
Result<ReadyPublish, PublishSendError> build_publish_packet(const PublishParts& parts,
                                                            const std::vector<Bytes>& events,
                                                            const PublishSend& send, const PublishPlan& plan,
                                                            net::StreamBatchReservation taken) {
    const uint64_t seq = taken.first_sequence;
    ReadyPublish ready{plan.session, std::move(taken), SequenceGiveBack{plan.session, send.stream_id, plan.epoch, seq},
                       0, Bytes{}, plan.entry.addr, static_cast<uint16_t>(send.channel_hash & 0xFFFF),
                       parts.origin_hash};
    // 8. build
    if (plan.reliable) ready.flags = wire::FLAG_RELIABLE | (ready.taken.was_first ? kFlagFirstReliable : 0);
    {
        wire::PooledBuilder builder = plan.session->pool().acquire();
        HintScope hint(*builder, ready.channel_hint);
        builder->set_aux_id(parts.origin_hash);
        auto packet = builder->build_subprotocol(send.stream_id, seq, events, ready.flags, 0);
        if (!packet) return Err(failed("publish send failed: " + packet.error().display()));
        // 9. address
        if (plan.entry.kind == PeerPathKind::Routed) {
            ready.datagram = with_routing_header(parts.send.routing_value, send.peer, *packet);
        } else {
            ready.datagram = std::move(*packet);
        }
    }
    if (plan.entry.kind != PeerPathKind::Routed && parts.routes) {
        if (auto hop = parts.routes->lookup(send.peer)) ready.to = *hop;
    }
    return ready;
}

// After the transport took the packet: it stays accounted, and a reliable
// stream keeps it for retransmission.
void finish_publish_packet(ReadyPublish& ready, const std::vector<Bytes>& events, const PublishSend& send) {
    ready.give_back.session = nullptr;
    ready.taken.credit.disarm();
    if (ready.flags & wire::FLAG_RELIABLE) {
        auto stream = ready.session->find_stream(send.stream_id);
        if (stream && stream->epoch() == ready.give_back.epoch && !stream->closed()) {
            auto record = wire::make_sent_packet(send.stream_id, ready.give_back.sequence, events, ready.flags,
                                                 ready.channel_hint, ready.origin_hash);
            const uint64_t now = monotonic_nanos();
            stream->with_mode([&](wire::ReliabilityMode& m) { wire::on_packet_sent(m, std::move(record), now); });
        }
    }
    ready.session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
}

AdapterError subscriber_error(PublishSendError e, uint64_t peer) {
    if (e.no_session) return AdapterError::connection("publish: no session for subscriber " + hex_0x(peer));
    return std::move(e.error);
}

// A subscriber's packet prepared on the publishing task: its error, a
// packet ready for a plain address (sealed, its credit and sequence number
// held), or nothing when its send may have to wait on a relay (then nothing
// was taken; it goes the awaited way). Publishes are not RPC responses: a
// refused credit is final.
using PreparedPublish = Result<std::optional<ReadyPublish>, AdapterError>;

PreparedPublish prepare_publish(const PublishParts& parts, const std::vector<Bytes>& events, uint64_t peer,
                                uint64_t channel_hash, PublishReliability reliability) {
    const PublishSend send{peer, channel_hash, publish_stream_id(channel_hash), reliability, std::nullopt, std::nullopt};
    auto plan = plan_publish_packet(parts, events, send);
    if (!plan) return Err(subscriber_error(std::move(plan.error()), peer));
    auto taken = reserve_publish_credit(*plan, send);
    if (!taken) return Err(subscriber_error(credit_refused(taken.error(), send), peer));
    auto ready = build_publish_packet(parts, events, send, *plan, std::move(*taken));
    if (!ready) return Err(subscriber_error(std::move(ready.error()), peer));
    // A plain address only: a relay's hand-over may wait. Dropped unsent,
    // the packet gives its credit and sequence number back.
    if (!ready->to.udp_addr()) return std::optional<ReadyPublish>{};
    return std::optional<ReadyPublish>{std::move(*ready)};
}

// Packets of one fan-out for plain addresses, handed to the socket
// together (sendmmsg), with the subscriber each one serves.
struct FanOutBatch {
    std::vector<ReadyPublish> ready;
    std::vector<size_t> target;  // index into the publish's targets
    std::vector<net::OutDatagram> out;

    void add(size_t i, ReadyPublish r) {
        out.push_back(net::OutDatagram{r.datagram, *r.to.udp_addr()});
        ready.push_back(std::move(r));
        target.push_back(i);
    }
    size_t size() const { return ready.size(); }
};

// Datagrams handed to the socket per batch.
constexpr size_t kFanOutBatch = 64;

// Sends a fan-out batch: what the socket takes at once costs no wait; a
// full socket buffer is waited on (bounded by the datagram deadline), never
// taken as a failure. The outcomes by target index, in order; with
// `stop_on_error` nothing after the first failure is sent (those packets
// give their credit and sequence numbers back).
rt::Task<std::vector<std::pair<size_t, Result<void, AdapterError>>>> send_fan_out(
    std::shared_ptr<net::UdpTransport> transport, FanOutBatch batch, std::shared_ptr<const std::vector<Bytes>> events,
    uint64_t stream_id, bool stop_on_error) {
    std::vector<std::pair<size_t, Result<void, AdapterError>>> outcome;
    outcome.reserve(batch.size());
    const PublishSend send{0, 0, stream_id, PublishReliability::FireAndForget, std::nullopt, std::nullopt};
    auto sent_one = [&](size_t k) {
        finish_publish_packet(batch.ready[k], *events, send);
        outcome.emplace_back(batch.target[k], Result<void, AdapterError>{});
    };
    auto failed_one = [&](size_t k, const net::SendError& e) {
        outcome.emplace_back(batch.target[k], Err(AdapterError::connection("publish send failed: " + e.display())));
    };
    size_t k = 0;
    while (k < batch.size()) {
        const net::BatchSent sent = transport->try_send_batch(std::span<const net::OutDatagram>(batch.out).subspan(k));
        for (size_t j = 0; j < sent.taken; ++j) sent_one(k++);
        if (sent.error) {
            failed_one(k++, net::SendError::failed(*sent.error));
            if (stop_on_error) co_return outcome;
            continue;
        }
        if (k < batch.size()) break;  // the socket is full
    }
    // The rest waits for room: together, or one by one when the first
    // failure must stop the sends after it.
    while (k < batch.size()) {
        const size_t end = stop_on_error ? k + 1 : batch.size();
        std::vector<net::OutDatagram> rest(batch.out.begin() + static_cast<std::ptrdiff_t>(k),
                                           batch.out.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<Result<void, net::SendError>> waited = co_await transport->send_batch_within(std::move(rest));
        for (const auto& w : waited) {
            if (w) {
                sent_one(k++);
                continue;
            }
            failed_one(k++, w.error());
            if (stop_on_error) co_return outcome;
        }
    }
    co_return outcome;
}

}  // namespace

rt::Task<Result<void, PublishSendError>> send_publish_packet(PublishParts parts,
                                                             std::shared_ptr<const std::vector<Bytes>> events,
                                                             PublishSend send) {
    auto plan = plan_publish_packet(parts, *events, send);
    if (!plan) co_return Err(std::move(plan.error()));
    // 5-7. credit, RPC responses retrying within their budget
    auto deadline = std::chrono::steady_clock::now() + kRpcRetryBudget;
    const bool waits = send.rpc_session || send.credit_until;
    if (send.credit_until) deadline = send.rpc_session ? std::max(deadline, *send.credit_until) : *send.credit_until;
    auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kRpcFirstBackoff);
    std::optional<net::StreamBatchReservation> taken;
    for (;;) {
        if (send.rpc_session && !rpc_session_current(parts, plan->session, send.peer, *send.rpc_session)) {
            co_return Err(failed("RPC response session retired"));
        }
        auto r = reserve_publish_credit(*plan, send);
        if (r) {
            taken.emplace(std::move(*r));
            break;
        }
        if (r.error().kind != net::CreditRefusal::Kind::NoCredit || !waits ||
            std::chrono::steady_clock::now() >= deadline || (parts.lifecycle && parts.lifecycle->shutting_down())) {
            co_return Err(credit_refused(r.error(), send));
        }
        // The pause ends as soon as the receiver's acknowledgements return
        // enough credit: a reply stream's window of 64 KiB holds only a few
        // large chunks, and sleeping out the back-off after every window
        // would idle the stream for most of its time.
        const auto until = std::min(deadline, std::chrono::steady_clock::now() +
                                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(backoff));
        auto stream = plan->session->find_stream(send.stream_id);
        if (stream && stream->epoch() == plan->epoch && !stream->has_credit(plan->cost)) {
            (void)co_await net::wait_for_stream_credit(std::move(stream), plan->cost, until);
        } else {
            co_await rt::sleep_until(until);
        }
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kRpcBackoffCeiling);
    }
    auto ready = build_publish_packet(parts, *events, send, *plan, std::move(*taken));
    if (!ready) co_return Err(std::move(ready.error()));
    // 10. send
    auto sent = co_await parts.send.sender.send_datagram(ready->to, ready->datagram);
    if (!sent) co_return Err(failed("publish send failed: " + std::string(sent.error().display())));
    finish_publish_packet(*ready, *events, send);
    co_return Result<void, PublishSendError>{};
}

rt::Task<Result<void, AdapterError>> publish_to_subscriber(
    PublishParts parts, std::shared_ptr<const std::vector<Bytes>> events, uint64_t peer, uint64_t channel_hash,
    uint64_t stream_id, PublishReliability reliability,
    std::optional<std::chrono::steady_clock::time_point> credit_until) {
    PublishSend send{peer, channel_hash, stream_id, reliability, std::nullopt, credit_until};
    auto r = co_await send_publish_packet(std::move(parts), std::move(events), send);
    if (r) co_return Result<void, AdapterError>{};
    co_return Err(subscriber_error(std::move(r.error()), peer));
}

rt::Task<Result<PublishReport, AdapterError>> publish(PublishParts parts, PublishConfig config, Bytes payload) {
    const channel::ChannelKey key = config.channel;
    const uint64_t hash = key.channel_hash();
    Channels& ch = *parts.channels;
    // 1-2. configuration and publisher ACL
    std::shared_ptr<const ChannelConfig> channel_config;
    if (ch.config_registry_installed.load(std::memory_order_acquire)) channel_config = ch.channel_configs->lookup(key.name());
    if (channel_config &&
        (channel_config->publish_caps || channel_config->enforces_tokens()) &&
        !publisher_allowed(parts, *channel_config, hash)) {
        co_return Err(AdapterError::connection("channel: publish denied by channel ACL"));
    }
    // 3-5. roster and filter
    const std::vector<uint64_t> targets = admitted_targets(parts, key, channel_config);
    PublishReport report;
    report.attempted = targets.size();
    if (targets.empty()) co_return report;
    // 7. fan-out over one shared copy of the events
    // Each send is first made on this task without waiting; only one that
    // would have to wait (a full socket buffer, a relayed path) is awaited:
    // in turn for FailFast, else as a bounded task of the join.
    auto events = std::make_shared<const std::vector<Bytes>>(std::vector<Bytes>{std::move(payload)});
    const bool fail_fast = config.on_failure == OnFailure::FailFast;
    const uint64_t stream_id = publish_stream_id(hash);
    const std::shared_ptr<net::UdpTransport> transport = parts.send.sender.transport;
    std::vector<std::optional<Result<void, AdapterError>>> outcomes(targets.size());
    std::vector<size_t> waiting;
    FanOutBatch batch;
    // Records a sent batch's outcomes; false when FailFast met a failure.
    auto record = [&](std::vector<std::pair<size_t, Result<void, AdapterError>>> sent) {
        bool clean = true;
        for (auto& [i, r] : sent) {
            clean = clean && r.has_value();
            outcomes[i] = std::move(r);
        }
        return clean || !fail_fast;
    };
    for (size_t i = 0; i < targets.size(); ++i) {
        if (i != 0 && i % kSendsPerYield == 0) co_await rt::yield_now();
        PreparedPublish prepared = prepare_publish(parts, *events, targets[i], hash, config.reliability);
        if (prepared && *prepared) {
            batch.add(i, std::move(**prepared));
            if (batch.size() < kFanOutBatch) continue;
            FanOutBatch full = std::exchange(batch, FanOutBatch{});
            if (!record(co_await send_fan_out(transport, std::move(full), events, stream_id, fail_fast))) break;
            continue;
        }
        if (!prepared) {
            outcomes[i] = Err(std::move(prepared.error()));
        } else if (!fail_fast) {
            waiting.push_back(i);
            continue;
        }
        if (!fail_fast) continue;
        // FailFast keeps roster order: what was prepared before goes first.
        if (batch.size() != 0) {
            FanOutBatch before = std::exchange(batch, FanOutBatch{});
            if (!record(co_await send_fan_out(transport, std::move(before), events, stream_id, true))) break;
        }
        if (!outcomes[i]) {
            auto waited = publish_to_subscriber(parts, events, targets[i], hash, stream_id, config.reliability);
            outcomes[i] = co_await std::move(waited);
        }
        if (!*outcomes[i]) break;
    }
    if (batch.size() != 0) {
        FanOutBatch last = std::exchange(batch, FanOutBatch{});
        record(co_await send_fan_out(transport, std::move(last), events, stream_id, fail_fast));
    }
    if (fail_fast) {
        // Roster order up to the first failure or the first target not reached.
        for (size_t i = 0; i < targets.size(); ++i) {
            if (!outcomes[i]) break;
            if (!*outcomes[i]) {
                report.errors.emplace_back(targets[i], std::move(outcomes[i]->error()));
                co_return report;
            }
            ++report.delivered;
        }
        co_return report;
    }
    if (!waiting.empty()) {
        auto slots = std::make_shared<rt::Semaphore>(std::max<uint32_t>(config.max_inflight, 1));
        std::vector<rt::Task<Result<void, AdapterError>>> sends;
        sends.reserve(waiting.size());
        for (size_t i : waiting) sends.push_back(bounded_send(slots, parts, events, targets[i], hash, config.reliability));
        std::vector<Result<void, AdapterError>> waited = co_await rt::join_all(std::move(sends));
        for (size_t k = 0; k < waiting.size(); ++k) outcomes[waiting[k]] = std::move(waited[k]);
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (*outcomes[i]) {
            ++report.delivered;
        } else {
            report.errors.emplace_back(targets[i], std::move(outcomes[i]->error()));
        }
    }
    // 8. outcome
    if (config.on_failure == OnFailure::BestEffort && report.delivered == 0 && !report.errors.empty()) {
        const auto& [first, error] = report.errors.front();
        co_return Err(AdapterError::connection("all " + std::to_string(report.attempted) + " peers failed (first: " +
                                               hex_0x(first) + ": " + error.display() + ")"));
    }
    co_return report;
}

PublishParts make_publish_parts(const MeshNode& node) {
    PublishParts p;
    p.send.peers = node.peers();
    p.send.sender = node.transport()->sender();
    p.send.local_node_id = node.node_id();
    p.send.routing_value = static_cast<uint32_t>(node.node_id());
    p.channels = node.channels();
    p.identities = node.peer_identity();
    if (node.transport()->router) p.routes = node.transport()->router->routes();
    p.lifecycle = node.lifecycle();
    p.local_entity = node.core()->identity.entity_id();
    p.origin_hash = node.core()->identity.origin_hash();
    p.local_capabilities = [caps = std::weak_ptr<CapabilityState>(node.capabilities())] {
        const auto live = caps.lock();
        if (!live || !live->announce) return capability::CapabilitySet{};
        return live->announce->local.set().value_or(capability::CapabilitySet{});
    };
    return p;
}

}  // namespace zor::mesh

namespace zor::mesh {

rt::Task<Result<PublishReport, bus::AdapterError>> MeshNode::publish(PublishConfig config, Bytes payload) const {
    PublishParts parts = make_publish_parts(*this);
    co_return co_await zor::mesh::publish(std::move(parts), std::move(config), std::move(payload));
}

rt::Task<Result<void, bus::AdapterError>> MeshNode::publish_to_subscriber(std::vector<Bytes> events, uint64_t peer,
                                                                         uint64_t channel_hash, uint64_t stream_id,
                                                                         PublishReliability reliability) const {
    PublishParts parts = make_publish_parts(*this);
    auto shared = std::make_shared<const std::vector<Bytes>>(std::move(events));
    co_return co_await zor::mesh::publish_to_subscriber(std::move(parts), std::move(shared), peer, channel_hash,
                                                        stream_id, reliability);
}

}  // namespace zor::mesh
