// The node's side of organisation audiences in sensing: the record a node
// makes of its own owner membership for an organisation-bound interest, the
// check of a peer's organisation-audience attestation, and the node's plan
// context with its audience binder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "identity/org.h"
#include "mesh/authority/authority_binding.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/sensing/stats.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh {

class MeshNode;

namespace sensing {
struct PlanContext;
struct OrgProofSnapshot;
}  // namespace sensing

// What the node attests of itself for an organisation audience: the
// audience root (the organisation's sensing commitment), its owner
// certificate, and the binding it was made under (compare it with a fresh
// `authority_binding` to learn whether the record still stands).
struct SensingOrgAudienceRecord {
  enum class Outcome : uint8_t { Attested, NotApplicable, Refused };
  Outcome outcome = Outcome::NotApplicable;
  std::array<uint8_t, 32> commitment{};
  identity::OrgCertificate owner_cert;
  AuthorityBinding binding;

  struct Parts {
    std::array<uint8_t, 32> commitment{};
    identity::OrgCertificate owner_cert;
  };
  static Parts from_snapshot(const OwnerSnapshot& snapshot);
};

// Not applicable with sensing off, without an installed authority, or when
// `root` is not its organisation's commitment; refused when the interest's
// scope is not exactly Node(`node`) or no valid binding and owner snapshot
// can be taken.
SensingOrgAudienceRecord sensing_org_audience_record(const MeshNode& node, const std::array<uint8_t, 32>& root,
                                                     const sensing::SensingInterest& interest, uint64_t node_id);

// The organisation state a binding captures, read as the sensing hooks read
// it (under the install lock): the authority and store objects, the store's
// publication generation, the install epoch, the overflow flag. Nothing
// without an authority and store, or with a closed (poisoned) store.
std::optional<sensing::OrgProofSnapshot> org_proof_snapshot(const MeshNode& node);

// ---- a peer's organisation-audience attestation ----

struct OrgAudienceAttestation {
  uint8_t flag = 0;       // set: the named node need not be the sender
  uint64_t node = 0;      // the node the message names
  std::array<uint8_t, 32> commitment{};
  identity::OrgCertificate cert;  // the peer's owner certificate
};

struct OrgAudienceRejection {
  uint8_t code = 0;    // 13 to 19
  uint8_t detail = 0;  // code 17 only
  friend bool operator==(const OrgAudienceRejection&, const OrgAudienceRejection&) = default;
};

// One counter per rejection code, 13 to 19 (the node's are in its
// SensingStats).
using OrgAudienceCounters = sensing::OrgAudienceCounters;

struct AcceptedOrgAudience {
  uint8_t flag = 0;
  uint64_t node = 0;
  std::array<uint8_t, 32> subject{};
  std::array<uint8_t, 32> issuer{};
  std::array<uint8_t, 32> commitment{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
};

// The checks in order (the first failure is counted and returned): 14 the
// certificate's subject is the sender's entity; 13 the named node is the
// sender unless the flag is set; 15 this node has an owner organisation; 16
// the certificate's issuer is it; 17/6 the skew tolerance is at most 300 s;
// 17/1-5 the certificate's structure and signature; 17/7 not before
// not_before - skew; 17/8 before not_after + skew; 18 the generation is not
// below this node's floor for (issuer, subject); 19 the commitment is the
// issuer's sensing commitment.
Result<AcceptedOrgAudience, OrgAudienceRejection> check_org_audience_attestation(
    const OrgAudienceAttestation& a, uint64_t sender, const std::array<uint8_t, 32>& sender_entity,
    const std::optional<std::array<uint8_t, 32>>& owner_org, uint64_t skew_secs, const FloorView& floors,
    uint64_t now_secs, OrgAudienceCounters& counters);
// The same with the floor already looked up: `member_floor` is this node's
// revocation floor for the certificate's (issuer, subject), if any.
Result<AcceptedOrgAudience, OrgAudienceRejection> check_org_audience_attestation(
    const OrgAudienceAttestation& a, uint64_t sender, const std::array<uint8_t, 32>& sender_entity,
    const std::optional<std::array<uint8_t, 32>>& owner_org, uint64_t skew_secs, std::optional<uint32_t> member_floor,
    uint64_t now_secs, OrgAudienceCounters& counters);

// The node's plan context (null with sensing off): its sensing paths, its
// plans, the node's send for both paths, its organisation state, the
// audience binder over its installed authority, and the scheduler task's
// start in the node's task scope.
std::shared_ptr<const sensing::PlanContext> make_plan_context(const MeshNode& node);

// What the announcement intake runs after each folded announcement on a
// node with sensing on: the paced lookups of the registered interests, the
// delayed ones as tasks in the node's scope. Empty with sensing off.
std::function<void(uint64_t now_ns)> make_interest_lookup_hook(const MeshNode& node);

// Step 6 of the node's shutdown: stops the plan scheduler (timers and
// releases emptied, nothing scheduled afterwards) and ends its task.
void stop_plan_scheduler(const MeshNode& node);

}  // namespace zor::mesh
