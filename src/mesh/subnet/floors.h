#pragma once
// SubnetFloors: the revocation floors a node has accepted from its subnet
// authorities, and the apply step that raises them.
//
// Three tables, each a ShardedMap, so the receive path and the host may apply
// facts at the same time; a revision comparison and its replacement run under
// one shard's write lock, so they are atomic per key:
//   revocation floors: (authority, topology epoch, subnet)
//                      -> (revision, floor)
//   subject floors:    (authority, topology epoch, subnet, subject)
//                      -> (revision, floor for right 1, right 2, right 4)
//   floor revisions:   authority -> how many revocation floors of that
//                      authority have been applied (admitted members record
//                      it; a member whose recorded value is below the
//                      current one may be barred by a newer floor)
// Floors only rise: no fact ever lowers one. A stale or repeated fact is an
// authenticated outcome that changes nothing, reported as "not applied".
// The revision counter is raised after its floor, so a reader that reads the
// counter and then the floor sees a floor at least as new as the counter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/hash.h"
#include "base/sharded_map.h"
#include "identity/subnet_grant.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/control_fact.h"
#include "mesh/subnet/error.h"
#include "mesh/subnet/subnet_id.h"

namespace zor::mesh {

using SubnetSubjectId = std::array<std::uint8_t, 32>;

struct RevocationFloorEntry {
    std::uint64_t revision = 0;
    std::uint32_t floor = 0;
    friend bool operator==(const RevocationFloorEntry&, const RevocationFloorEntry&) = default;
};

struct SubjectFloorEntry {
    std::uint64_t revision = 0;
    // Floors for the right bits 1, 2 and 4, in that order; 0 = no floor.
    std::array<std::uint32_t, 3> floors{};
    friend bool operator==(const SubjectFloorEntry&, const SubjectFloorEntry&) = default;
};

class SubnetFloors final : public identity::SubnetFloorView {
  public:
    // `shard_count` per table; rounded up to a power of two.
    explicit SubnetFloors(std::size_t shard_count);
    SubnetFloors();  // the machine's default shard count

    // Verifies a revocation-floor fact against its authority (see
    // verify_subnet_fact) and applies it: a new key is stored and counts as
    // applied when its floor is not 0; an existing key changes only when both
    // the revision and the floor are strictly greater, and then both are
    // replaced. When applied, the authority's floor revision rises by one.
    // A fact of another kind is invalid_format. A refused fact changes
    // nothing. Returns whether the fact changed anything.
    Result<bool, SubnetErrorKind> apply_floor(const SubnetControlFact& fact, const SubnetAuthorityConfig& authority);

    // Verifies and applies a subject-floor fact: a new key is stored with the
    // floor under each named right and 0 under the others, applied when the
    // floor is not 0; an existing key with a strictly newer revision takes
    // the revision and raises each named right's floor to the fact's when
    // greater, applied when at least one rose; an older or equal revision
    // changes nothing. A fact of another kind is invalid_format.
    Result<bool, SubnetErrorKind> apply_subject_floor(const SubnetControlFact& fact,
                                                      const SubnetAuthorityConfig& authority);

    std::optional<RevocationFloorEntry> revocation_floor(const SubnetAuthorityId& authority,
                                                         std::uint32_t topology_epoch, SubnetId subnet) const;
    std::optional<SubjectFloorEntry> subject_floor(const SubnetAuthorityId& authority, std::uint32_t topology_epoch,
                                                   SubnetId subnet, const SubnetSubjectId& subject) const;
    // 0 when no revocation floor of the authority was ever applied.
    std::uint64_t floor_revision(const SubnetAuthorityId& authority) const override;

    // The highest revocation floor over `subnet` and its whole ancestor
    // walk, the root included; 0 when none is set.
    std::uint32_t effective_floor(const SubnetAuthorityId& authority, std::uint32_t topology_epoch,
                                  SubnetId subnet) const override;

    // Whether a subject floor bars `subject` holding `rights` in `subnet`:
    // walking from `subnet` up to the root, the first entry with a nonzero
    // floor on a requested right bars the request when `delegated` (the
    // credential came through an issuer grant) or when `generation` is
    // below that floor.
    bool subject_revoked(const SubnetAuthorityId& authority, std::uint32_t topology_epoch,
                         const SubnetSubjectId& subject, SubnetId subnet, std::uint8_t rights,
                         std::uint32_t generation, bool delegated) const;

  private:
    // authority (32) | epoch u32 LE | subnet u32 LE
    using FloorKey = std::array<std::uint8_t, 40>;
    // FloorKey | subject (32)
    using SubjectKey = std::array<std::uint8_t, 72>;
    struct KeyHash {
        template <std::size_t N>
        std::size_t operator()(const std::array<std::uint8_t, N>& k) const noexcept {
            return static_cast<std::size_t>(xxh3_64(std::span<const std::uint8_t>(k)));
        }
    };

    static FloorKey floor_key(const SubnetAuthorityId& authority, std::uint32_t epoch, SubnetId subnet);
    static SubjectKey subject_key(const SubnetAuthorityId& authority, std::uint32_t epoch, SubnetId subnet,
                                  const SubnetSubjectId& subject);

    ShardedMap<FloorKey, RevocationFloorEntry, KeyHash> floors_;
    ShardedMap<SubjectKey, SubjectFloorEntry, KeyHash> subject_floors_;
    ShardedMap<SubnetAuthorityId, std::uint64_t, KeyHash> revisions_;
};

}  // namespace zor::mesh
