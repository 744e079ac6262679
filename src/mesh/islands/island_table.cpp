#include "mesh/islands/island_table.h"

#include <cmath>
#include <mutex>

#include "mesh/islands/fold_sweep.h"

namespace zor::mesh {

Result<ApplyOutcome, ZeroSeq> IslandTable::apply_topology(const identity::FoldEnvelopeHeader& header,
                                                          IslandTopology topology, uint64_t now_mono_ns) {
    if (header.sequence == 0) {
        counters_.rejected.fetch_add(1, std::memory_order_relaxed);
        return Err(ZeroSeq{header.node_id});
    }
    std::unique_lock lock(mu_);
    auto reject = [&] {
        counters_.rejected.fetch_add(1, std::memory_order_relaxed);
        return ApplyOutcome::Rejected;
    };
    if (topology.host != header.node_id || !std::isfinite(topology.load)) return reject();
    auto it = by_id_.find(topology.id);
    if (it != by_id_.end() && (it->second.origin != header.node_id || header.sequence <= it->second.seq)) {
        return reject();
    }
    const uint64_t island = topology.id;
    const uint64_t host = topology.host;
    IslandEntry entry{std::move(topology), now_mono_ns, fold_entry_expiry(now_mono_ns, header.optional_value),
                      header.node_id, header.sequence};
    ApplyOutcome outcome;
    if (it == by_id_.end()) {
        by_id_.emplace(island, std::move(entry));
        counters_.entries.fetch_add(1, std::memory_order_relaxed);
        counters_.inserted.fetch_add(1, std::memory_order_relaxed);
        outcome = ApplyOutcome::Inserted;
    } else {
        // Same publisher, so the same host: only the entry changes.
        unindex(it->second.topology.host, island);
        it->second = std::move(entry);
        counters_.replaced.fetch_add(1, std::memory_order_relaxed);
        outcome = ApplyOutcome::Replaced;
    }
    by_host_[host].insert(island);
    counters_.changes.fetch_add(1, std::memory_order_relaxed);
    return outcome;
}

void IslandTable::unindex(uint64_t host, uint64_t island) {
    auto h = by_host_.find(host);
    if (h == by_host_.end()) return;
    h->second.erase(island);
    if (h->second.empty()) by_host_.erase(h);
}

std::optional<IslandEntry> IslandTable::get(uint64_t island) const {
    std::shared_lock lock(mu_);
    auto it = by_id_.find(island);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
}

std::vector<IslandEntry> IslandTable::entries() const {
    std::shared_lock lock(mu_);
    std::vector<IslandEntry> out;
    out.reserve(by_id_.size());
    for (const auto& [id, e] : by_id_) out.push_back(e);
    return out;
}

std::vector<uint64_t> IslandTable::islands_of_host(uint64_t host) const {
    std::shared_lock lock(mu_);
    auto h = by_host_.find(host);
    if (h == by_host_.end()) return {};
    return std::vector<uint64_t>(h->second.begin(), h->second.end());
}

size_t IslandTable::size() const {
    std::shared_lock lock(mu_);
    return by_id_.size();
}

size_t IslandTable::sweep_expired(uint64_t now_mono_ns) {
    return sweep_expired_entries(mu_, by_id_, counters_, now_mono_ns,
                                 [&](uint64_t id, const auto& entry) { unindex(entry.topology.host, id); });
}

}  // namespace zor::mesh
