// Acceptance of an organisation-scoped announcement that passed the 0x0C04
// arm's checks: audience selection, the provider's certificate, the grant
// and its commitment, opening, the capability digests, and the commit into
// the discovery table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "identity/org_scoped.h"
#include "mesh/authority/revocation_store.h"

namespace zor::mesh {

struct OrgState;

enum class ProviderCertCheck : std::uint8_t { Ok = 0, WrongSubjectOrIssuer = 3, Invalid = 4, BelowFloor = 5 };

// The certificate must name the record's provider and be issued by
// `expected_issuer`; skew at most 300 s, a window of 1 s to 730 days, the
// issuer's signature, `now` inside the window widened by the skew, and a
// generation not below the floor for (issuer, provider).
ProviderCertCheck verify_provider_cert(const identity::OrgScopedAnnouncement& record,
                                       const identity::Bytes32& expected_issuer, std::uint64_t skew,
                                       std::uint64_t now, const FloorView& floors);

enum class GrantedCapabilityCheck : std::uint8_t { Ok = 0, NotOneCanonical = 15, WrongCapability = 16 };

// A granted payload names exactly the one service its grant is for: one
// tag, no metadata, in the canonical compact form byte for byte, whose
// digest is `digest`.
GrantedCapabilityCheck check_granted_capability(std::span<const std::uint8_t> payload,
                                                const identity::Bytes32& digest);

// The sorted, distinct capability digests of an opened payload; empty when
// it does not decode.
std::vector<identity::Bytes32> scoped_payload_digests(std::span<const std::uint8_t> payload);

// Accepts one record into the node's discovery table. True means "not
// consumed": the arm forgets the record's replay entry so a retransmission
// is processed again (a poisoned revocation store, a state that changed
// before the commit, a full table). Counts exactly one outcome per call,
// except for the preconditions and an audience this node is not in.
bool accept_org_scoped_announcement(OrgState& org, const identity::OrgScopedAnnouncement& record,
                                    std::uint64_t now);

}  // namespace zor::mesh
