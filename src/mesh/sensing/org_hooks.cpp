#include "mesh/sensing/org_hooks.h"

#include <mutex>

#include "identity/org.h"
#include "mesh/authority/authority_binding.h"
#include "mesh/org_state.h"
#include "mesh/sensing/org_audience.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh {

namespace {

using sensing::OrgProofCheck;
using sensing::OrgProofSnapshot;
using sensing::OrgStateNow;

struct Seen {
  OrgStateNow now;
  std::shared_ptr<const NodeAuthority> authority;
  std::shared_ptr<const RevocationStore> store;
};

// Under the caller's hold of authority_install_lock.
std::optional<Seen> read_locked(const OrgState& org) {
  Seen s;
  s.authority = org.authority.load();
  s.store = org.revocation.load();
  if (!s.authority || !s.store) return std::nullopt;
  s.now.membership = s.authority;
  s.now.audience_key = s.store;
  s.now.audience_key_closed = revocation_poisoned(s.store->path(), s.store->sidecar());
  s.now.audience_key_epoch = s.store->publish_generation();
  s.now.org_epoch = org.authority_epoch.load(std::memory_order_acquire);
  s.now.flag = s.store->publish_overflowed();
  return s;
}

}  // namespace

sensing::SensingOrgHooks make_sensing_org_hooks(
    std::shared_ptr<OrgState> org, std::function<std::optional<identity::EntityId>(uint64_t node)> entity_of) {
  sensing::SensingOrgHooks h;
  if (!org) return h;
  const std::weak_ptr<OrgState> weak = org;

  h.own_commitment = [weak]() -> std::optional<sensing::Id32> {
    const auto o = weak.lock();
    if (!o) return std::nullopt;
    const auto authority = o->authority.load();
    if (!authority) return std::nullopt;
    return sensing::org_audience_digest(authority->owner_org);
  };

  h.check = [weak, entity_of = std::move(entity_of)](const sensing::OrgProofRequest& r,
                                                     sensing::OrgAudienceCounters& counters) -> OrgProofCheck {
    OrgProofCheck out;
    const auto o = weak.lock();
    if (!o) return out;
    std::optional<Seen> seen;
    {
      std::lock_guard lk(o->authority_install_lock);
      seen = read_locked(*o);
    }
    out.kind = OrgProofCheck::Kind::Refused;
    if (seen && (seen->now.audience_key_closed || seen->now.flag)) return out;
    const auto cert = identity::OrgCertificate::from_bytes(r.proof);
    if (!cert) {
      // Not even a certificate: a failed proof.
      counters.rejected[17 - 13].fetch_add(1, std::memory_order_relaxed);
      out.code = 17;
      out.detail = 2;
      return out;
    }
    const std::optional<identity::EntityId> member = entity_of ? entity_of(r.sender) : std::nullopt;
    // The signature is checked outside every lock; the re-check at
    // subscription time finds any change made meanwhile.
    OrgAudienceAttestation a;
    a.flag = r.flag;
    a.node = r.node;
    a.commitment = r.commitment;
    a.cert = *cert;
    std::optional<std::array<uint8_t, 32>> owner_org;
    uint64_t skew = 0;
    std::optional<uint32_t> floor;
    if (seen) {
      owner_org = seen->authority->owner_org;
      skew = seen->authority->verification_skew_secs;
      floor = seen->store->floor(cert->org_id, cert->member);
    }
    const auto checked = check_org_audience_attestation(a, r.sender, member ? member->bytes : std::array<uint8_t, 32>{},
                                                        owner_org, skew, floor, r.unix_secs, counters);
    if (!checked) {
      // Without an organisation here the proof has no context to hold in.
      if (checked.error().code == 15) out.kind = OrgProofCheck::Kind::NoContext;
      out.code = checked.error().code;
      out.detail = checked.error().detail;
      return out;
    }
    out.kind = OrgProofCheck::Kind::Accepted;
    out.snapshot = OrgProofSnapshot{seen->now.membership, seen->now.audience_key, seen->now.audience_key_epoch,
                                    seen->now.org_epoch, seen->now.flag};
    out.org_id = cert->org_id;
    return out;
  };

  h.current = [weak](const OrgProofSnapshot& s) {
    const auto o = weak.lock();
    if (!o) return false;
    std::lock_guard lk(o->authority_install_lock);
    const std::optional<Seen> seen = read_locked(*o);
    return sensing::org_snapshot_matches(s, seen ? &seen->now : nullptr);
  };

  h.own_proof = [weak](const sensing::Id32& org_id,
                       uint64_t unix_secs) -> std::optional<sensing::OrgAudienceProofBytes> {
    const auto o = weak.lock();
    if (!o) return std::nullopt;
    std::optional<Seen> seen;
    {
      std::lock_guard lk(o->authority_install_lock);
      seen = read_locked(*o);
    }
    if (!seen || seen->now.audience_key_closed || seen->now.flag) return std::nullopt;
    if (seen->authority->owner_org != org_id) return std::nullopt;
    const identity::OrgCertificate& cert = seen->authority->owner_cert;
    if (!cert.check_at(unix_secs, seen->authority->verification_skew_secs)) return std::nullopt;
    const std::optional<uint32_t> floor = seen->store->floor(cert.org_id, cert.member);
    if (floor && cert.generation < *floor) return std::nullopt;
    return cert.to_bytes();
  };
  return h;
}

}  // namespace zor::mesh
