// Drop counters of the membership arm.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zor::mesh {

// Why a membership event was dropped, one counter per reason.
enum class MembershipDrop : uint8_t {
    Undecodable,     // not a membership message
    AckUnmatched,    // an Ack no request of this node waits for from its sender
    NotPublishing,   // a Subscribe or Unsubscribe reaching a session handler without the publisher side
    kCount
};

class MembershipCounters {
public:
    void count(MembershipDrop r) noexcept { drops_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(MembershipDrop r) const noexcept {
        return drops_[static_cast<size_t>(r)].load(std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(MembershipDrop::kCount)> drops_{};
};

}  // namespace zor::mesh
