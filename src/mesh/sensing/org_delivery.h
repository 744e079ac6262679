// OrgAudienceDelivery: the members of organisation audiences that follow
// this node's streams, and the decision, per attestation, of which of them
// receive it now.
//
// An entry is one member node of one stream (name, interest id, origin),
// admitted under an organisation's audience commitment. Deliveries to a
// member are spaced by at least its interval, except that a change of
// `status` goes out at once; the same attestation (by digest) never goes to
// a member twice. A member whose peer failed is marked lost (status 2,
// reason 0) and receives nothing until it is added again; upkeep drops lost
// and expired entries. At most kMaxMembers entries: the table is fed by
// peers, so a further member is refused rather than grown into.
//
// Used only under its owner's mutex; never reads a clock (instants are
// monotonic nanoseconds, all arithmetic saturating).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "mesh/sensing/instant.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

inline constexpr uint8_t kOrgMemberLive = 0;
inline constexpr uint8_t kOrgMemberLost = 2;

struct OrgAudienceMember {
  Id32 audience{};  // the organisation's audience commitment
  Duration interval;
  Instant expires_at = 0;
  uint8_t status = kOrgMemberLive;
  uint8_t reason = 0;
  Instant next_allowed = 0;
  bool has_last = false;
  Id32 last_digest{};
  uint8_t delivered_status = 255;  // none yet
};

// One attestation due to one member: sent on the live stream when `live`,
// else on the replay stream.
struct OrgDelivery {
  uint64_t node = 0;
  SensingStreamKey key;
  Id32 digest{};
  bool live = true;
};

class OrgAudienceDelivery {
 public:
  static constexpr size_t kMaxMembers = 4096;

  enum class AddOutcome : uint8_t { Added, Refreshed, Full, Refused };
  // Admits (or refreshes, keeping its pacing) `node` as a member of the
  // stream until now + lease. A zero interval or lease is refused; a lost
  // member added again is live again.
  AddOutcome add(const SensingStreamKey& key, uint64_t node, const Id32& audience, Duration interval, Duration lease,
                 Instant now);
  bool remove(const SensingStreamKey& key, uint64_t node);

  // The members of the attestation's stream that receive it now; never its
  // origin, nor `sender` (the node it came from; 0 for none).
  std::vector<OrgDelivery> deliver(Instant now, const SensingAttestation& a, const Id32& digest, bool live,
                                   uint64_t sender = 0);

  // Every live entry of `node` is marked lost; returns how many.
  size_t peer_lost(uint64_t node);
  // Drops lost entries and those whose lease ended at or before `now`.
  size_t prune(Instant now);

  bool has_live_members(const SensingStreamKey& key, Instant now) const;
  // What the stream's live members ask together: the smallest interval and
  // the latest lease end; nothing without a live member.
  struct LiveSpan {
    Duration interval;
    Instant expires_at = 0;
    Id32 audience{};  // the audience of the member with the latest lease end
  };
  std::optional<LiveSpan> live_span(const SensingStreamKey& key, Instant now) const;
  // Removes the stream's members whose interval is below `floor`; the
  // removed member nodes.
  std::vector<uint64_t> remove_below(const SensingStreamKey& key, Duration floor);
  // Removes `node` from every stream of interest `id` (of one origin when
  // given); the streams it left.
  std::vector<SensingStreamKey> remove_everywhere(const InterestId& id, std::optional<uint64_t> origin,
                                                  uint64_t node);
  const OrgAudienceMember* find(const SensingStreamKey& key, uint64_t node) const;
  size_t size() const { return size_; }

 private:
  using Key = std::tuple<std::string, InterestId, uint64_t>;
  static Key key_of(const SensingStreamKey& k) { return {k.name, k.interest_id, k.origin}; }
  void erase_member(std::map<Key, std::map<uint64_t, OrgAudienceMember>>::iterator it, uint64_t node);

  std::map<Key, std::map<uint64_t, OrgAudienceMember>> entries_;
  // By member node: the streams it is a member of.
  std::map<uint64_t, std::set<Key>> by_node_;
  size_t size_ = 0;
};

}  // namespace zor::mesh::sensing
