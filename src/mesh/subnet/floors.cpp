#include "mesh/subnet/floors.h"

#include <algorithm>

#include <cstring>

#include "base/endian.h"
#include "platform/cpu.h"

namespace zor::mesh {

SubnetFloors::SubnetFloors(std::size_t shard_count)
    : floors_(shard_count), subject_floors_(shard_count), revisions_(shard_count) {}

SubnetFloors::SubnetFloors() : SubnetFloors(platform::default_shard_count()) {}

SubnetFloors::FloorKey SubnetFloors::floor_key(const SubnetAuthorityId& authority, std::uint32_t epoch,
                                               SubnetId subnet) {
    FloorKey k{};
    std::memcpy(k.data(), authority.data(), 32);
    store_le<std::uint32_t>(k.data() + 32, epoch);
    store_le<std::uint32_t>(k.data() + 36, subnet.value);
    return k;
}

SubnetFloors::SubjectKey SubnetFloors::subject_key(const SubnetAuthorityId& authority, std::uint32_t epoch,
                                                   SubnetId subnet, const SubnetSubjectId& subject) {
    SubjectKey k{};
    const FloorKey f = floor_key(authority, epoch, subnet);
    std::memcpy(k.data(), f.data(), f.size());
    std::memcpy(k.data() + f.size(), subject.data(), 32);
    return k;
}

Result<bool, SubnetErrorKind> SubnetFloors::apply_floor(const SubnetControlFact& fact,
                                                        const SubnetAuthorityConfig& authority) {
    const auto* body = std::get_if<SubnetRevocationFloorBody>(&fact.body);
    if (body == nullptr) return Err(SubnetErrorKind::InvalidFormat);
    ZOR_TRY(verify_subnet_fact(fact, authority));

    const bool applied = floors_.entry(floor_key(fact.authority, fact.topology_epoch, fact.subnet), [&](auto& e) {
        if (!e.occupied()) {
            // Stored even at floor 0: its revision still orders later facts.
            e.insert(RevocationFloorEntry{body->revision, body->floor});
            return body->floor != 0;
        }
        RevocationFloorEntry& cur = e.get();
        if (body->revision <= cur.revision || body->floor <= cur.floor) return false;
        cur = RevocationFloorEntry{body->revision, body->floor};
        return true;
    });
    if (applied) {
        revisions_.entry(fact.authority, [](auto& e) {
            std::uint64_t& n = e.or_insert_with([] { return std::uint64_t{0}; });
            if (n != UINT64_MAX) ++n;
        });
    }
    return applied;
}

Result<bool, SubnetErrorKind> SubnetFloors::apply_subject_floor(const SubnetControlFact& fact,
                                                                const SubnetAuthorityConfig& authority) {
    const auto* body = std::get_if<SubnetSubjectFloorBody>(&fact.body);
    if (body == nullptr) return Err(SubnetErrorKind::InvalidFormat);
    // decode() refuses these already; a fact built in memory is checked too,
    // so a floor never lands under no right at all.
    if (body->rights < 1 || body->rights > 7) return Err(SubnetErrorKind::InvalidRights);
    ZOR_TRY(verify_subnet_fact(fact, authority));

    const SubjectKey key = subject_key(fact.authority, fact.topology_epoch, fact.subnet, body->subject);
    return subject_floors_.entry(key, [&](auto& e) {
        if (!e.occupied()) {
            SubjectFloorEntry fresh{body->revision, {}};
            for (std::size_t i = 0; i < 3; ++i)
                if (body->rights & kSubnetRightBits[i]) fresh.floors[i] = body->floor;
            e.insert(fresh);
            return body->floor != 0;
        }
        SubjectFloorEntry& cur = e.get();
        if (body->revision <= cur.revision) return false;
        cur.revision = body->revision;
        bool rose = false;
        for (std::size_t i = 0; i < 3; ++i) {
            if ((body->rights & kSubnetRightBits[i]) && body->floor > cur.floors[i]) {
                cur.floors[i] = body->floor;
                rose = true;
            }
        }
        return rose;
    });
}

std::optional<RevocationFloorEntry> SubnetFloors::revocation_floor(const SubnetAuthorityId& authority,
                                                                   std::uint32_t topology_epoch,
                                                                   SubnetId subnet) const {
    return floors_.get(floor_key(authority, topology_epoch, subnet));
}

std::optional<SubjectFloorEntry> SubnetFloors::subject_floor(const SubnetAuthorityId& authority,
                                                             std::uint32_t topology_epoch, SubnetId subnet,
                                                             const SubnetSubjectId& subject) const {
    return subject_floors_.get(subject_key(authority, topology_epoch, subnet, subject));
}

std::uint64_t SubnetFloors::floor_revision(const SubnetAuthorityId& authority) const {
    return revisions_.get(authority).value_or(0);
}

std::uint32_t SubnetFloors::effective_floor(const SubnetAuthorityId& authority, std::uint32_t topology_epoch,
                                            SubnetId subnet) const {
    std::uint32_t best = 0;
    for (SubnetId at = subnet;; at = at.parent()) {
        if (auto e = floors_.get(floor_key(authority, topology_epoch, at))) best = std::max(best, e->floor);
        if (at.is_root()) break;
    }
    return best;
}

bool SubnetFloors::subject_revoked(const SubnetAuthorityId& authority, std::uint32_t topology_epoch,
                                   const SubnetSubjectId& subject, SubnetId subnet, std::uint8_t rights,
                                   std::uint32_t generation, bool delegated) const {
    if (subject_floors_.empty()) return false;
    for (SubnetId at = subnet;; at = at.parent()) {
        if (auto e = subject_floors_.get(subject_key(authority, topology_epoch, at, subject))) {
            for (std::size_t i = 0; i < 3; ++i) {
                const std::uint32_t f = e->floors[i];
                if ((rights & kSubnetRightBits[i]) == 0 || f == 0) continue;
                if (delegated || generation < f) return true;
            }
        }
        if (at.is_root()) break;
    }
    return false;
}

}  // namespace zor::mesh
