#include "mesh/authority/admission_floors.h"

namespace zor::mesh {

bool AdmissionFloorTable::apply(std::span<const FloorChange> entries) {
    bool rose = false;
    {
        std::lock_guard lk(mu_);
        for (const FloorChange& e : entries) {
            auto [it, fresh] = floors_.emplace(floor_key(e.org, e.member), e.floor);
            if (fresh ? e.floor > 0 : e.floor > it->second) {
                it->second = e.floor;
                rose = true;
            }
        }
        if (rose && version_ != UINT64_MAX) ++version_;
    }
    if (rose) changed_.notify_waiters();
    return rose;
}

std::uint32_t AdmissionFloorTable::floor(const AuthorityId32& org, const AuthorityId32& member) const {
    std::lock_guard lk(mu_);
    auto it = floors_.find(floor_key(org, member));
    return it == floors_.end() ? 0 : it->second;
}

std::uint64_t AdmissionFloorTable::version() const {
    std::lock_guard lk(mu_);
    return version_;
}

}  // namespace zor::mesh
