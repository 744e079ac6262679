#pragma once
// The one door every subnet control fact goes through, whether it came from
// a peer on the subnet-control stream or from the host: decode, find the
// configured authority, verify against its roots, check the window of the
// kinds that carry one, apply to the node's tables, persist an applied floor
// and evict the admitted members it bars.
//
// Descriptors, gateway advertisements and export policies are kept per
// (authority, topology epoch, subnet) and replaced only by a strictly newer
// revision; they are not persisted. Floors are SubnetFloors' and are
// appended to the floor store when applied.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/sharded_map.h"
#include "identity/subnet_grant.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/control_fact.h"
#include "mesh/subnet/error.h"
#include "mesh/subnet/floors.h"

namespace zor::mesh {

class SubnetFloorStore;

// One peer admitted into a subnet, keyed by its node id.
struct AdmittedMember {
    SubnetAuthorityId authority{};
    identity::SubnetEntityId subject{};
    identity::SubnetCredentialSetId credential_set_id{};
    std::uint64_t node_id = 0;
    std::uint64_t session_generation = 0;
    std::uint64_t floor_revision = 0;  // the authority's counter at admission
    std::uint64_t not_after = 0;       // the grant's
    SubnetId admitted_subnet;          // the presentation's
    SubnetId grant_subnet;
    std::uint32_t topology_epoch = 0;
    std::uint32_t generation = 0;
    std::uint8_t rights = 0;  // asked for
    friend bool operator==(const AdmittedMember&, const AdmittedMember&) = default;
};

class AdmittedMembers {
  public:
    explicit AdmittedMembers(std::size_t shard_count) : members_(shard_count) {}

    // Inserts or replaces under the shard's write lock.
    void insert(std::uint64_t node_id, AdmittedMember member) { members_.insert(node_id, std::move(member)); }
    std::optional<AdmittedMember> get(std::uint64_t node_id) const { return members_.get(node_id); }
    // Removes the record when it is of `authority` and admitted to `subnet`.
    bool release(std::uint64_t node_id, const SubnetAuthorityId& authority, SubnetId subnet);
    std::size_t size() const { return members_.len(); }

    // After a revocation floor of `authority`: removes its members admitted
    // before the counter reached `current_revision`. The ids removed.
    std::vector<std::uint64_t> evict_after_floor(const SubnetAuthorityId& authority, std::uint64_t current_revision);
    // After a subject floor: removes the members of `authority` with
    // `subject` that the floors bar (any nonzero floor on a right held).
    std::vector<std::uint64_t> evict_after_subject_floor(const SubnetAuthorityId& authority,
                                                         const SubnetSubjectId& subject, const SubnetFloors& floors);

  private:
    struct IdHash {
        std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(mix64(v)); }
        static std::uint64_t mix64(std::uint64_t x) {
            x ^= x >> 33;
            x *= 0xff51afd7ed558ccdULL;
            x ^= x >> 33;
            return x;
        }
    };
    template <class Barred>
    std::vector<std::uint64_t> evict(Barred&& barred);

    ShardedMap<std::uint64_t, AdmittedMember, IdHash> members_;
};

// The described facts: descriptors, gateway advertisements, export
// policies, each by (authority, topology epoch, subnet).
class SubnetFactTables {
  public:
    explicit SubnetFactTables(std::size_t shard_count)
        : descriptors_(shard_count), gateway_ads_(shard_count), export_policies_(shard_count) {}

    // Inserts when absent or replaces on a strictly newer revision; whether
    // the table changed. Only for kinds 1..3.
    bool apply(const SubnetControlFact& fact);
    std::optional<SubnetControlFact> get(SubnetFactKind kind, const SubnetAuthorityId& authority,
                                         std::uint32_t topology_epoch, SubnetId subnet) const;

  private:
    using Key = std::array<std::uint8_t, 40>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return static_cast<std::size_t>(xxh3_64(std::span<const std::uint8_t>(k)));
        }
    };
    static Key key(const SubnetAuthorityId& authority, std::uint32_t epoch, SubnetId subnet);
    ShardedMap<Key, SubnetControlFact, KeyHash>* table(SubnetFactKind kind);
    const ShardedMap<Key, SubnetControlFact, KeyHash>* table(SubnetFactKind kind) const;

    ShardedMap<Key, SubnetControlFact, KeyHash> descriptors_;
    ShardedMap<Key, SubnetControlFact, KeyHash> gateway_ads_;
    ShardedMap<Key, SubnetControlFact, KeyHash> export_policies_;
};

struct SubnetFactOutcome {
    SubnetFactKind kind = SubnetFactKind::Descriptor;
    // False: authenticated, but stale or repeated; nothing changed.
    bool applied = false;
    friend bool operator==(const SubnetFactOutcome&, const SubnetFactOutcome&) = default;
};

// Everything the door touches.
struct SubnetFactDoor {
    std::span<const SubnetAuthorityConfig> authorities;
    SubnetFactTables& tables;
    SubnetFloors& floors;
    AdmittedMembers& members;
    SubnetFloorStore* store = nullptr;  // absent without a floor store
};

// Applies one frame at wall-clock `now` (Unix seconds). An applied floor
// whose append to the store fails stays applied in memory, its members are
// still evicted, and the call reports state_not_persisted.
Result<SubnetFactOutcome, SubnetErrorKind> apply_subnet_control_fact(std::span<const std::uint8_t> frame,
                                                                     const SubnetFactDoor& door, std::uint64_t now);

}  // namespace zor::mesh
