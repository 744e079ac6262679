// What the identity-proof arm skipped or could not deliver, by reason.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zor::mesh {

enum class IdentityProofEvent : uint8_t {
    Malformed,       // skipped: short, unknown kind, wrong length, bad byte
    ReplyUnmatched,  // a Challenge or Verdict no cycle of this node waits for from its sender
    NoPeerEntry,     // a ChallengeRequest from a node without a peer entry (no answer)
    ChallengeIssued, // not a drop: challenges this node sent as verifier
    kCount
};

class IdentityProofCounters {
public:
    void count(IdentityProofEvent e) noexcept { c_[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(IdentityProofEvent e) const noexcept { return c_[static_cast<size_t>(e)].load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(IdentityProofEvent::kCount)> c_{};
};

}  // namespace zor::mesh
