// TraversalJournal: why each attempt to reach a peer directly ended as it
// did. Per node it keeps the last 256 entries (oldest dropped first): every
// direct-connection call and every direct-path upgrade attempt records one,
// naming the peer, the action, the result and one reason from a fixed list.
// Nothing of it travels on the wire; it is for operators and tests, so that
// "relayed" or "failed" is never silent.
//
// Adding a reason is adding a row to the reason table (traversal_journal.cpp)
// and an enumerator here, in the same order.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zor::mesh {

struct TraversalOutcome;
enum class NatClass : uint8_t;

enum class TraversalAction : uint8_t { ConnectDirect, ConnectDirectAuto, Upgrade, kCount };

enum class TraversalResult : uint8_t { Direct, Punched, Relayed, Routed, Failed, Skipped, kCount };

// One reason each entry; texts in traversal_journal.cpp. A reason whose text
// holds "{}" takes the entry's detail there.
enum class TraversalReason : uint8_t {
    PeerOpen,              // "peer-open": the target takes unsolicited datagrams
    ConePair,              // "cone-pair": both sides cone, punched
    PortRestrictedTarget,  // "port-restricted-target": an open side cannot reach it first
    SymmetricSide,         // "symmetric-side": a symmetric NAT on one side or both
    PunchTimeout,          // "punch-timeout"
    AckTimeout,            // "ack-timeout": the target's PunchAck never came (its probe never reached this side)
    Rejected,              // "rejected: {}"
    NoStaticKey,           // "no-static-key": neither side may dial without the peer's key
    NoRelay,               // "no-relay": nobody to carry the fallback
    NatUnknown,            // "nat-unknown": a side not yet classified
    StreamOpen,            // "stream-open": an application stream defers the upgrade
    AlreadyDirect,         // "already-direct"
    Backoff,               // "backoff": a recent failure holds the next attempt
    HandshakeFailed,       // "handshake-failed: {}"
    Disabled,              // "disabled": automatic upgrades switched off
    NoReflex,              // "no-reflex": the peer advertises no address to dial
    RendezvousFailed,      // "rendezvous-failed": no introduction came back
    Superseded,            // "superseded": a newer attempt for the peer took over
    PeerGone,              // "peer-gone": the session went before the attempt
    NoIntroduction,        // "no-introduction": the coordinator never answered the PunchRequest
    Cancelled,             // "cancelled": the call was cancelled or the node shut down under it
    OpenSide,              // "open-side": punched, one side open and the cone side first to send
    kCount
};

std::string_view traversal_action_name(TraversalAction a);
std::string_view traversal_result_name(TraversalResult r);
// The reason's text with `detail` in place of "{}".
std::string traversal_reason_text(TraversalReason r, std::string_view detail = {});

struct TraversalEntry {
    uint64_t at_unix_ms = 0;  // wall clock when recorded (0 before 1970)
    uint64_t peer = 0;
    TraversalAction action = TraversalAction::ConnectDirect;
    TraversalResult result = TraversalResult::Failed;
    TraversalReason reason = TraversalReason::AckTimeout;
    std::string detail;        // fills the reason's "{}"
    uint64_t elapsed_ns = 0;   // from the call to its outcome
    // "connect_direct 0x2a: punched (cone-pair)"
    std::string display() const;
};

// The entry of a call or attempt cut off before it had an outcome.
TraversalEntry cancelled_entry(TraversalAction action, uint64_t peer, uint64_t elapsed_ns);

// The entry that explains `out`, a call's or an attempt's outcome, for a
// pair whose classes were `local` and `peer_class` when it started.
TraversalEntry journal_entry(TraversalAction action, uint64_t peer, const TraversalOutcome& out, NatClass local,
                             NatClass peer_class, uint64_t elapsed_ns);

class TraversalJournal {
public:
    static constexpr size_t kCapacity = 256;

    // Records `e`, stamping at_unix_ms when it is 0.
    void record(TraversalEntry e);
    // Oldest first.
    std::vector<TraversalEntry> entries() const;
    // Entries ever recorded (also those dropped since).
    uint64_t recorded() const;

private:
    mutable std::mutex lock_;
    std::deque<TraversalEntry> entries_;  // guarded by lock_
    uint64_t recorded_ = 0;               // guarded by lock_
};

}  // namespace zor::mesh
