#include "mesh/connect/traversal_journal.h"

#include <array>

#include "base/duration.h"
#include "base/hex.h"

namespace zor::mesh {

namespace {

constexpr std::array<std::string_view, static_cast<size_t>(TraversalAction::kCount)> kActions = {
    "connect_direct", "connect_direct_auto", "upgrade"};

constexpr std::array<std::string_view, static_cast<size_t>(TraversalResult::kCount)> kResults = {
    "direct", "punched", "relayed", "routed", "failed", "skipped"};

constexpr std::array<std::string_view, static_cast<size_t>(TraversalReason::kCount)> kReasons = {
    "peer-open",     "cone-pair",     "port-restricted-target", "symmetric-side", "punch-timeout",
    "ack-timeout",   "rejected: {}",  "no-static-key",          "no-relay",       "nat-unknown",
    "stream-open",   "already-direct", "backoff",               "handshake-failed: {}", "disabled"};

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
