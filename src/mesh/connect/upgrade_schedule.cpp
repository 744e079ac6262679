#include "mesh/connect/upgrade_schedule.h"
#include "base/saturating.h"

#include <limits>

#include "mesh/connect/nat_class.h"

namespace zor::mesh {
namespace {

UpgradeRecord fresh(uint64_t now_ns) { return UpgradeRecord{now_ns, 0, false, false}; }

bool is_due(const UpgradeRecord& r, uint64_t now_ns) { return !r.direct && !r.in_flight && r.next_attempt_ns <= now_ns; }

}  // namespace

bool UpgradeSchedule::due(uint64_t peer, uint64_t now_ns) const {
    auto found = records_.read(peer, [&](const UpgradeRecord& r) { return is_due(r, now_ns); });
    return found.value_or(true);
}

bool UpgradeSchedule::try_claim(uint64_t peer, uint64_t now_ns) {
    return records_.entry(peer, [&](auto& e) {
        UpgradeRecord& r = e.or_insert_with([&] { return fresh(now_ns); });
        if (!is_due(r, now_ns)) return false;
        r.in_flight = true;
        return true;
    });
}

void UpgradeSchedule::clear_in_flight(uint64_t peer) {
    (void)records_.write(peer, [](UpgradeRecord& r) { r.in_flight = false; });
}

void UpgradeSchedule::mark_direct(uint64_t peer, uint64_t now_ns) {
    records_.entry(peer, [&](auto& e) { e.or_insert_with([&] { return fresh(now_ns); }).direct = true; });
}

void UpgradeSchedule::defer_until(uint64_t peer, uint64_t at_ns, uint64_t now_ns) {
    records_.entry(peer, [&](auto& e) { e.or_insert_with([&] { return fresh(now_ns); }).next_attempt_ns = at_ns; });
}

uint32_t UpgradeSchedule::record_failure(uint64_t peer, uint64_t now_ns, uint64_t local_id) {
    return records_.entry(peer, [&](auto& e) {
        UpgradeRecord& r = e.or_insert_with([&] { return fresh(now_ns); });
        if (r.failures != std::numeric_limits<uint32_t>::max()) ++r.failures;
        r.next_attempt_ns = saturating_add(now_ns, upgrade_failure_backoff_ns(r.failures, peer, local_id));
        return r.failures;
    });
}

void UpgradeSchedule::reset_all(uint64_t now_ns) {
    records_.retain([&](const uint64_t&, UpgradeRecord& r) {
        r.next_attempt_ns = now_ns;
        r.failures = 0;
        r.direct = false;
        return true;
    });
}

bool WindowCounter::allows(uint64_t key, uint64_t window_ns, uint32_t max, uint64_t now_ns) {
    if (max == 0) return true;
    return entries_.entry(key, [&](auto& e) {
        Window& w = e.or_insert_with([&] { return Window{0, now_ns}; });
        // A clock read before the window began counts as no time passed.
        const uint64_t elapsed = now_ns >= w.start_ns ? now_ns - w.start_ns : 0;
        if (elapsed < window_ns) {
            if (w.count >= max) return false;
            ++w.count;
            return true;
        }
        w.start_ns = now_ns;
        w.count = 1;
        return true;
    });
}

std::optional<PunchSlot> take_punch_slot(const std::shared_ptr<std::atomic<uint64_t>>& counter, uint64_t max) {
    if (max == 0) return PunchSlot{};
    uint64_t cur = counter->load(std::memory_order_acquire);
    while (cur < max) {
        if (counter->compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return PunchSlot(counter);
    }
    return std::nullopt;
}

uint32_t next_punch_nonce(std::atomic<uint32_t>& counter) noexcept {
    uint32_t v = counter.fetch_add(1, std::memory_order_relaxed);
    if (v == 0) v = counter.fetch_add(1, std::memory_order_relaxed);
    return v;
}

}  // namespace zor::mesh
