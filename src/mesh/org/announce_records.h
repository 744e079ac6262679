// The organisation part of a capability announcement build: the owner
// certificate the public record carries and the scoped records that ride
// along with it (one for the owner audience over the `SameOrg` services,
// one per usable provider grant audience over the `Granted` ones).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/org.h"

namespace zor::identity {
class EntityKeypair;
}

namespace zor::mesh {

struct OrgState;

struct AnnouncementOrgPart {
    std::optional<identity::OrgCertificate> owner_cert;
    std::vector<std::vector<std::uint8_t>> scoped_records;  // wire forms, without the event prefix
    // The objects the records were built from, by identity: a broadcast
    // stops sending the stored records once either was replaced.
    std::shared_ptr<const void> authority;
    std::shared_ptr<const void> grant_audiences;
};

// Whether records built from `part`'s snapshots may still be sent.
bool org_part_is_current(const OrgState& org, const std::shared_ptr<const void>& authority,
                         const std::shared_ptr<const void>& grant_audiences);

// Nothing without an installed authority, with emission off, or with a
// certificate the gate refuses at `now`.
AnnouncementOrgPart announcement_org_part(const OrgState& org, const identity::EntityKeypair& keypair,
                                          std::span<const std::string> same_org_services,
                                          std::span<const std::string> granted_services, std::uint64_t version,
                                          std::uint64_t now, std::uint64_t ttl_secs);

}  // namespace zor::mesh
