#include "mesh/announce/announce_state.h"

namespace zor::mesh {

std::string_view announce_outcome_name(AnnounceOutcome o) {
    switch (o) {
        case AnnounceOutcome::Sent: return "Sent";
        case AnnounceOutcome::Deferred: return "Deferred";
        case AnnounceOutcome::NotSent: return "NotSent";
    }
    return "NotSent";
}

void RegistryChange::raise() {
    uint64_t v;
    {
        std::lock_guard lk(mu_);
        v = ++value_;
    }
    (void)tx_.send_replace(v);
}

void ServedServices::serve(std::string name, ServiceAccess access) {
    bool changed = false;
    {
        std::lock_guard lk(mu_);
        auto [it, inserted] = by_name_.try_emplace(std::move(name), access);
        if (inserted || it->second != access) {
            it->second = access;
            ++generation_;
            changed = true;
        }
    }
    if (changed && change_) change_->raise();
}

bool ServedServices::withdraw(std::string_view name) {
    {
        std::lock_guard lk(mu_);
        auto it = by_name_.find(name);
        if (it == by_name_.end()) return false;
        by_name_.erase(it);
        ++generation_;
    }
    if (change_) change_->raise();
    return true;
}

uint64_t ServedServices::generation() const {
    std::lock_guard lk(mu_);
    return generation_;
}

std::vector<std::string> ServedServices::with_access(ServiceAccess access) const {
    std::vector<std::string> out;
    std::lock_guard lk(mu_);
    for (const auto& [name, a] : by_name_) {
        if (a == access) out.push_back(name);
    }
    return out;
}

void OwnTools::publish(capability::ToolDescriptor tool) {
    {
        std::lock_guard lk(mu_);
        std::string id = tool.tool_id;
        by_id_.insert_or_assign(std::move(id), std::move(tool));
        cached_.reset();
    }
    if (change_) change_->raise();
}

bool OwnTools::unpublish(std::string_view tool_id) {
    {
        std::lock_guard lk(mu_);
        auto it = by_id_.find(tool_id);
        if (it == by_id_.end()) return false;
        by_id_.erase(it);
        cached_.reset();
    }
    if (change_) change_->raise();
    return true;
}

OwnTools::Snapshot OwnTools::snapshot() const {
    std::lock_guard lk(mu_);
    if (!cached_) {
        auto list = std::make_shared<std::vector<capability::ToolDescriptor>>();
        list->reserve(by_id_.size());
        for (const auto& [id, t] : by_id_) list->push_back(t);
        cached_ = std::move(list);
    }
    return cached_;
}

size_t OwnTools::count() const {
    std::lock_guard lk(mu_);
    return by_id_.size();
}

void LocalCapabilityState::store(capability::CapabilitySet set) {
    const uint64_t fp = capability::capability_fingerprint(set);
    std::optional<capability::CapabilitySet> previous;  // released after the lock
    std::unique_lock lk(mu_);
    version_.fetch_add(1, std::memory_order_acq_rel);
    fingerprint_ = fp;
    previous = std::exchange(set_, std::move(set));
}

std::optional<capability::CapabilitySet> LocalCapabilityState::set() const {
    std::shared_lock lk(mu_);
    return set_;
}

uint64_t LocalCapabilityState::fingerprint() const {
    std::shared_lock lk(mu_);
    return fingerprint_;
}

}  // namespace zor::mesh
