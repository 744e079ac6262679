// The sending side of organisation-scoped announcements: which owner
// certificate a node's announcement carries, the owner binding a fold takes
// from an announcement, the audiences a node seals records for, and the
// records themselves. Each record goes out on subprotocol 0x0C04 as one
// event `01 00` (record version, hop count) followed by its wire form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "identity/org.h"

namespace zor::identity {
class EntityKeypair;
}
namespace zor::capability {
struct CapabilityAnnouncement;
class CapabilitySet;
}

namespace zor::mesh {

struct NodeAuthority;
class RevocationStore;

using OrgId32 = std::array<std::uint8_t, 32>;

// The event prefix of a record its signer sends itself: record version 1,
// hop count 0.
inline constexpr std::array<std::uint8_t, 2> kScopedEventPrefix = {1, 0};
inline constexpr std::uint16_t kOrgScopedAnnounceKind = 0x0C04;

// An audience of one organisation grant, immutable once made. The secret
// wipes itself when the record dies.
struct GrantAudience {
    OrgId32 grant_id{};
    OrgId32 binding_id{};  // the grant's discovery binding id
    crypto::Key32 secret;
    std::uint64_t install_id = 0;
    identity::OrgGrant grant;
};
// By grant id, in key order; replaced whole.
using GrantAudienceMap = std::map<OrgId32, std::shared_ptr<const GrantAudience>>;

// The owner audience of an installed authority: its 96-byte record read
// as grant id (zero) 32 | binding id 32 | secret 32.
OrgId32 owner_audience_binding(const NodeAuthority& authority);
std::span<const std::uint8_t, 32> owner_audience_secret(const NodeAuthority& authority);

// The owner certificate the node's announcement carries at `now` (Unix
// seconds), or none: emission off, skew above 300 s, a window that is empty
// or longer than 730 days, a bad issuer key or signature, `now` outside the
// window widened by the skew (saturating), a revocation store that cannot
// publish any more, or a generation below the floor recorded for
// (issuer, subject) in the installed `store` (none: no floors).
std::optional<identity::OrgCertificate> current_owner_cert(const NodeAuthority* authority,
                                                           const RevocationStore* store, bool emit, std::uint64_t now);

struct OwnerBinding {
    OrgId32 member{};
    OrgId32 organisation{};
    std::uint32_t generation = 0;
    friend bool operator==(const OwnerBinding&, const OwnerBinding&) = default;
};

// The floors an ownership check reads: (org, member) -> lowest generation.
using OwnershipFloors = std::map<std::array<std::uint8_t, 64>, std::uint32_t>;

// The owner binding of an announcement: only with a verified signature, a
// certificate naming the announcement's entity, a node id derived from that
// entity, the certificate's window around `now` (no skew), its signature,
// and a generation not below the floor for (issuer, subject).
std::optional<OwnerBinding> owner_binding(const capability::CapabilityAnnouncement& announcement,
                                          bool signature_verified, const OwnershipFloors* floors, std::uint64_t now);

// After a fold insert of an announcement with a binding: the floor the
// binding fell below since, if any (the caller retracts the ownership of
// (organisation, member) with it).
std::optional<std::uint32_t> check_ownership_floor(const OwnershipFloors* floors, const OwnerBinding& binding);

// What one record build needs from the node.
struct ScopedRecordInputs {
    const identity::EntityKeypair* keypair = nullptr;
    OrgId32 owner_org{};
    identity::OrgCertificate owner_cert;  // the gated certificate
    std::uint64_t skew_secs = 0;
    std::uint64_t version = 0;  // the announcement's version
    std::uint64_t now = 0;      // Unix seconds
    std::uint64_t ttl_secs = 0;
};

// The record for the node's own organisation, over the "zrpc:" tags of the
// `SameOrg` service names: none for no names or a failed seal.
std::vector<std::vector<std::uint8_t>> same_org_records(const ScopedRecordInputs& in, const OrgId32& binding_id,
                                                        std::span<const std::uint8_t, 32> secret,
                                                        std::span<const std::string> service_names);

// One record per grant audience (in key order) that is usable now and
// covers at least one of the `Granted` service names.
std::vector<std::vector<std::uint8_t>> granted_records(const ScopedRecordInputs& in, const GrantAudienceMap& audiences,
                                                       std::span<const std::string> service_names);

// Whether a grant may be announced by this node now: skew at most 300 s,
// the grant's own checks, its window widened by the skew, issued by the
// node's organisation, and targeting either that organisation (any node it
// owns) or this node.
bool provider_grant_usable(const identity::OrgGrant& grant, const OrgId32& owner_org, const OrgId32& node_entity,
                           std::uint64_t skew_secs, std::uint64_t now);

// The encoded tag set sealed into a record: the compact binary form of a
// capability set holding "zrpc:{name}" for each name.
std::vector<std::uint8_t> encode_service_tags(std::span<const std::string> service_names);

// The compact binary form of a capability set: byte 1, a LEB128 tag count,
// each tag's canonical text as a LEB128 length and its bytes (texts in
// bytewise order), then a LEB128 count of metadata pairs, each key and
// value in the same string form (keys in order).
std::vector<std::uint8_t> encode_compact_capability_set(const capability::CapabilitySet& set);
// Reads a scoped payload: the compact binary form (first byte 1; bytes after
// the metadata are not examined) or the JSON form (first byte '{'; only
// whitespace may follow the object). None for an empty payload, any other
// first byte, a length past the end, a malformed integer, text that is not
// UTF-8 or a tag `Tag::parse` refuses. Counts are never trusted for
// reservations.
std::optional<capability::CapabilitySet> decode_scoped_capability_set(std::span<const std::uint8_t> payload);

}  // namespace zor::mesh
