#include "mesh/nat_state.h"

namespace zor::mesh {

NatState::NatState(size_t shard_count)
    : upgrades(std::make_shared<UpgradeSchedule>(shard_count)),
      stats(std::make_shared<TraversalStats>()),
      counters(std::make_shared<TraversalCounters>()),
      pending_reflex_probes(shard_count),
      pending_rendezvous(shard_count),
      pending_punch_notices(shard_count),
      pending_punches(shard_count),
      rendezvous_answers(shard_count),
      punch_records(shard_count),
      peer_static_keys(shard_count),
      requester_windows(shard_count),
      coordinator_windows(shard_count),
      responder_punches(std::make_shared<std::atomic<uint64_t>>(0)) {}

std::optional<SocketAddr> NatState::reflex_addr() const {
    if (auto r = reflex.load()) return *r;
    if (auto f = fallback_reflex.load()) return *f;
    return std::nullopt;
}

void NatState::set_nat_class(NatClass c, uint64_t now_ns) {
    const uint8_t prev = nat_class.exchange(static_cast<uint8_t>(c), std::memory_order_acq_rel);
    if (prev == static_cast<uint8_t>(c)) return;
    upgrades->reset_all(now_ns);
}

bool NatState::apply_reclassification(NatClass measured, std::optional<SocketAddr> last, size_t n, uint64_t now_ns) {
    std::lock_guard lk(lock);
    classified_at = last;
    if (override_active.load(std::memory_order_acquire) || n < 2 || !last) return false;
    set_nat_class(measured, now_ns);
    reflex.store(std::make_shared<const SocketAddr>(*last));
    return true;
}

void NatState::set_override(const SocketAddr& external, uint64_t now_ns) {
    std::lock_guard lk(lock);
    reflex.store(std::make_shared<const SocketAddr>(external));
    set_nat_class(NatClass::Open, now_ns);
    override_active.store(true, std::memory_order_release);
}

bool NatState::clear_override(uint64_t now_ns) {
    std::lock_guard lk(lock);
    if (!override_active.exchange(false, std::memory_order_acq_rel)) return false;
    reflex.store(nullptr);
    set_nat_class(NatClass::Unknown, now_ns);
    return true;
}

}  // namespace zor::mesh
