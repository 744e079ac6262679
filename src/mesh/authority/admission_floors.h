#pragma once
// AdmissionFloorTable: the (organisation, member) floors organisation
// admission reads, fed by node authority installs and by floor raises on
// the installed revocation store. A floor only rises: applying a lower value
// for a key keeps the higher one. The version advances whenever a floor
// rose, and the notifier wakes every waiter then.

#include <cstdint>
#include <mutex>
#include <span>

#include "mesh/authority/revocation_store.h"
#include "rt/sync.h"

namespace zor::mesh {

class AdmissionFloorTable {
  public:
    // Applies `entries` (each raising its key to at least its floor) under
    // the table's lock; true when the version changed, after the waiters
    // were woken.
    bool apply(std::span<const FloorChange> entries);
    // 0 when no floor is recorded for the pair.
    std::uint32_t floor(const AuthorityId32& org, const AuthorityId32& member) const;
    std::uint64_t version() const;
    const rt::Notify& changed() const { return changed_; }

  private:
    mutable std::mutex mu_;
    FloorView floors_;
    std::uint64_t version_ = 0;
    rt::Notify changed_;
};

}  // namespace zor::mesh
