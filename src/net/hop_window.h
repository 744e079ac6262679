// The hop-authenticated traffic state of one session: the receive side's
// replay window over hop counters, and the send side's hop counter.
//
// HopReplayWindow: the highest counter accepted, a 128-bit map of the
// counters just below it (bit i = highest - 1 - i), and a started flag,
// all guarded by a one-byte try-lock. A packet that finds the lock taken is
// refused rather than waited for: the receive path never blocks on another
// receive path, and a sender that races itself loses one packet at most.
#pragma once

#include <atomic>
#include <cstdint>

namespace zor::net {

enum class HopWindowVerdict : uint8_t { accepted, replayed, busy };

class HopReplayWindow {
public:
    static constexpr uint64_t kWidth = 128;

    // Accepts `counter` once. The first counter of the session starts the
    // window. After that: equal to the highest, more than 128 below it, or
    // already marked is a replay; up to 128 below marks its bit; above the
    // highest shifts the map (a shift of 128 keeps only the old highest, of
    // more clears it) and becomes the highest.
    HopWindowVerdict accept(uint64_t counter) noexcept {
        bool expected = false;
        if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return HopWindowVerdict::busy;
        const HopWindowVerdict v = accept_locked(counter);
        busy_.store(false, std::memory_order_release);
        return v;
    }

    // For tests of the busy path: hold or free the try-lock.
    bool hold_for_testing() noexcept {
        bool expected = false;
        return busy_.compare_exchange_strong(expected, true);
    }
    void free_for_testing() noexcept { busy_.store(false); }

private:
    HopWindowVerdict accept_locked(uint64_t counter) noexcept {
        if (!started_) {
            started_ = true;
            highest_ = counter;
            lo_ = hi_ = 0;
            return HopWindowVerdict::accepted;
        }
        if (counter == highest_) return HopWindowVerdict::replayed;
        if (counter < highest_) {
            const uint64_t back = highest_ - counter;  // 1..
            if (back > kWidth) return HopWindowVerdict::replayed;
            const uint64_t bit = back - 1;  // 0..127
            uint64_t& word = bit < 64 ? lo_ : hi_;
            const uint64_t m = uint64_t{1} << (bit % 64);
            if (word & m) return HopWindowVerdict::replayed;
            word |= m;
            return HopWindowVerdict::accepted;
        }
        const uint64_t shift = counter - highest_;
        if (shift > kWidth) {
            lo_ = hi_ = 0;
        } else {
            // Shift the map by `shift`, then mark the old highest at bit shift - 1.
            if (shift >= 64) {
                hi_ = shift == 64 ? lo_ : (shift < kWidth ? lo_ << (shift - 64) : 0);
                lo_ = 0;
            } else {
                hi_ = (hi_ << shift) | (lo_ >> (64 - shift));
                lo_ <<= shift;
            }
            const uint64_t bit = shift - 1;
            (bit < 64 ? lo_ : hi_) |= uint64_t{1} << (bit % 64);
        }
        highest_ = counter;
        return HopWindowVerdict::accepted;
    }

    std::atomic<bool> busy_{false};
    bool started_ = false;
    uint64_t highest_ = 0;
    uint64_t lo_ = 0;  // bits 0..63
    uint64_t hi_ = 0;  // bits 64..127
};

// The hop state a PeerSession carries.
struct HopState {
    HopReplayWindow window;              // receive side
    std::atomic<uint64_t> send_counter{0};  // send side: the next hop counter
};

}  // namespace zor::net
