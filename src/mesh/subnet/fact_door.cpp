#include "mesh/subnet/fact_door.h"

#include <cstring>

#include "mesh/subnet/floor_store.h"

namespace zor::mesh {
namespace {

std::uint64_t revision_of(const SubnetControlFact& f) {
    return std::visit([](const auto& b) { return b.revision; }, f.body);
}

}  // namespace

// ---- admitted members

bool AdmittedMembers::release(std::uint64_t node_id, const SubnetAuthorityId& authority, SubnetId subnet) {
    return members_
        .remove_if(node_id,
                   [&](const AdmittedMember& m) { return m.authority == authority && m.admitted_subnet == subnet; })
        .has_value();
}

template <class Barred>
std::vector<std::uint64_t> AdmittedMembers::evict(Barred&& barred) {
    std::vector<std::uint64_t> ids;
    members_.for_each([&](std::uint64_t id, const AdmittedMember& m) {
        if (barred(m)) ids.push_back(id);
    });
    // Removed by id afterwards, re-checked so a newer admission made
    // meanwhile is kept.
    std::vector<std::uint64_t> removed;
    for (std::uint64_t id : ids)
        if (members_.remove_if(id, [&](const AdmittedMember& m) { return barred(m); })) removed.push_back(id);
    return removed;
}

std::vector<std::uint64_t> AdmittedMembers::evict_after_floor(const SubnetAuthorityId& authority,
                                                               std::uint64_t current_revision) {
    return evict([&](const AdmittedMember& m) { return m.authority == authority && m.floor_revision < current_revision; });
}

std::vector<std::uint64_t> AdmittedMembers::evict_after_subject_floor(const SubnetAuthorityId& authority,
                                                                      const SubnetSubjectId& subject,
                                                                      const SubnetFloors& floors) {
    return evict([&](const AdmittedMember& m) {
        return m.authority == authority && m.subject == subject &&
               floors.subject_revoked(authority, m.topology_epoch, subject, m.admitted_subnet, m.rights, 0, true);
    });
}

// ---- described facts

SubnetFactTables::Key SubnetFactTables::key(const SubnetAuthorityId& authority, std::uint32_t epoch, SubnetId subnet) {
    Key k;
    std::memcpy(k.data(), authority.data(), 32);
    std::memcpy(k.data() + 32, &epoch, 4);
    std::memcpy(k.data() + 36, &subnet.value, 4);
    return k;
}

ShardedMap<SubnetFactTables::Key, SubnetControlFact, SubnetFactTables::KeyHash>* SubnetFactTables::table(
    SubnetFactKind kind) {
    switch (kind) {
        case SubnetFactKind::Descriptor: return &descriptors_;
        case SubnetFactKind::GatewayAdvertisement: return &gateway_ads_;
        case SubnetFactKind::ExportPolicy: return &export_policies_;
        default: return nullptr;
    }
}

const ShardedMap<SubnetFactTables::Key, SubnetControlFact, SubnetFactTables::KeyHash>* SubnetFactTables::table(
    SubnetFactKind kind) const {
    return const_cast<SubnetFactTables*>(this)->table(kind);
}

bool SubnetFactTables::apply(const SubnetControlFact& fact) {
    auto* t = table(fact.kind());
    if (t == nullptr) return false;
    return t->entry(key(fact.authority, fact.topology_epoch, fact.subnet), [&](auto& e) {
        if (!e.occupied()) {
            e.insert(fact);
            return true;
        }
        if (revision_of(fact) <= revision_of(e.get())) return false;
        e.get() = fact;
        return true;
    });
}

std::optional<SubnetControlFact> SubnetFactTables::get(SubnetFactKind kind, const SubnetAuthorityId& authority,
                                                       std::uint32_t topology_epoch, SubnetId subnet) const {
    const auto* t = table(kind);
    if (t == nullptr) return std::nullopt;
    return t->get(key(authority, topology_epoch, subnet));
}

// ---- the door

Result<SubnetFactOutcome, SubnetErrorKind> apply_subnet_control_fact(std::span<const std::uint8_t> frame,
                                                                     const SubnetFactDoor& door, std::uint64_t now) {
    auto decoded = SubnetControlFact::decode(frame);
    if (!decoded) return Err(decoded.error());
    const SubnetControlFact& fact = *decoded;
    const SubnetAuthorityConfig* authority = find_subnet_authority(door.authorities, fact.authority);
    if (authority == nullptr) return Err(SubnetErrorKind::UnknownAuthority);
    const SubnetFactKind kind = fact.kind();

    bool applied = false;
    switch (kind) {
        case SubnetFactKind::RevocationFloor: {
            auto r = door.floors.apply_floor(fact, *authority);
            if (!r) return Err(r.error());
            applied = *r;
            break;
        }
        case SubnetFactKind::SubjectFloor: {
            auto r = door.floors.apply_subject_floor(fact, *authority);
            if (!r) return Err(r.error());
            applied = *r;
            break;
        }
        default: {
            if (auto ok = verify_subnet_fact(fact, *authority); !ok) return Err(ok.error());
            std::uint64_t not_before = 0, not_after = 0;
            if (const auto* g = std::get_if<SubnetGatewayAdBody>(&fact.body)) {
                not_before = g->not_before;
                not_after = g->not_after;
            } else if (const auto* p = std::get_if<SubnetExportPolicyBody>(&fact.body)) {
                not_before = p->not_before;
                not_after = p->not_after;
            }
            if (not_after != 0) {
                if (auto ok = identity::subnet_window_current(not_before, not_after, now); !ok) return Err(ok.error());
            }
            applied = door.tables.apply(fact);
            break;
        }
    }

    const bool is_floor = kind == SubnetFactKind::RevocationFloor || kind == SubnetFactKind::SubjectFloor;
    if (!is_floor || !applied) return SubnetFactOutcome{kind, applied};

    bool persisted = true;
    if (door.store != nullptr) {
        const std::vector<std::uint8_t> record = fact.encode();
        persisted = door.store->append(record).has_value();
    }
    if (kind == SubnetFactKind::RevocationFloor) {
        door.members.evict_after_floor(fact.authority, door.floors.floor_revision(fact.authority));
    } else {
        const auto& body = std::get<SubnetSubjectFloorBody>(fact.body);
        door.members.evict_after_subject_floor(fact.authority, body.subject, door.floors);
    }
    if (!persisted) return Err(SubnetErrorKind::StateNotPersisted);
    return SubnetFactOutcome{kind, applied};
}

}  // namespace zor::mesh
