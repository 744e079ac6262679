// Organisation-bound sensing interests.
//
// An interest bound to an organisation's audience travels as an
// OrgOriginInterest carrying the sender's 156-byte organisation audience
// proof: the membership certificate its organisation issued to it
// (org_id | member | not_before | not_after | generation | extra |
// signature). A receiver accepts it only when the proof names the sending
// peer as member and this node's own organisation as issuer, holds at `now`,
// is not below the revocation floor of that member, and the interest
// addresses that organisation's audience; each refusal of the proof has its
// code (13 to 19) and counter. An accepted interest makes the sender a
// member of the organisation's audience of the stream (org_send.h). The check records what it
// saw of the node's organisation state (`OrgProofSnapshot`); the interest is
// subscribed only while that state is unchanged, so a proof checked just
// before the node's membership was replaced never subscribes anything.
//
// A plain interest may not address an organisation's audience: one whose
// subject equals this node's organisation sensing commitment is dropped.
//
// The hooks reach the node's organisation state; tests hand their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "mesh/sensing/stats.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

inline constexpr uint64_t kUnknownOrgEpoch = UINT64_MAX;

// What a proof check saw of this node's organisation state. Records are
// compared by identity: the held references keep them alive, so an
// identity is never reused while a snapshot names it.
struct OrgProofSnapshot {
  std::shared_ptr<const void> membership;    // the membership record
  std::shared_ptr<const void> audience_key;  // the audience-key record
  uint64_t audience_key_epoch = 0;
  uint64_t org_epoch = kUnknownOrgEpoch;  // all ones: unknown
  bool flag = false;                      // the audience-key record is unusable
};

// The node's organisation state as the re-check reads it.
struct OrgStateNow {
  std::shared_ptr<const void> membership;
  std::shared_ptr<const void> audience_key;
  bool audience_key_closed = false;
  uint64_t audience_key_epoch = 0;
  uint64_t org_epoch = kUnknownOrgEpoch;
  bool flag = false;
};

// Both records present and the very ones of the snapshot, the audience-key
// record open, the audience key epochs equal, both organisation epochs
// known and equal, the flag clear on both sides.
bool org_snapshot_matches(const OrgProofSnapshot& snapshot, const OrgStateNow* now);

struct OrgProofCheck {
  enum class Kind : uint8_t { Accepted, NoContext, Refused };
  Kind kind = Kind::NoContext;
  OrgProofSnapshot snapshot;  // Accepted
  Id32 org_id{};              // Accepted: the organisation the proof names
  // Refused: the rejection code of the proof (13 to 19, counted by the
  // check), with its detail for 17; 0 when the proof was not at fault (this
  // node's audience-key record is unusable).
  uint8_t code = 0;
  uint8_t detail = 0;
};

// What an organisation-bound message asks to be checked: the proof it
// carries, the node it names and the audience it addresses.
struct OrgProofRequest {
  uint64_t sender = 0;
  uint8_t flag = 0;   // set: the node the message names need not be the sender
  uint64_t node = 0;  // the node the message names
  Id32 commitment{};  // the audience the message addresses (its subject)
  OrgAudienceProofBytes proof{};
  uint64_t unix_secs = 0;
};

struct SensingOrgHooks {
  // This node's organisation sensing commitment; nothing without a
  // membership.
  std::function<std::optional<Id32>()> own_commitment;
  // Checks the proof of an organisation-bound message, each refusal of the
  // proof counted by its code in `counters`.
  std::function<OrgProofCheck(const OrgProofRequest& request, OrgAudienceCounters& counters)> check;
  // Whether the snapshot still matches the node's organisation state, read
  // under the organisation state's lock.
  std::function<bool(const OrgProofSnapshot&)> current;
  // This node's own proof for the organisation `org_id`; nothing when it
  // cannot be made (no membership of that organisation, an unusable
  // audience-key record).
  std::function<std::optional<OrgAudienceProofBytes>(const Id32& org_id, uint64_t unix_secs)> own_proof;
};

}  // namespace zor::mesh::sensing
