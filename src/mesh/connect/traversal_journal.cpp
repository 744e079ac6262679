#include "mesh/connect/traversal_journal.h"

#include <array>

#include "base/duration.h"
#include "base/hex.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/nat_class.h"

namespace zor::mesh {

namespace {

constexpr std::array<std::string_view, static_cast<size_t>(TraversalAction::kCount)> kActions = {
    "connect_direct", "connect_direct_auto", "upgrade"};

constexpr std::array<std::string_view, static_cast<size_t>(TraversalResult::kCount)> kResults = {
    "direct", "punched", "relayed", "routed", "failed", "skipped"};

constexpr std::array<std::string_view, static_cast<size_t>(TraversalReason::kCount)> kReasons = {
    "peer-open",     "cone-pair",     "port-restricted-target", "symmetric-side", "punch-timeout",
    "ack-timeout",   "rejected: {}",  "no-static-key",          "no-relay",       "nat-unknown",
    "stream-open",   "already-direct", "backoff",               "handshake-failed: {}", "disabled",
    "no-reflex",     "rendezvous-failed", "superseded",         "peer-gone",      "no-introduction",
    "cancelled",     "open-side"};

}  // namespace

std::string_view traversal_action_name(TraversalAction a) { return kActions[static_cast<size_t>(a)]; }
std::string_view traversal_result_name(TraversalResult r) { return kResults[static_cast<size_t>(r)]; }

std::string traversal_reason_text(TraversalReason r, std::string_view detail) {
    const std::string_view t = kReasons[static_cast<size_t>(r)];
    const size_t at = t.find("{}");
    if (at == std::string_view::npos) return std::string(t);
    std::string out(t.substr(0, at));
    out += detail;
    out += t.substr(at + 2);
    return out;
}

namespace {

TraversalResult result_of(TraversalPath p) {
    switch (p) {
        case TraversalPath::Direct: return TraversalResult::Direct;
        case TraversalPath::Punched: return TraversalResult::Punched;
        case TraversalPath::Relayed: return TraversalResult::Relayed;
        case TraversalPath::Routed: return TraversalResult::Routed;
        case TraversalPath::Failed: return TraversalResult::Failed;
        case TraversalPath::Skipped: return TraversalResult::Skipped;
    }
    return TraversalResult::Failed;
}

// Why the pair rules kept the two sides from a direct dial.
TraversalReason blocked_pair(NatClass local, NatClass peer) {
    if (local == NatClass::Symmetric || peer == NatClass::Symmetric) return TraversalReason::SymmetricSide;
    if (local == NatClass::Unknown || peer == NatClass::Unknown) return TraversalReason::NatUnknown;
    return TraversalReason::ConePair;
}

}  // namespace

TraversalEntry cancelled_entry(TraversalAction action, uint64_t peer, uint64_t elapsed_ns) {
    TraversalEntry e;
    e.peer = peer;
    e.action = action;
    e.result = TraversalResult::Failed;
    e.reason = TraversalReason::Cancelled;
    e.elapsed_ns = elapsed_ns;
    return e;
}

TraversalEntry journal_entry(TraversalAction action, uint64_t peer, const TraversalOutcome& out, NatClass local,
                             NatClass peer_class, uint64_t elapsed_ns) {
    TraversalEntry e;
    e.peer = peer;
    e.action = action;
    e.result = result_of(out.path);
    e.elapsed_ns = elapsed_ns;
    const std::string_view why = out.reason;
    const std::string error = out.error ? out.error->display() : std::string();
    auto failed_handshake = [&](std::string_view where) {
        e.reason = TraversalReason::HandshakeFailed;
        e.detail = error.empty() ? std::string(where) : error;
    };
    constexpr std::string_view kRejected = "rejected: ";
    if (why == "handshake-ok") {
        if (out.path != TraversalPath::Punched) {
            e.reason = TraversalReason::PeerOpen;
        } else {
            e.reason = local == NatClass::Open || peer_class == NatClass::Open ? TraversalReason::OpenSide
                                                                               : TraversalReason::ConePair;
        }
    } else if (why == "already-connected") {
        e.reason = TraversalReason::AlreadyDirect;
    } else if (why == "pair-blocked") {
        e.reason = blocked_pair(local, peer_class);
    } else if (why == "ack-timeout") {
        e.reason = TraversalReason::AckTimeout;
    } else if (why == "no-introduction") {
        e.reason = TraversalReason::NoIntroduction;
    } else if (why == "cancelled") {
        e.reason = TraversalReason::Cancelled;
    } else if (why.starts_with(kRejected)) {
        e.reason = TraversalReason::Rejected;
        e.detail = std::string(why.substr(kRejected.size()));
    } else if (why == "rendezvous-failed") {
        e.reason = TraversalReason::RendezvousFailed;
    } else if (why == "superseded") {
        e.reason = TraversalReason::Superseded;
    } else if (why == "no-reflex") {
        e.reason = TraversalReason::NoReflex;
    } else if (why == "no-coordinator") {
        e.reason = TraversalReason::NoRelay;
    } else if (why == "no-static-key") {
        e.reason = TraversalReason::NoStaticKey;
    } else if (why == "busy") {
        e.reason = TraversalReason::StreamOpen;
    } else if (why == "gone") {
        e.reason = TraversalReason::PeerGone;
    } else if (why == "punch-handshake-failed") {
        failed_handshake("punch");
    } else {
        failed_handshake(why == "direct-handshake-failed" ? std::string_view("direct") : why);
    }
    return e;
}

std::string TraversalEntry::display() const {
    std::string out(traversal_action_name(action));
    out += ' ';
    out += hex_0x(peer);
    out += ": ";
    out += traversal_result_name(result);
    out += " (";
    out += traversal_reason_text(reason, detail);
    out += ')';
    return out;
}

void TraversalJournal::record(TraversalEntry e) {
    if (e.at_unix_ms == 0) e.at_unix_ms = wall_micros() / 1000;
    std::lock_guard g(lock_);
    entries_.push_back(std::move(e));
    if (entries_.size() > kCapacity) entries_.pop_front();
    ++recorded_;
}

std::vector<TraversalEntry> TraversalJournal::entries() const {
    std::lock_guard g(lock_);
    return {entries_.begin(), entries_.end()};
}

uint64_t TraversalJournal::recorded() const {
    std::lock_guard g(lock_);
    return recorded_;
}

}  // namespace zor::mesh
